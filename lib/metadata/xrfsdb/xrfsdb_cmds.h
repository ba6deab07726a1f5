// The parser's actions that are more than one call: a number written as
// decimal text for DC, which takes a path or a cookie, the displays of other
// modules on the display stream, the bare SHOW and QUIT.
// No state of their own; single-threaded like the rest of the debugger.
#pragma once

#include <cstdint>

void db_cmd_dc_number(uint64_t number);
void db_cmd_show_icb();
void db_cmd_show_sb();
void db_cmd_show_log(int count);
void db_cmd_show_journal();
// show_current; "Mode not set" through db_report_error when it refuses.
void db_cmd_show_current(int n);
// Ends the process with exit status 0.
[[noreturn]] void db_cmd_quit();
