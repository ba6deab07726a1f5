// One process of the client library's service and share tests across
// processes (services_processes_test.cpp), started in a ProcGroup
// (support/proc_group.h) on the test's host folder (XRFS_HOST_DIR).
//
//   client_racer OP ROUNDS HOLD
//     reports "ready", then for each round k waits for the test's go, runs
//     one operation of the client library and reports
//     "<k> <result> <reboot flag>":
//       create  HyfsWinSvcCreate of "svc<k>" (own process, C:\bin\svc.exe,
//               restart)
//       start   HyfsWinSvcStart of "svc<k>" (the same)
//       stop    HyfsWinSvcStopOne of "svc<k>" with WINSVC_STOP
//       delete  HyfsWinSvcStopOne of "svc<k>" with WINSVC_STOP | WINSVC_DELETE
//       refresh NtSharesRefresh of the shares on drive C: (as a mount of C:
//               does)
//       loaded  NtSharesLoad, then "<k> loaded" and a wait for the next go,
//               then NtSharesRefreshPath of drive C: over what was loaded
//               (a refresh whose load came before what the test does then)
//
//   client_racer replace ROUNDS LETTERS
//     reports "ready", then for each round k waits for the go, reads the
//     record of fs1 (FstabFindByFsname), reports "<k> read", waits for the
//     next go and moves that record to the drive of the letter LETTERS[k % 2]
//     with FstabReplaceMntArgs (based on the record it read), reporting
//     "<k> <result> 0".
//
//   client_racer guid ROUNDS -
//     reports "ready", then for each round k waits for the go, reads the
//     record of fs1 (which may have no client GUID yet) and reports
//     "<k> <result> <the GUID's bytes in hexadecimal>".
//
//   client_racer churn 0 LETTERS
//     reports "ready", waits for the go, then until it is killed reads the
//     record of fs1 and moves it to the drive of the next letter of LETTERS
//     with FstabReplaceMntArgs (a letter where it is already rewrites it in
//     place), which deletes one subkey and makes another.
//
//   client_racer sharechurn 0 -
//     reports "ready", waits for the go, then until it is killed deletes
//     the share share0 and adds it again (in C:\shares, with a path and a
//     remark that make its definition longer than any other share's, over
//     1024 bytes), which moves its definition to the end of the store's
//     order.
//
//   client_racer loop 0 -
//     reports "ready", waits for the go, then runs NtSharesRefresh of drive C:
//     again and again until it is killed.
//     HOLD names winsim's calls, separated by commas (see
//     winsim::host_change_hook_for_tests): in each round the first call of
//     each, in that order, reports "at <call>" and waits for the next go
//     before it goes on, so that every process has looked at the service or
//     share before any of them changes it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mountcfg/fstab.h"
#include "mountcfg/ntshares.h"
#include "mountcfg/services.h"
#include "support/proc_group_child.h"
#include "winsim/errors.h"
#include "winsim/hoststore.h"
#include "winsim/services.h"
#include "winsim/shares.h"

