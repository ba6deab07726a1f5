// win_poll waits on sockets only: an open descriptor that is not a socket (a
// pipe, a file) is marked "not a socket" (0x20), as the select it stands for
// refuses it, and never reported ready for reading or writing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/net/poll.h"
#include "support/test_env.h"

namespace {

TEST(WinPollNotSocket, OpenDescriptorsThatAreNoSocketsAreMarked) {
  int pipe_ends[2];
  ASSERT_EQ(0, pipe(pipe_ends));
  ASSERT_EQ(1, write(pipe_ends[1], "x", 1));
  const std::string file = xrfs_test::base_dir() + "/plain-file";
  int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);

  struct Row {
    const char* what;
    int fd;
    int events;
  } rows[] = {
      {"pipe read end holding a byte", pipe_ends[0], WPOLL_READ},
      {"pipe write end", pipe_ends[1], WPOLL_WRITE},
      {"regular file", fd, WPOLL_READ | WPOLL_WRITE},
  };
  for (const Row& row : rows) {
    poll_entry_t entry{row.fd, row.events, 0};
    EXPECT_EQ(1, win_poll(&entry, 1, 0)) << row.what;
    EXPECT_EQ(WPOLL_NOTSOCK, entry.revents) << row.what;
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  close(fd);
}

}  // namespace
