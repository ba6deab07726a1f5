// Shared by the mount properties sheet's tests: a ClntFixture whose host has
// the client driver loaded and sleeps on the virtual clock, one file-system
// list entry held as the main dialog holds it while the sheet runs, a
// scripted folder browser, a fake adapter source, and control lookups.
#pragma once

#include <QCoreApplication>
#include <QLineEdit>
#include <QString>
#include <QTest>
#include <QTreeWidget>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "clntcfg_fixture.h"
#include "common/net/adapters.h"
#include "mntargs_env.h"
#include "mntargs_sheet.h"
#include "mountcfg/fslist.h"
#include "mountcfg/fstab.h"
#include "mountcfg/mount.h"
#include "winsim/paths.h"
#include "winsim/services.h"
#include "winsim/sleep.h"
#include "winsim/volumes.h"
#include "winsim/xrfsdev.h"

namespace mntargs_test {

// Answers the Browse button from a script.
class ScriptedBrowser : public MntFolderBrowser {
 public:
  bool browse(QWidget*, const QString& title, std::string* path, QString* refused) override {
    titles.push_back(title);
    if (answer.empty()) {
      *refused = refusal;
      return false;
    }
    *path = answer;
    return true;
  }
  std::string answer;
  QString refusal;  // said when there is no answer
  std::vector<QString> titles;
};

// Adapters as a test lists them.
class FakeAdapters : public AdapterSource {
 public:
  int adapters(std::vector<adapter_source_entry_t>* out) override {
    *out = list;
    return 0;
  }
  int64_t permanent_mac(const char*) override { return -1; }
  // An up adapter with a 6-byte address and IPv4 addresses a.b.c.d.
  void add(const std::string& name, std::vector<uint8_t> mac,
           const std::vector<std::vector<uint8_t>>& v4) {
    adapter_source_entry_t e;
    e.name = name;
    e.description = name + " card";
    e.oper_status = ADAPTER_OPER_UP;
    e.hwaddr = std::move(mac);
    for (const auto& a : v4) {
      adapter_source_addr_t addr{};
      addr.family = AF_INET;
      memcpy(addr.bytes, a.data(), 4);
      e.addrs.push_back(addr);
    }
    list.push_back(e);
  }
  std::vector<adapter_source_entry_t> list;
};

class MntFixture : public ClntFixture {
 public:
  MntFixture() {
    winsim::sleep_set_virtual(true);
    winsim::xrfs_clear_mount_log();
    load_client_driver();
    adapter_cache_reset_for_test();
    previous_source_ = adapter_source_set(&adapters);
  }
  ~MntFixture() {
    release_entry();
    adapter_source_set(previous_source_);
    adapter_cache_reset_for_test();
    winsim::sleep_set_virtual(false);
  }

  // The list entry of fsname, held (the list lock kept) until released.
  FsListEntry* hold_entry(const std::string& fsname) {
    release_entry();
    list_ = FsListCreate();
    FsStatus* st = nullptr;
    if (FsStatusQuery(fsname.c_str(), &st) != 0) return nullptr;
    if (FsListAdd(list_, &st, &entry_) != 0) {
      FsStatusFree(&st);
      return nullptr;
    }
    return entry_;
  }
  void release_entry() {
    if (list_) {
      FsListRelease(list_, &entry_, __FILE__, __LINE__);
      FsListDestroy(&list_);
    }
  }
  // A sheet over the held entry of fsname, its first page filled.
  std::unique_ptr<CMntArgsEditDlg> open_sheet(const std::string& fsname) {
    FsListEntry* e = hold_entry(fsname);
    auto sheet = std::make_unique<CMntArgsEditDlg>(e, nullptr, env(), &browser);
    QCoreApplication::processEvents();
    return sheet;
  }

  static void load_client_driver() {
    const std::string file = "C:\\WINDOWS\\system32\\drivers\\xrfs.sys";
    std::string host = winsim::host_path(file);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host) << "driver";
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = CreateServiceA(m, "xrfs", "xrfs", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                                 SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, file.c_str(),
                                 "File System", nullptr, nullptr, nullptr, nullptr);
    if (s) {
      StartServiceA(s, 0, nullptr);
      CloseServiceHandle(s);
    }
    if (m) CloseServiceHandle(m);
  }

  // Configures fsname on mntpoint and mounts it: 0 or the failing status.
  static int configure_mounted(const std::string& fsname, const std::string& mntpoint) {
    int rc = clntcfg_configure(fsname, mntpoint);
    if (rc) return rc;
    char text[512];
    return FsMountByName(fsname.c_str(), text, sizeof text);
  }

  // The stored record of fsname (null when not configured); the caller frees it.
  static MntArgs* stored(const std::string& fsname) {
    MntArgs* r = nullptr;
    FstabFindByFsname(fsname.c_str(), &r);
    return r;
  }

  ScriptedBrowser browser;
  FakeAdapters adapters;
  FsList* list_ = nullptr;
  FsListEntry* entry_ = nullptr;

 private:
  AdapterSource* previous_source_ = nullptr;
};

inline QString cname(int id) { return QStringLiteral("c%1").arg(id); }

// The volume mounted at a mount point given with its backslash ("E:\"), or
// "" when none is.
inline std::string volume_at(const std::string& root) {
  char v[272];
  return GetVolumeNameForVolumeMountPointA(root.c_str(), v, sizeof v) ? v : "";
}

template <class T>
T* control(QWidget* root, int id) {
  return root->findChild<T*>(cname(id));
}

}  // namespace mntargs_test