namespace {

std::vector<std::string> g_holds;
size_t g_next_hold = 0;  // in this round

void hold_here(const char* call) {
  if (g_next_hold >= g_holds.size() || g_holds[g_next_hold] != call) return;
  ++g_next_hold;
  xrfs_test::child_report(std::string("at ") + call);
  xrfs_test::child_wait_go();
}

int run(const std::string& op, const std::string& name, int* reboot) {
  char msg[1024];
  const char* program = "C:\\bin\\svc.exe";
  if (op == "refresh") return NtSharesRefresh("fs", "C:");
  if (op == "loaded") {
    list_t list;
    list_init(&list);
    int rc = NtSharesLoad(&list);
    xrfs_test::child_report(name.substr(3) + " loaded");
    xrfs_test::child_wait_go();
    if (rc == 0) rc = NtSharesRefreshPath(u"C:", &list);
    NtSharesFree(&list);
    return rc;
  }
  if (op == "create")
    return HyfsWinSvcCreate(name.c_str(), program, "Display", WINSVC_RESTART, reboot, msg,
                            sizeof msg);
  if (op == "stop" || op == "delete")
    return HyfsWinSvcStopOne(name.c_str(), op == "stop" ? WINSVC_STOP : WINSVC_STOP | WINSVC_DELETE,
                             reboot, msg, sizeof msg);
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!m) return static_cast<int>(GetLastError());
  int rc = HyfsWinSvcStart(m, name.c_str(), program, "Display", WINSVC_RESTART, reboot, msg,
                           sizeof msg);
  CloseServiceHandle(m);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: client_racer OP ROUNDS HOLD\n");
    return 2;
  }
  const std::string op = argv[1];
  const int rounds = std::atoi(argv[2]);
  for (const char* p = argv[3]; *p;) {
    const char* comma = std::strchr(p, ',');
    g_holds.emplace_back(p, comma ? comma : p + std::strlen(p));
    p = comma ? comma + 1 : p + std::strlen(p);
  }
  winsim::host_change_hook_for_tests(hold_here);
  xrfs_test::child_report("ready");
  if (op == "replace") {
    const std::string letters = argv[3];
    for (int k = 0; k < rounds; ++k) {
      const char letter = letters[static_cast<size_t>(k) % letters.size()];
      if (!xrfs_test::child_wait_go()) return 1;
      MntArgs* read = nullptr;
      int rc = FstabFindByFsname("fs1", &read);
      xrfs_test::child_report(std::to_string(k) + " read");
      if (!xrfs_test::child_wait_go()) return 1;
      MntArgs* moved = rc == 0 ? MntArgsDup(read) : nullptr;
      if (moved) {
        snprintf(moved->mntpoint, sizeof moved->mntpoint, "%c:", letter);
        snprintf(moved->fstab_key, sizeof moved->fstab_key, "%c:", letter);
        uint64_t all = MNTMASK_ALL;
        rc = FstabReplaceMntArgs(read, moved, &all);
      }
      MntArgsFree(&moved);
      MntArgsFree(&read);
      xrfs_test::child_report(std::to_string(k) + " " + std::to_string(rc) + " 0");
    }
    return 0;
  }
  if (op == "guid") {
    for (int k = 0; k < rounds; ++k) {
      if (!xrfs_test::child_wait_go()) return 1;
      MntArgs* read = nullptr;
      int rc = FstabFindByFsname("fs1", &read);
      std::string hex;
      for (int i = 0; rc == 0 && i < 16; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", read->client_guid[i]);
        hex += b;
      }
      MntArgsFree(&read);
      xrfs_test::child_report(std::to_string(k) + " " + std::to_string(rc) + " " + hex);
    }
    return 0;
  }
  if (op == "churn") {
    if (!xrfs_test::child_wait_go()) return 1;
    const std::string letters = argv[3];
    for (size_t k = 0;; ++k) {
      const auto began = std::chrono::steady_clock::now();
      const char letter = letters[k % letters.size()];
      MntArgs* read = nullptr;
      if (FstabFindByFsname("fs1", &read) != 0) continue;
      MntArgs* moved = MntArgsDup(read);
      snprintf(moved->mntpoint, sizeof moved->mntpoint, "%c:", letter);
      snprintf(moved->fstab_key, sizeof moved->fstab_key, "%c:", letter);
      moved->Threads = static_cast<uint16_t>(20 + k % 7);
      uint64_t all = MNTMASK_ALL;
      (void)FstabReplaceMntArgs(read, moved, &all);
      MntArgsFree(&moved);
      MntArgsFree(&read);
      // The store is left free between moves as long as a move took, as any
      // writer but a loop leaves it: readers take the store's write lock
      // too, and the store's busy wait polls it, so a writer that takes it
      // again at once would keep them out past their time-out on a slow
      // (sanitized, loaded) run.
      std::this_thread::sleep_for(std::chrono::steady_clock::now() - began);
    }
  }
  if (op == "sharechurn") {
    if (!xrfs_test::child_wait_go()) return 1;
    // A definition longer than any other share's (a remark of 256
    // characters of three bytes each in the store).
    const std::u16string part(60, u'\u4e2d');
    std::u16string name = u"share0", path = u"C:\\shares\\" + part + u"\\" + part,
                   remark(256, u'\u4e2d');
    for (;;) {
      NetShareDel(nullptr, name.c_str(), 0);
      SHARE_INFO_2 info{};
      info.shi2_netname = name.data();
      info.shi2_path = path.data();
      info.shi2_remark = remark.data();
      info.shi2_max_uses = SHI_USES_UNLIMITED;
      NetShareAdd(nullptr, 2, reinterpret_cast<BYTE*>(&info), nullptr);
    }
  }
  if (op == "loop") {
    if (!xrfs_test::child_wait_go()) return 1;
    for (;;) NtSharesRefresh("fs", "C:");
  }
  for (int k = 0; k < rounds; ++k) {
    if (!xrfs_test::child_wait_go()) return 1;
    g_next_hold = 0;
    int reboot = 0;
    int rc = run(op, "svc" + std::to_string(k), &reboot);
    xrfs_test::child_report(std::to_string(k) + " " + std::to_string(rc) + " " +
                            std::to_string(reboot));
  }
  return 0;
}
