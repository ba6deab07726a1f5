// One process of the FSM list's tests across processes
// (fsmlist_processes_test.cpp), started in a ProcGroup (support/proc_group.h)
// with the test's installation root (XRFSROOT).
//
//   fsmlist_racer NAME ROUNDS
//     reports "ready", then for each round k waits for the test's go, runs
//     FsmListAddIfAbsent of "<NAME>r<k>" and reports "<k> <result>".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fsmlist/fsmlist.h"
#include "support/proc_group_child.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fsmlist_racer NAME ROUNDS\n");
    return 2;
  }
  const std::string name = argv[1];
  const int rounds = std::atoi(argv[2]);
  xrfs_test::child_report("ready");
  for (int k = 0; k < rounds; ++k) {
    if (!xrfs_test::child_wait_go()) return 1;
    int rc = FsmListAddIfAbsent((name + "r" + std::to_string(k)).c_str());
    xrfs_test::child_report(std::to_string(k) + " " + std::to_string(rc));
  }
  return 0;
}
