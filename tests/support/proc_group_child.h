// The child's side of a ProcGroup (proc_group.h): report lines on descriptor
// 4, wait for the next round on descriptor 3.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace xrfs_test {

// Sends one report line (a line ending is added). Lines shorter than the
// pipe's atomic size never mix with other children's.
inline void child_report(const std::string& text) {
  std::string line = text + "\n";
  ssize_t n;
  do n = write(4, line.data(), line.size());
  while (n < 0 && errno == EINTR);
}

// Blocks until the test starts the next round; false when the test has gone.
inline bool child_wait_go() {
  char c;
  ssize_t n;
  do n = read(3, &c, 1);
  while (n < 0 && errno == EINTR);
  return n == 1;
}

}  // namespace xrfs_test
