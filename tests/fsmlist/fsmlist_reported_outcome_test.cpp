// What a write of the FSM list reports when the new list is in the file,
// flushed, and only the writer's reopening of it for itself fails: the
// caller is told the list was written, not that it could not be.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/sysutil/durable_write.h"
#include "fsmlist/fsmlist.h"
#include "winsim/paths.h"

namespace {

std::string list_host() {
  char p[1024];
  EXPECT_EQ(FsmListPath(p, sizeof p), 0);
  return winsim::host_path(p);
}

void put(const std::string& text) {
  std::ofstream(list_host(), std::ios::binary | std::ios::trunc) << text;
}

std::string text() {
  std::ifstream f(list_host(), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int save_adding(const char* name) {
  FsmList* list = nullptr;
  if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return -100;
  FsmListItem item{};
  snprintf(item.name, sizeof item.name, "%s", name);
  FsmListPutEntry(list, -1, &item);
  int rc = FsmListSave(list);
  FsmListClose(&list, 0);
  return rc;
}

// The number of opens a whole write makes; the last is the reopening of
// the file just put in place, after its bytes and its folder are flushed.
template <typename Write>
int opens_of(Write write) {
  put("fs1\r\n");
  durable_reset_for_tests();
  write();
  int n = durable_calls_for_tests(DURABLE_OPEN);
  durable_reset_for_tests();
  return n;
}

}  // namespace

TEST(FsmListReportedOutcome, ListWrittenAndFlushedIsNotReportedAsNotWritten) {
  const struct {
    const char* what;
    int (*write)();  // 0 when the writer reports success
    const char* expected;
  } writers[] = {
      {"the editor's save", [] { return save_adding("fs2"); }, "fs1\r\nfs2\r\n"},
      {"the wizard's add", [] { return FsmListAddIfAbsent("fs3"); }, "fs1\r\nfs3\r\n"},
      {"the editor's closing save",
       [] {
         FsmList* list = nullptr;
         if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return -100;
         FsmListItem item{};
         snprintf(item.name, sizeof item.name, "fs4");
         FsmListPutEntry(list, -1, &item);
         return FsmListClose(&list, 1);
       },
       "fs1\r\nfs4\r\n"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    const int last_open = opens_of(w.write);
    ASSERT_GT(last_open, 0);
    put("fs1\r\n");
    durable_reset_for_tests();
    durable_fail_for_tests(DURABLE_OPEN, last_open, EIO);
    const int rc = w.write();
    // Every step that makes the list durable ran: the bytes and the folder
    // were flushed.
    EXPECT_EQ(durable_calls_for_tests(DURABLE_FSYNC), 2);
    durable_reset_for_tests();
    ASSERT_EQ(text(), w.expected);
    EXPECT_EQ(rc, 0) << "the list is written and flushed, but the writer reports " << rc;
  }
  unlink(list_host().c_str());
}
