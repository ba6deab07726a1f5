// Mount-all, one more mount and unmount-all through the client driver
// stand-in, at 15 and 150 file systems: each round configures the file
// systems, mounts them all, mounts one more, unmounts them all and removes
// their records, the small size and the large one in turn. Each pass walks
// the store and enumerates the volumes once, then does a fixed number of
// host calls per file system, so its time grows linearly: at most 12 times
// for 10 times the file systems. The mount folders all lie in C:\mnt, as a
// site lays them out; the host stand-in lists a folder to find a name in it
// (its case), so each of those calls also grows a little with the folders.
#include "bench/cfgdb/mount_rows.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "mountcfg/mount.h"
#include "mountcfg/regval.h"
#include "winsim/paths.h"
#include "winsim/services.h"
#include "winsim/errors.h"

namespace cfgdb_bench {
namespace {

[[noreturn]] void fail(const char* what, int rc, const char* text = "") {
  fprintf(stderr, "%s: %d %s\n", what, rc, text);
  exit(1);
}

// The client driver's service, installed and running, as the stand-in
// serves its control device while it runs.
void load_client_driver() {
  const std::string file = winsim::host_path("C:\\WINDOWS\\system32\\drivers\\xrfs.sys");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << "driver";
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!m) fail("service manager", static_cast<int>(GetLastError()));
  SC_HANDLE s = CreateServiceA(m, "xrfs", "xrfs", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                               "C:\\WINDOWS\\system32\\drivers\\xrfs.sys", "File System", nullptr,
                               nullptr, nullptr, nullptr);
  if (!s || !StartServiceA(s, 0, nullptr)) fail("client driver", static_cast<int>(GetLastError()));
  CloseServiceHandle(s);
  CloseServiceHandle(m);
}

std::string fs_name(int i) {
  char name[32];
  snprintf(name, sizeof name, "fs%05d", i);
  return name;
}

void configure(int count) {
  for (int i = 0; i <= count; ++i) {  // one more than the pass mounts
    MntArgs* r = MntArgsNew();
    if (!r) fail("record", 12);
    const std::string name = fs_name(i);
    snprintf(r->fsname, sizeof r->fsname, "%s", name.c_str());
    snprintf(r->mntpoint, sizeof r->mntpoint, "C:\\mnt\\%s", name.c_str());
    uint64_t all = MNTMASK_ALL;
    int rc = FstabWriteMntArgs(r, &all);
    MntArgsFree(&r);
    if (rc != 0) fail("configure", rc, name.c_str());
  }
}

struct Times {
  double mount_all_ms, mount_one_ms, unmount_all_ms;
};

// One round at one size: the configuration made, the three passes timed,
// the configuration removed.
Times round_at(int count) {
  configure(count);
  char err[512];
  Times t{};
  // The extra file system is configured but not in the pass: the list is
  // the configuration without it.
  VolList* list = nullptr;
  int rc = VolListLoadConfigured(&list);
  if (rc != 0) fail("load", rc);
  const std::string extra = fs_name(count);
  VolNode* node = nullptr;
  if (VolListFindByFsname(list, extra.c_str(), &node) != 0) fail("extra", 2);
  node->flags |= VOLNODE_DONE;

  double t0 = xrbench::now_seconds();
  VolListMountAll(list, err, sizeof err);
  t.mount_all_ms = (xrbench::now_seconds() - t0) * 1e3;
  for (VolNode* n = list->first; n; n = n->next)
    if (n != node && n->error != 0) fail("mount all", n->error, err);
  VolListFree(&list);

  t0 = xrbench::now_seconds();
  rc = FsMountByName(extra.c_str(), err, sizeof err);
  t.mount_one_ms = (xrbench::now_seconds() - t0) * 1e3;
  if (rc != 0) fail("mount one", rc, err);

  t0 = xrbench::now_seconds();
  rc = FsUnmountAllConfigured();
  t.unmount_all_ms = (xrbench::now_seconds() - t0) * 1e3;
  if (rc != 0) fail("unmount all", rc);

  rc = RegDeleteTree(REGROOT_HKLM, FSTAB_KEY, nullptr);
  if (rc != 0) fail("remove the configuration", rc);
  return t;
}

}  // namespace

bool mount_rows(const xrbench::Args& args) {
  load_client_driver();
  const int small = args.smoke ? 2 : 15;
  const int large = small * 10;
  xrbench::Row mount_all{"mount-all of " + std::to_string(large) + " file systems vs " +
                             std::to_string(small) + " (10x, linear)",
                         "ms", xrbench::Goal::AtMost, 12.0, {}, {}};
  xrbench::Row mount_one{"one more mount with " + std::to_string(large) + " mounted vs " +
                             std::to_string(small) + " (10x, linear)",
                         "ms", xrbench::Goal::AtMost, 12.0, {}, {}};
  xrbench::Row unmount_all{"unmount-all of " + std::to_string(large) + " file systems vs " +
                               std::to_string(small) + " (10x, linear)",
                           "ms", xrbench::Goal::AtMost, 12.0, {}, {}};
  round_at(small);  // the first touch of the host store is no figure
  for (int r = 0; r < args.reps; ++r) {
    // The order alternates, as interleave's does.
    Times s{}, l{};
    if (r % 2 == 0) {
      s = round_at(small);
      l = round_at(large);
    } else {
      l = round_at(large);
      s = round_at(small);
    }
    mount_all.ours.push_back(l.mount_all_ms);
    mount_all.anchor.push_back(s.mount_all_ms);
    mount_one.ours.push_back(l.mount_one_ms);
    mount_one.anchor.push_back(s.mount_one_ms);
    unmount_all.ours.push_back(l.unmount_all_ms);
    unmount_all.anchor.push_back(s.unmount_all_ms);
  }
  bool holds = xrbench::print_row(mount_all);
  holds = xrbench::print_row(mount_one) && holds;
  holds = xrbench::print_row(unmount_all) && holds;
  return holds;
}

}  // namespace cfgdb_bench
