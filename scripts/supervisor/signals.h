// The signals that interrupt a run (INT, TERM, HUP) and the child's end,
// blocked from the program's first instruction and read through a
// descriptor, so that none is lost and none interrupts anything.
#pragma once

#include <signal.h>

namespace supervisor {

// Blocks INT, TERM, HUP and CHLD (HUP is left alone when it is ignored, as
// under nohup: it stays ignored for the whole run) and ignores PIPE, so that
// a closed standard error cannot end this program before its report.
// Returns a signalfd for the blocked ones.
int block_signals();

// Whether HUP was ignored when the program started.
bool hup_ignored();

// In a child about to exec a run's program: the signal mask and
// dispositions a program expects (INT and QUIT at their defaults even when
// a shell started this one in the background, PIPE at its default, HUP as
// it was given).
void reset_signals_for_exec();

// The next signal waiting on the descriptor, or 0 when none is waiting.
int take_signal(int sfd);

// "INT", "TERM", ... for a signal number.
const char* signal_name(int sig);

}  // namespace supervisor
