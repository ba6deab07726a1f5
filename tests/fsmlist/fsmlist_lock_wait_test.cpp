// A writer of the FSM list meets a lock on the file that is never let go (a
// process stopped while it held it, a tool run under flock): the write
// comes back with an error in bounded time instead of waiting for ever.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "common/sysutil/filelock.h"
#include "fsmlist/fsmlist.h"
#include "support/lock_holder.h"
#include "winsim/status.h"
#include "winsim/paths.h"

namespace {

std::string list_host() {
  char p[1024];
  EXPECT_EQ(FsmListPath(p, sizeof p), 0);
  return winsim::host_path(p);
}

// Runs step in a child; true when it ended by itself within seconds.
template <typename Step>
bool ends_within(int seconds, Step step) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(static_cast<unsigned>(seconds));
    step();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status);
}

}  // namespace

TEST(FsmListLockWait, WriterDoesNotWaitForEverOnAHeldLock) {
  const std::string host = list_host();
  std::ofstream(host, std::ios::binary | std::ios::trunc) << "fs1\r\n";
  // The holder: takes the lock and never lets it go (it stands for a
  // process stopped while it held it).
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(host.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  const struct {
    const char* what;
    void (*step)();
  } writers[] = {
      {"the wizard's add", [] { FsmListAddIfAbsent("fs2"); }},
      {"the editor's save",
       [] {
         FsmList* list = nullptr;
         if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return;
         FsmListItem item{};
         snprintf(item.name, sizeof item.name, "fs3");
         FsmListPutEntry(list, -1, &item);
         FsmListSaveIfUnchanged(list);
         FsmListClose(&list, 0);
       }},
  };
  for (const auto& w : writers)
    EXPECT_TRUE(ends_within(30, w.step)) << w.what << " still waits after 30 s";

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  unlink(host.c_str());
}

// Every writer of the list waits for a held lock the same bounded time, then
// says so in words and changes nothing (the bound shortened here; the test
// above meets the real one).
TEST(FsmListLockWait, EveryWriterEndsItsWaitWithAnErrorAndChangesNothing) {
  const std::string host = list_host();
  std::ofstream(host, std::ios::binary | std::ios::trunc) << "fs1\r\n";
  auto holder = std::make_unique<xrfs_test::LockHolder>(host);
  ASSERT_TRUE(holder->holds());
  flock_wait_limit_for_tests(200);
  alarm(60);  // a writer that still waits fails the test instead of hanging it

  // Each opens the list, adds a name and writes as its program does; the
  // status it reports.
  using Write = int (*)(FsmList** list);
  auto edited = [](Write write) {
    FsmList* list = nullptr;
    if (FsmListOpen(&list, FSMLIST_OPEN_FLAGS) != 0) return -100;
    FsmListItem item{};
    snprintf(item.name, sizeof item.name, "fs3");
    FsmListPutEntry(list, -1, &item);
    const int rc = write(&list);
    FsmListClose(&list, 0);
    return rc;
  };
  const struct {
    const char* what;
    std::function<int()> write;
  } writers[] = {
      {"the wizard's add",
       [] {
         int status = 0;
         EXPECT_EQ(FsmListAddIfAbsent("fs2", &status), -1);
         return status;
       }},
      {"the editor's save", [&] { return edited([](FsmList** l) { return FsmListSaveIfUnchanged(*l); }); }},
      {"the editor's overwrite",
       [&] {
         return edited([](FsmList** l) {
           CfgDbFileUnchanged((*l)->db, &(*l)->seen);  // the file as the user was told of it
           return FsmListOverwrite(*l);
         });
       }},
      {"a plain save", [&] { return edited([](FsmList** l) { return FsmListSave(*l); }); }},
      {"the closing save", [&] { return edited([](FsmList** l) { return FsmListClose(l, 1); }); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(w.write(), ERROR_LOCK_VIOLATION);
    EXPECT_STREQ(FsmListStatusText(ERROR_LOCK_VIOLATION), "The list is locked by another program");
    std::ifstream f(host, std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, "fs1\r\n");
  }
  alarm(0);
  flock_wait_limit_for_tests(-1);
  holder.reset();
  // Nothing left beside the list.
  const std::string folder = host.substr(0, host.rfind('/'));
  for (const auto& e : std::filesystem::directory_iterator(folder))
    EXPECT_NE(e.path().filename().string().rfind(".fsmlist~", 0), 0u) << e.path();
  unlink(host.c_str());
}
