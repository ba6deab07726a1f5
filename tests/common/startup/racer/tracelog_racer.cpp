// One writer process of the trace log's multi-process test
// (tracelog_test.cpp), started in a ProcGroup (support/proc_group.h).
//
//   tracelog_racer LOG LIMIT COUNT ID LINES [last]
//
// Opens the trace log LOG with the size limit and rotation count given,
// reports "ready", waits for the test's go, then writes LINES lines
// "w<ID> n<i> ..." (LINES 0: until killed) and reports "done"; with "last" it
// then waits for a second go, writes one more line (i = LINES) and reports
// "done" again. After each line's write has returned, "<i>\n" goes to
// standard output, so the test knows which lines must be in the log even
// when it kills the writer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/tracelog.h"
#include "support/proc_group_child.h"

int main(int argc, char** argv) {
  if ((argc != 6 && argc != 7) || (argc == 7 && std::strcmp(argv[6], "last") != 0)) {
    std::fprintf(stderr, "usage: tracelog_racer LOG LIMIT COUNT ID LINES [last]\n");
    return 2;
  }
  const int limit = std::atoi(argv[2]), count = std::atoi(argv[3]), id = std::atoi(argv[4]);
  const long lines = std::atol(argv[5]);
  if (log_file_open(argv[1], limit, count) != 1) {
    xrfs_test::child_report("cannot open");
    return 1;
  }
  xrfs_test::child_report("ready");
  auto write_line = [id](long i) {
    log_to_file(1, "w%d n%ld payload-payload-payload\n", id, i);
    char done[32];
    int n = std::snprintf(done, sizeof done, "%ld\n", i);
    return write(1, done, static_cast<size_t>(n)) == n;
  };
  if (!xrfs_test::child_wait_go()) return 1;
  for (long i = 0; lines == 0 || i < lines; ++i)
    if (!write_line(i)) return 1;
  xrfs_test::child_report("done");
  if (argc == 7) {
    if (!xrfs_test::child_wait_go() || !write_line(lines)) return 1;
    xrfs_test::child_report("done");
  }
  return 0;
}
