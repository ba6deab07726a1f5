// Shared by the client tests of services, shares, status and mounts: a fresh
// host on the virtual clock, a scripted message-box sink, and helpers that
// configure file systems and load the client driver.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mount_fixture.h"
#include "mountcfg/fsstatus.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mntargs.h"
#include "winsim/errors.h"
#include "winsim/msgbox.h"
#include "winsim/services.h"
#include "winsim/sleep.h"
#include "winsim/volumes.h"
#include "winsim/xrfsdev.h"

namespace client_test {

class ClientTest : public mount_test::MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    winsim::sleep_set_virtual(true);
    winsim::xrfs_clear_mount_log();
  }
  void TearDown() override {
    winsim::sleep_set_virtual(false);
    MountTest::TearDown();
  }

  // Writes a configured file system to the Fstab store.
  static void configure(const char* fsname, const char* mntpoint, uint32_t nics = 0) {
    MntArgs* r = MntArgsNew();
    ASSERT_NE(r, nullptr);
    snprintf(r->fsname, sizeof r->fsname, "%s", fsname);
    snprintf(r->mntpoint, sizeof r->mntpoint, "%s", mntpoint);
    r->numnicargs = nics;
    for (uint32_t i = 0; i < nics; ++i) {
      snprintf(r->nics[i].name, sizeof r->nics[i].name, "00112233445%u", i % 10);
      r->nics[i].flags = DLAN_NIC_PRESENT | DLAN_NIC_NO_ADDRESS;
      DlanGlobalDefaults(&r->nics[i]);
    }
    uint64_t all = MNTMASK_ALL;
    ASSERT_EQ(FstabWriteMntArgs(r, &all), 0) << fsname;
    MntArgsFree(&r);
  }

  // A record written straight into the registry, as another tool or an
  // older version could have left it: the store's checks never saw it.
  static void store_raw(const std::string& fsname, const std::string& mntpoint) {
    const std::string key = std::string(FSTAB_KEY) + "\\" + fsname;
    set_sz(key, "Fsname", fsname);
    set_sz(key, "MntPoint", mntpoint);
  }

  // Installs and starts a driver service whose program file exists.
  static void load_driver(const char* service, const char* file) {
    write_file(std::string("C:\\WINDOWS\\system32\\drivers\\") + file, "driver");
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr);
    std::string path = std::string("C:\\WINDOWS\\system32\\drivers\\") + file;
    SC_HANDLE s = CreateServiceA(m, service, service, SERVICE_ALL_ACCESS,
                                 SERVICE_FILE_SYSTEM_DRIVER, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, path.c_str(), "File System", nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    CloseServiceHandle(s);
    CloseServiceHandle(m);
  }
  static void load_client_driver() { load_driver("xrfs", "xrfs.sys"); }

  winsim::ScriptedMessageBoxSink boxes_;
  winsim::ScopedMessageBoxSink scoped_{&boxes_};
};

// A volume of the host named by guid_tail, its NT device numbered by it.
inline winsim::VolumeSpec volume(const char* guid_tail, const char* label, const char* fs_type,
                          UINT drive_type) {
  winsim::VolumeSpec v;
  v.name = std::string("\\\\?\\Volume{00000000-0000-0000-0000-") + guid_tail + "}\\";
  v.nt_device = std::string("\\Device\\HarddiskVolume") + guid_tail;
  v.label = label;
  v.fs_type = fs_type;
  v.drive_type = drive_type;
  return v;
}

// got holds what want (a query by name) holds: the same record, volume and
// details.
inline void expect_same_status(const FsStatus* got, const FsStatus* want) {
  ASSERT_NE(got, nullptr);
  ASSERT_NE(want, nullptr);
  ASSERT_EQ(got->mntargs != nullptr, want->mntargs != nullptr);
  if (got->mntargs) {
    uint64_t diff = 0;
    EXPECT_EQ(MntArgsDiff(got->mntargs, want->mntargs, &diff), 0) << diff;
    EXPECT_STREQ(got->mntargs->fstab_key, want->mntargs->fstab_key);
  }
  EXPECT_STREQ(got->name, want->name);
  EXPECT_STREQ(got->device, want->device);
  EXPECT_STREQ(got->volume, want->volume);
  EXPECT_EQ(memcmp(got->mount_points, want->mount_points, sizeof got->mount_points), 0);
  EXPECT_EQ(got->drive_type, want->drive_type);
  EXPECT_EQ(got->serial, want->serial);
  EXPECT_EQ(got->max_component, want->max_component);
  EXPECT_EQ(got->fs_flags, want->fs_flags);
  EXPECT_STREQ(got->fs_type, want->fs_type);
}

}  // namespace client_test
