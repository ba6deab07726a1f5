// Child processes, the current folder and the system folder.
//
// The system starts programs with a Windows command line (CreateProcess);
// here the line is split into arguments by the Windows runtime's quoting
// rules (a quoted program name, backslashes before a double quote, "" inside
// quotes) and the program started with posix_spawn, never through a shell.
// A program named without a folder is looked for in the current folder, the
// system folder and the folders of the host-store setting "process.path"
// (separated by ';', each a system path), with ".exe" tried before the bare
// name. The child inherits the environment and the current folder, with
// XRFS_HOST_DIR naming this process's host folder as an absolute path.
//
// Windows exit codes are 32 bits, Linux ones 8: a child that uses
// process_exit hands its full code back through a pipe the parent gives it
// (WINSIM_EXIT_FD names the descriptor and the parent; a descendant of the
// child that inherits it does not answer for the child); for any other
// child the code is its Linux exit status, or ERROR_PROCESS_ABORTED when a
// signal ended it.
//
// A Process belongs to its caller, who closes it. Closing a child that still
// runs ends it with every process it started that is still under it (each
// stopped before its children are looked for, then all killed) and waits
// for it, so that a program the caller gave up on (a wait that timed out)
// changes nothing after the caller has gone on. The child stays in the
// caller's process group, so a Ctrl-C at the terminal reaches it and what it
// started. A process that left the child's tree (a daemon that forked twice
// into a session of its own) is beyond reach. No shared state: any thread
// may start and wait for its own children.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winsim/types.h"

// Numbers the process calls give that winsim/status.h lacks.
enum : int {
  ERROR_PROCESS_ABORTED = 1067,
  WAIT_ABANDONED_0 = 0x80,
};

// "C:\WINDOWS\system32": its length, or 0 when it does not fit (length needed).
UINT GetSystemDirectoryA(char* buffer, UINT size);
// The current folder as a host path (the system's code passes it back to
// SetCurrentDirectoryA unchanged): its length, or the size needed.
DWORD GetCurrentDirectoryA(DWORD size, char* buffer);
BOOL SetCurrentDirectoryA(const char* path);

namespace winsim {

struct Process;

// The arguments of a command line by the Windows rules (the first one the
// program name).
std::vector<std::string> split_command_line(const std::string& line);

// Starts the command line; null with the last error set (2 when the program
// is not found, 123 for an empty line). show is kept for the caller's sake
// (there are no windows to show).
Process* process_start(const char* command_line, bool show);
// WAIT_OBJECT_0 when the child has ended, WAIT_TIMEOUT (258) after ms,
// WAIT_FAILED (last error set). The wait sleeps for real: it waits for a real
// process.
DWORD process_wait(Process* process, DWORD ms);
// The exit code of an ended child; false (last error ERROR_INVALID_STATE)
// while it runs.
bool process_exit_code(Process* process, DWORD* code);
// Ends the child first when it still runs, and reaps it.
void process_close(Process* process);
// The child's process id.
int process_id(const Process* process);

// For stand-in programs: hands the full exit code to a winsim parent, then
// exits. Any other parent sees the low byte of the code, or 255 for a
// failure code whose low byte is 0, so that no failure reads as success.
[[noreturn]] void process_exit(DWORD code);

// The start time of the live process pid (clock ticks since the host's
// boot), or 0 when no such process runs (an ended one waiting to be reaped
// counts as ended). With the id it names one process for good: an id used
// again later comes with another start time.
uint64_t process_start_ticks(int pid);
// Whether the process that had this id and start time still runs.
bool process_alive(int pid, uint64_t start_ticks);

}  // namespace winsim
