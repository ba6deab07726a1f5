// Fuzz target of the FSM list file: any file opens as a list or fails with a
// status; every entry has a terminated name and comment and a priority in
// 0..32767 and is found again by its name; and every entry but a blank one
// that a new list takes (an entry it cannot write back as itself is refused)
// reads back the same after the list is saved and opened again, its comment
// still on its line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fsmlist/fsmlist.h"
#include "fuzz_env.h"

namespace {

std::string g_path;

[[noreturn]] void fail(const char* what, int n) {
  fprintf(stderr, "entry %d: %s\n", n, what);
  abort();
}

void check_item(const FsmListItem& item, int n) {
  fuzz_env::check_terminated(item.name, sizeof item.name, "name");
  fuzz_env::check_terminated(item.comment, sizeof item.comment, "comment");
  if (item.index != n) fail("wrong index", n);
  if (item.priority < 0 || item.priority > FSMLIST_MAX_PRIORITY) fail("priority out of range", n);
  if (item.comment[0] != '\0' && item.comment[0] != '#') fail("comment without '#'", n);
}

bool same(const FsmListItem& a, const FsmListItem& b) {
  return strcmp(a.name, b.name) == 0 && a.priority == b.priority &&
         strcmp(a.comment, b.comment) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_env::make_private_root();
  char path[512];
  if (FsmListPath(path, sizeof path) != 0) abort();
  g_path = path;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  fuzz_env::write_file(g_path, data, size);
  FsmList* list = nullptr;
  if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) {
    if (list) fail("a list after a failed open", -1);
    return 0;
  }
  std::vector<FsmListItem> items;
  for (int n = 0; n < 256; ++n) {
    FsmListItem item;
    int rc = FsmListGetEntry(list, n, &item);
    if (rc == FSMLIST_BAD_LINE) continue;  // a name longer than an item: no entry
    if (rc != 0) break;
    check_item(item, n);
    if (item.name[0] != '\0') {
      FsmListItem found;
      if (FsmListFind(list, item.name, &found) != 0 || found.index > n)
        fail("an entry is not found by its name", n);
    }
    items.push_back(item);
  }
  if (FsmListModified(list)) fail("a list just read counts as modified", -1);
  FsmListClose(&list, 0);

  // A new list of the same entries, saved and read back: each as it was put
  // in, its comment on its line.
  fuzz_env::write_file(g_path, nullptr, 0);
  if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) fail("an empty list does not open", -1);
  std::vector<FsmListItem> expect;
  for (const FsmListItem& item : items) {
    // An entry with neither name nor comment is a blank line, which the
    // file does not keep.
    if (item.name[0] == '\0' && item.comment[0] == '\0') continue;
    int rc = FsmListPutEntry(list, -1, &item);
    if (rc != 0) {
      if (rc != FSMLIST_BAD_LINE && rc != FSMLIST_BAD_PRIORITY)
        fail("an entry is refused with an unexpected status", item.index);
      continue;
    }
    expect.push_back(item);
  }
  if (FsmListClose(&list, 1) != 0) fail("the list does not save", -1);
  if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) fail("a saved list does not open", -1);
  for (size_t k = 0; k < expect.size(); ++k) {
    FsmListItem back;
    if (FsmListGetEntry(list, int(k), &back) != 0) fail("a saved entry is missing", int(k));
    if (!same(back, expect[k])) {
      fprintf(stderr, "wrote \"%s\" %d \"%s\", read \"%s\" %d \"%s\"\n", expect[k].name,
              expect[k].priority, expect[k].comment, back.name, back.priority, back.comment);
      fail("a saved entry reads back otherwise", int(k));
    }
  }
  FsmListItem extra;
  if (FsmListGetEntry(list, int(expect.size()), &extra) == 0) fail("an entry too many", -1);
  FsmListClose(&list, 0);
  return 0;
}
