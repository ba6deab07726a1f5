// Helpers of the label and discovery tests: the disk farm plus LUNs of
// one's own (image files or memory stores), labelling as the labeler does,
// reading a LUN's bytes directly, and running the host's partition tools.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "disk_farm.h"
#include "disks/diskscan.h"
#include "disks/drivelist.h"
#include "disks/gptlabel.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "winsim/devmap.h"
#include "winsim/registry.h"

namespace disk_test {

// A label_buffers record freed at scope end.
struct Buffers {
  Buffers() : b(label_buffers_alloc()) {}
  ~Buffers() { label_buffers_free(b); }
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  label_buffers* operator->() { return b; }
  label_buffers* b;
};

// Output and exit status of a command line run through the shell (test
// tools only; the command is built by the test itself).
struct ToolRun {
  int status = -1;
  std::string out;
};
inline ToolRun run_tool(const std::string& cmd) {
  ToolRun r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}
inline bool have_tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

class LabelFarm : public DiskFarm {
 protected:
  void SetUp() override {
    DiskFarm::SetUp();
    efi_guid_reset_for_tests();
    setenv("XRPATHS", "none", 1);
    lib_settings.no_multiple_paths = 0;
    // The filter driver's service key; the drive list lives below it.
    winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\xrfsfilter");
    HKEY k;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &k, nullptr) == ERROR_SUCCESS)
      RegCloseKey(k);
  }
  void TearDown() override {
    for (auto& r : recs) XrClose_Device(r.get());
    volume_list_free(&volumes);
    unsetenv("XRPATHS");
    lib_settings.no_multiple_paths = 0;
    DiskFarm::TearDown();
  }

  // An opened record of the fixture's lifetime.
  dvhinfo* open_path(const char* name, int verbosity = 0) {
    recs.push_back(std::make_unique<dvhinfo>(record(name)));
    dvhinfo* d = recs.back().get();
    EXPECT_EQ(XrOpen_Device(d, verbosity, nullptr), 0) << name;
    return d;
  }

  // Reads and analyses as the labeler lists a device. Returns the type.
  int read_and_analyze(dvhinfo* d, label_buffers* b, int verbosity = 0) {
    if (XrReadLabel(d, b, verbosity, nullptr) != 0) return -1;
    d->voltype = XrAnalyzeLabel(d, b, verbosity);
    return d->voltype;
  }

  // Labels a device as the labeler does: read, analyse, build, write.
  int label(dvhinfo* d, int type, const char* name, int64_t size = 0, int64_t* limit = nullptr,
            int geometry_variant = 1) {
    Buffers b;
    if (read_and_analyze(d, b.b) < 0) return -10;
    if (XrBuildLabel(b.b, d, 16, 0, type, name, size, geometry_variant) != 0) return -20;
    int64_t local = 0;
    return XrWriteLabel(d, b.b, 0, limit ? limit : &local);
  }

  // Bytes of a LUN of the farm, read directly from its store.
  std::vector<uint8_t> lun_bytes(const std::string& lun, uint64_t off, size_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(winsim::devmap_lun_read(lun, off, v.data(), n), 0);
    return v;
  }

  std::vector<winsim::IoLogEntry> writes() {
    std::vector<winsim::IoLogEntry> w;
    for (auto& e : farm.io_log())
      if (e.op == winsim::DevOp::Write) w.push_back(e);
    return w;
  }

  std::vector<std::unique_ptr<dvhinfo>> recs;
  ns_disk_t* volumes = nullptr;
};

}  // namespace disk_test
