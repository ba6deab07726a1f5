// Error and note reporting of the debugger's parser, and the display stream.
//
// In command input an error is one line on standard error with the hint to
// ask for help. In the configuration form a message carries the source name
// and line; with the report flag set (the labeler's configuration check) it
// goes to the syslog and message callbacks, otherwise to standard error.
// Process-wide, unlocked: the parser runs in one thread.
#include <cstdio>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "xrfsdb.h"
#include "xrfsdb_int.h"

extern int db_input_form;  // the scanner's start token of the current input

static int db_report_flag = 0;
static int db_error_count = 0;
static FILE* db_display = nullptr;

void db_set_report_flag(int on) { db_report_flag = on; }
int db_reported_errors() { return db_error_count; }

void db_set_output(FILE* out) { db_display = out; }
// Displays before the host sets a stream go to standard output rather than
// through a null stream.
FILE* db_output() { return db_display ? db_display : stdout; }

// The configuration form's line: to the callbacks or to standard error.
static void db_report_config(const char* kind, const char* msg, int syslog_level) {
  char text[2048];
  xsnprintf(text, sizeof text, "%s:%d: *%s* %s\n", cfg_path, 1, kind, msg);
  if (db_report_flag) {
    lib_hooks.syslog_hook(syslog_level, "%s", text);
    if (lib_hooks.msg_hook) lib_hooks.msg_hook(MSG_DEBUG, text);
  } else {
    fprintf(stderr, "%s \n", text);
  }
}

void db_report_error(const char* msg) {
  if (db_input_form == DB_TOK_COMMAND_START) {
    fprintf(stderr, "%s. Enter \"help\" or \"?\" for help.\n", msg);
    return;
  }
  db_report_config("Error", msg, SYSLOG_ERROR);
  ++db_error_count;
}

void db_report_note(const char* msg) {
  db_report_config("NOTE", msg, SYSLOG_NOTICE);
}

#ifdef XRFS_TESTING
void db_report_reset_for_test() {
  db_report_flag = 0;
  db_error_count = 0;
  db_display = nullptr;
}

void xrfsdb_reset_for_test() {
  db_scan_reset_for_test();
  db_report_reset_for_test();
  db_state_reset_for_test();
  db_cache_reset_for_test();
  db_display_reset_for_test();
}
#endif
