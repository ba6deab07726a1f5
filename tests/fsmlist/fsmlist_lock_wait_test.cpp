// A writer of the FSM list meets a lock on the file that is never let go (a
// process stopped while it held it, a tool run under flock): the write
// comes back with an error in bounded time instead of waiting for ever.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "fsmlist/fsmlist.h"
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
