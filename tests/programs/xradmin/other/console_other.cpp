// The other program of the console's end-to-end tests: another
// administrator's program that changes an FSM's settings through the
// administration library while a page of the test's console shows them. It
// reaches the name server of "localhost" through the installation root
// (XRFSROOT) and the host (XRFS_HOST_DIR) of the test.
//
//   console_other setdebug FS MASK                  the FSM's debug mask
//   console_other setquota FS user|group NAME HARD SOFT MINUTES
//                                                   a quota's limits (bytes)
//
// Exit status 0 on success, else 1 with the reason on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libhyadmin/hyadmin.h"

namespace {

// A connection to the FSM of fs, through the local name server: its handle,
// or -1 after saying why.
int connect_fsm(const char* fs) {
  char reason[128] = "";
  const int ns = HYAdmin_NSConnect("localhost", reason);
  if (ns < 0) {
    fprintf(stderr, "name server: %s\n", reason);
    return -1;
  }
  FsmEntry entry{};
  int fsm = -1;
  if (HYAdmin_NSFsmLocate(ns, fs, -1, &entry) != 0)
    fprintf(stderr, "no FSM of %s\n", fs);
  else if ((fsm = HYAdmin_FSMConnect(ns, &entry)) < 0)
    fprintf(stderr, "cannot connect to the FSM of %s\n", fs);
  HYAdmin_NSDisconnect(ns);
  return fsm;
}

int run(int argc, char** argv) {
  if (argc < 3) return -1;
  const std::string op = argv[1];
  if (HYAdmin_Init() != 0) {
    fprintf(stderr, "HYAdmin_Init failed\n");
    return 1;
  }
  const int fsm = connect_fsm(argv[2]);
  if (fsm < 0) return 1;
  int rc = -1;
  if (op == "setdebug" && argc == 4) {
    uint32_t mask = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    rc = HYAdmin_FSMSetDebug(fsm, &mask);
  } else if (op == "setquota" && argc == 8) {
    QuotaInfo q{};
    q.hard_limit = strtoull(argv[5], nullptr, 10);
    q.soft_limit = strtoull(argv[6], nullptr, 10);
    q.time_limit = static_cast<uint32_t>(strtoul(argv[7], nullptr, 10));
    rc = strcmp(argv[3], "group") == 0 ? HYAdmin_SetGroupQuota(fsm, argv[4], &q)
                                       : HYAdmin_SetUserQuota(fsm, argv[4], &q);
  } else {
    fprintf(stderr, "usage: console_other setdebug FS MASK | setquota FS user|group NAME HARD "
                    "SOFT MINUTES\n");
  }
  HYAdmin_FSMDisconnect(fsm);
  if (rc != 0) fprintf(stderr, "%s: result %d\n", op.c_str(), rc);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv) == 0 ? 0 : 1; }
