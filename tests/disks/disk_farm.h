// Fixture of the disk-library tests: four LUNs with two paths each (LUN 3
// with 4096-byte sectors), the disk library's process-wide state reset, and
// the syslog lines of the library captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/settings.h"
#include "disks/dvhinfo.h"
#include "support/simdisk_farm.h"
#include "support/test_env.h"

namespace disk_test {

inline std::vector<std::string>& syslog_lines() {
  static std::vector<std::string> lines;
  return lines;
}

inline void capture_syslog(int level, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  syslog_lines().push_back(std::to_string(level) + " " + text);
}

// A zeroed record for a device, as the scan makes it.
inline dvhinfo record(const char* devname) {
  dvhinfo d;
  std::memset(&d, 0, sizeof d);
  d.flags = DVH_ACTIVE;
  std::snprintf(d.devname, sizeof d.devname, "%s", devname);
  std::snprintf(d.cfgname, sizeof d.cfgname, "%s", devname);
  return d;
}

// A buffer aligned for unbuffered transfers.
struct Aligned {
  explicit Aligned(size_t n)
      : p(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) / 4096 * 4096))) {
    std::memset(p, 0, n);
  }
  ~Aligned() { std::free(p); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  uint8_t* p;
};

class DiskFarm : public ::testing::Test {
 protected:
  DiskFarm() : farm(xrfs_test::base_dir()) {}

  void SetUp() override {
    disk_lib_reset_for_tests();
    lib_settings.program_name = "xrlabel";
    saved_syslog = lib_hooks.syslog_hook;
    lib_hooks.syslog_hook = capture_syslog;
    syslog_lines().clear();
    for (int i = 0; i < 4; ++i) {
      char serial[16], naa[20], name[32];
      std::snprintf(serial, sizeof serial, "SN%04d", i);
      std::snprintf(naa, sizeof naa, "600A0B800012%04X", i);
      auto& L = farm.add_lun({.blocks = 1u << 21, .bs = i == 3 ? 4096u : 512u, .serial80 = serial,
                              .naa = naa});
      std::snprintf(name, sizeof name, "PhysicalDrive%d", 2 * i);
      farm.add_path(name, L, {.port = 2, .lunno = i, .tgt_designator = "5005076801000001"});
      std::snprintf(name, sizeof name, "PhysicalDrive%d", 2 * i + 1);
      farm.add_path(name, L, {.port = 3, .lunno = i, .tgt_designator = "5005076801000002"});
    }
    farm.add_nondisk("Harddisk9");
  }

  void TearDown() override {
    for (HANDLE h : opened) CloseHandle(h);  // a handle a test closed already is refused
    disk_lib_reset_for_tests();
    lib_hooks.syslog_hook = saved_syslog;
  }

  // Opens a record and remembers to close its handle.
  int open(dvhinfo* d, int verbosity = 0, char* errtext = nullptr) {
    int rc = XrOpen_Device(d, verbosity, errtext);
    if (d->handle && d->handle != INVALID_HANDLE_VALUE) opened.push_back(d->handle);
    return rc;
  }

  simdisk::Farm farm;
  std::vector<HANDLE> opened;
  syslog_hook_fn saved_syslog = nullptr;
};

}  // namespace disk_test
