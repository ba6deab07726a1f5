// The parser's actions that are more than one call: a number written as
// decimal text for DC, which takes a path or a cookie, a number for a
// command that takes an int, the displays of other modules on the display
// stream, the bare SHOW and QUIT.
// No state of their own; single-threaded like the rest of the debugger.
#pragma once

#include <cstdint>

void db_cmd_dc_number(uint64_t number);
// A typed number v (two's complement when negative) for a command that takes
// an int: v when it is one, else `beyond`, a value the command reads as
// beyond every one it takes (a group outside the table, a count of all),
// never v's low word.
int db_int_arg(uint64_t v, int beyond);
void db_cmd_show_icb();
void db_cmd_show_sb();
void db_cmd_show_log(int count);
void db_cmd_show_journal();
// show_current; "Mode not set" through db_report_error when it refuses.
void db_cmd_show_current(int n);
// Ends the process with exit status 0.
[[noreturn]] void db_cmd_quit();
