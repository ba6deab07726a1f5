// Fuzz target of the debugger's command scanner: any input, in any scanner
// state, ends in a bounded number of tokens, each one of the table's, with
// names and paths within their limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/settings.h"
#include "metadata/xrfsdb/xrfsdb.h"

namespace {
void quiet_syslog(int, const char*, ...) {}

bool known_token(int t) {
  return t == 0 || t == DB_TOK_ERROR || (t >= DB_TOK_NUMBER && t <= DB_TOK_PATH) || t == DB_TOK_SECTION_OPEN ||
         t == DB_TOK_SECTION_CLOSE || t == DB_TOK_SECTION_TYPE || t == DB_TOK_SECTION_WORD ||
         (t >= 270 && t <= 294) || (t >= DB_TOK_COMMAND_START && t <= 300);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  lib_hooks.syslog_hook = quiet_syslog;
  static FILE* sink = fopen("/dev/null", "w");
  FILE* in = fmemopen(const_cast<uint8_t*>(data + 1), size - 1 ? size - 1 : 1, "r");
  if (!in) return 0;
  if (size == 1) fgetc(in);  // an empty stream
  db_set_input(in);
  db_set_echo(sink);
  if (data[0] & 0x80)
    db_command_mode();
  else
    db_scan_begin_for_test(data[0] % 11);

  size_t tokens = 0;
  for (;;) {
    const int t = db_lex();
    if (!known_token(t)) {
      fprintf(stderr, "token %d is not in the table\n", t);
      abort();
    }
    if (t == 0) break;
    if (t == DB_TOK_NAME && (data[0] & 0x80) && strlen(db_token_text()) > DB_NAME_MAX) {
      fprintf(stderr, "name of %zu characters\n", strlen(db_token_text()));
      abort();
    }
    if (strlen(db_token_text()) >= DB_VALUE_SIZE) abort();
    if (++tokens > size + 2) {
      fprintf(stderr, "%zu tokens from %zu bytes\n", tokens, size);
      abort();
    }
  }
  db_set_input(stdin);
  fclose(in);
  return 0;
}
