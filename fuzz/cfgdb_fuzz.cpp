// Fuzz target of the line database: any file, read in the mode the first
// byte picks (name-server list, options file or FSM list), gives lines whose
// texts lie within their buffers; its copy compares equal to it; every line
// is found again by its own name, fields and comment; a field added and
// removed again leaves the line as it was; and a database written back reads
// again, with as many lines holding something.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/settings.h"
#include "fuzz_env.h"
#include "mountcfg/cfgdb.h"

namespace {

std::string g_path;

[[noreturn]] void fail(const char* what, int line_no) {
  fprintf(stderr, "line %d: %s\n", line_no, what);
  abort();
}

bool within(const CfgLine* l, const char* p) {
  return p >= l->text && p < l->text + l->text_size && memchr(p, 0, size_t(l->text + l->text_size - p));
}

void check_line(const CfgLine* l, int mode, int n) {
  if (mode == CFG_MODE_FIELDS && l->name) fail("a name in the fields mode", n);
  if (l->name && !within(l, l->name)) fail("name outside the line's text", n);
  if (l->comment && (!within(l, l->comment) || l->comment[0] != '#'))
    fail("comment outside the text or without its '#'", n);
  // The fields in use, then a null entry whose numbers are 0.
  int i = 0;
  for (; i < CFG_MAX_FIELDS && l->field[i]; ++i)
    if (!within(l, l->field[i])) fail("field outside the line's text", n);
  if (i < CFG_MAX_FIELDS && (l->is_number[i] || l->number[i])) fail("a number for a missing field", n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& base = fuzz_env::make_private_root();
  g_path = base + "/lines";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const int mode = 1 + data[0] % 3;
  fuzz_env::write_file(g_path, data + 1, size - 1);
  char msg[256];
  CfgDb* db = nullptr;
  int rc = CfgDbOpen(g_path.c_str(), FILE_OPEN_READ | FILE_OPEN_WRITE, mode, &db, msg, sizeof msg);
  fuzz_env::check_terminated(msg, sizeof msg, "CfgDbOpen");
  if (rc != 0) {
    if (db) fail("a database after a failed open", 0);
    return 0;
  }

  int count = 0;
  for (CfgLine* l = db->first; l; l = l->next, ++count) {
    check_line(l, mode, count);
    if (l->next && l->next->prev != l) fail("broken back link", count);
  }

  CfgDb* copy = nullptr;
  rc = CfgDbDuplicate(&copy, db, msg, sizeof msg);
  fuzz_env::check_terminated(msg, sizeof msg, "CfgDbDuplicate");
  if (rc != 0) fail("a database read from a file does not copy", rc);
  if (CfgDbCompare(db, copy) != 0) fail("the copy differs", 0);

  // The first lines only, to keep each input quick.
  int n = 0;
  for (CfgLine* l = db->first; l && n < 64; l = l->next, ++n) {
    CfgLine* found = nullptr;
    int index = -1;
    if (CfgDbFindLine(db, l->name, l->field, l->comment, &found, &index) != 0 || index > n ||
        index < 0)
      fail("a line is not found by its own texts", n);
    if (n < 8) {
      int fields = 0;
      while (fields < CFG_MAX_FIELDS && l->field[fields]) ++fields;
      if (fields < CFG_MAX_FIELDS) {
        if (CfgLineInsertField(l, 0, "x") != 0) fail("a field cannot be added", n);
        if (CfgLineDeleteField(l, 0) != 0) fail("a field cannot be removed", n);
        CfgLine* same = nullptr;
        CfgDbGetLine(copy, n, &same);
        if (!same || CfgLineMatch(l, same->name, same->field, same->comment) != 0)
          fail("adding and removing a field changed the line", n);
        check_line(l, mode, n);
      }
    }
  }

  // Written back, the file reads again (a line that cannot be written is
  // refused, not cut).
  rc = CfgDbWrite(db, msg, sizeof msg);
  fuzz_env::check_terminated(msg, sizeof msg, "CfgDbWrite");
  if (rc == 0) {
    CfgDb* again = nullptr;
    rc = CfgDbOpen(g_path.c_str(), FILE_OPEN_READ, mode, &again, msg, sizeof msg);
    if (rc != 0) fail("a written database does not read again", rc);
    auto holding = [](const CfgDb* d) {
      int k = 0;
      for (const CfgLine* l = d->first; l; l = l->next)
        if (l->name || l->field[0] || l->comment) ++k;
      return k;
    };
    if (holding(again) != holding(db)) fail("the lines written read back as more or fewer", 0);
    CfgDbClose(&again, 0, msg, sizeof msg);
  } else if (rc != CFG_STATUS_TOO_LONG) {
    fail("the write failed", rc);
  }
  CfgDbClose(&copy, 0, msg, sizeof msg);
  CfgDbClose(&db, 0, msg, sizeof msg);
  if (db || copy) fail("close left the caller's pointer", 0);
  return 0;
}
