// The other program of the client configuration program's window tests: it
// changes a mount record, the name-server list, a global option or a volume
// of the host the test uses (XRFS_HOST_DIR, XRFSROOT) while a window of the
// test has read them, as another administrator's program or tool would,
// through the mount library.
//
//   clntcfg_other remap FS MNTPOINT   FS's record moves to MNTPOINT (its old
//                                     key goes, the new one is written)
//   clntcfg_other unconfigure FS      FS's record is deleted
//   clntcfg_other configure FS MNTPOINT
//   clntcfg_other mount FS | unmount FS
//   clntcfg_other addns TEXT          a line TEXT is added to fsnameservers
//   clntcfg_other setopt NAME NUMBER  the global option NAME (a DWORD under
//                                     the product key) is set to NUMBER
//
// Exit status 0 on success, else 1 with the reason on standard error.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/startup/root.h"
#include "mountcfg/cfgdb.h"
#include "mountcfg/fileutil.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mount.h"
#include "mountcfg/regval.h"
#include "winsim/sleep.h"

namespace {

// The record key a drive mount point gets, else the name.
void name_key(MntArgs* r) {
  if (MntPointIsDriveLetter(r->mntpoint))
    snprintf(r->fstab_key, sizeof r->fstab_key, "%c:",
             std::toupper(static_cast<unsigned char>(r->mntpoint[0])));
  else
    snprintf(r->fstab_key, sizeof r->fstab_key, "%.31s", r->fsname);
}

int write_record(MntArgs* r) {
  uint64_t all = MNTMASK_ALL;
  return FstabWriteMntArgs(r, &all);
}

int run(const std::string& op, const char* a, const char* b) {
  if (op == "configure" && a && b) {
    MntArgs* r = MntArgsNew();
    snprintf(r->fsname, sizeof r->fsname, "%s", a);
    snprintf(r->fsdispname, sizeof r->fsdispname, "%s", a);
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", b);
    name_key(r);
    int rc = write_record(r);
    MntArgsFree(&r);
    return rc;
  }
  if ((op == "remap" && a && b) || (op == "unconfigure" && a)) {
    MntArgs* r = nullptr;
    int rc = FstabFindByFsname(a, &r);
    if (rc == 0) rc = FstabDeleteMntArgs(r);
    if (rc == 0 && op == "remap") {
      snprintf(r->mntpoint, sizeof r->mntpoint, "%s", b);
      name_key(r);
      rc = write_record(r);
    }
    MntArgsFree(&r);
    return rc;
  }
  if (op == "mount" && a) {
    char text[512] = "";
    int rc = FsMountByName(a, text, sizeof text);
    if (rc != 0) fprintf(stderr, "%s\n", text);
    return rc;
  }
  if (op == "unmount" && a) return FsUnmount(a);
  if (op == "addns" && a) {
    std::string path = std::string(get_install_root()) + "\\config\\fsnameservers";
    char text[256] = "";
    CfgDb* db = nullptr;
    int rc = CfgDbOpen(path.c_str(), FILE_OPEN_WRITE | FILE_OPEN_CREATE, CFG_MODE_FIELDS, &db, text,
                       sizeof text);
    std::string line = a;
    char* fields[2] = {line.data(), nullptr};
    if (rc == 0) rc = CfgDbInsertLine(db, 999999, nullptr, fields, nullptr, text, sizeof text);
    int closed = CfgDbClose(&db, rc == 0 ? 1 : 0, text, sizeof text);
    if (rc == 0) rc = closed;
    if (rc != 0) fprintf(stderr, "%s\n", text);
    return rc;
  }
  if (op == "setopt" && a && b)
    return RegWriteDword(REGROOT_HKLM, XRFS_PRODUCT_KEY, a, DWORD(strtoul(b, nullptr, 10)));
  fprintf(stderr,
          "usage: clntcfg_other remap|unconfigure|configure|mount|unmount|addns|setopt ...\n");
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return run("", nullptr, nullptr) == 0 ? 0 : 1;
  // An unmount waits for the volume to go on the host's virtual clock.
  winsim::sleep_set_virtual(true);
  int rc = run(argv[1], argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr);
  if (rc != 0) fprintf(stderr, "%s: status %d\n", argv[1], rc);
  return rc == 0 ? 0 : 1;
}
