// What volume discovery costs per path, counted: allocations (this binary's
// operator new) per scanned path at 125 and at 1,000 labelled LUNs of two
// paths each, with both paths active (each path a volume record of its own)
// and with the second path passive (it takes the label of the first active
// path of its LUN). A path's identity is decided once and paths are grouped
// through maps, so a path costs the same at both sizes; a comparison of each
// path with every one before it, building texts, made it grow with the LUNs.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/base/settings.h"
#include "support/alloc_count.h"
#include "disks/diskscan.h"
#include "disks/drivelist.h"
#include "disks/dvhinfo.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "support/test_env.h"
#include "winsim/devmap.h"
#include "winsim/registry.h"

namespace {

void quiet(int, const char*, ...) {}

// n labelled LUNs in memory, LUN i behind PhysicalDrive(2i) on port 2 and
// PhysicalDrive(2i+1) on port 3, with a NAA identifier of its own.
void make_luns(int n) {
  winsim::devmap_clear();
  for (int i = 0; i < n; ++i) {
    winsim::LunConfig lun;
    lun.name = "lun" + std::to_string(i);
    lun.blocks = 1u << 21;
    lun.serial80 = "SN" + std::to_string(100000 + i);
    char naa[20];
    std::snprintf(naa, sizeof naa, "600A0B80%08X", i);
    lun.naa = naa;
    std::string why;
    ASSERT_EQ(winsim::devmap_add_lun(lun, &why), 0) << why;
    for (int p = 0; p < 2; ++p) {
      winsim::PathConfig path;
      path.port = 2 + p;
      path.lunno = i & 0xFF;
      path.tgt_designator = p == 0 ? "5005076801000001" : "5005076801000002";
      ASSERT_EQ(winsim::devmap_add_path("PhysicalDrive" + std::to_string(2 * i + p), lun.name,
                                        path, &why),
                0)
          << why;
    }
    dvhinfo d;
    std::memset(&d, 0, sizeof d);
    d.flags = DVH_ACTIVE;
    std::snprintf(d.devname, sizeof d.devname, "PhysicalDrive%d", 2 * i);
    std::snprintf(d.cfgname, sizeof d.cfgname, "%s", d.devname);
    label_buffers* b = label_buffers_alloc();
    ASSERT_NE(b, nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "XrfsDisk%d", i);
    int64_t limit = 0;
    ASSERT_EQ(XrOpen_Device(&d, 0, nullptr), 0);
    ASSERT_EQ(XrReadLabel(&d, b, 0, nullptr), 0);
    d.voltype = XrAnalyzeLabel(&d, b, 0);
    ASSERT_EQ(XrBuildLabel(b, &d, 16, 0, 8, name, 0, 1), 0);
    ASSERT_EQ(XrWriteLabel(&d, b, 0, &limit), 0);
    XrClose_Device(&d);
    label_buffers_free(b);
  }
}

struct Scan {
  int added;
  double allocations_per_path;
};

// One discovery over the n LUNs' 2n paths.
Scan discover(int n) {
  ns_disk_t* list = nullptr;
  alloc_count::AllocTally tally;
  const int added = XrDskVolumes(&list, nullptr);
  const double per_path = double(tally.own()) / (2 * n);
  volume_list_free(&list);
  return {added, per_path};
}

TEST(ScanCosts, AllocationsPerScannedPathDoNotGrowWithTheLuns) {
  if (!alloc_count::kAllocationsCounted) GTEST_SKIP() << "allocations are not counted here";
  lib_settings.program_name = "xrlabel";
  const auto saved_syslog = lib_hooks.syslog_hook;
  lib_hooks.syslog_hook = quiet;
  // The filter driver's key, so that discovery registers every labelled path.
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, FILTER_DRIVES_PARENT, 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string paths_file = xrfs_test::base_dir() + "/xrpaths-passive";

  double at_125[2] = {0, 0};
  for (int n : {125, 1000}) {
    SCOPED_TRACE(std::to_string(n) + " LUNs");
    make_luns(n);
    if (HasFatalFailure()) break;
    {
      std::ofstream f(paths_file);
      for (int i = 0; i < n; ++i)
        f << "device=PhysicalDrive" << 2 * i << "\ndevice=PhysicalDrive" << 2 * i + 1
          << " usage=passive\n";
    }
    struct Config {
      const char* what;
      const char* xrpaths;
    } configs[] = {{"both paths active", "none"}, {"second path passive", paths_file.c_str()}};
    for (int k = 0; k < 2; ++k) {
      const Config& c = configs[k];
      SCOPED_TRACE(c.what);
      setenv("XRPATHS", c.xrpaths, 1);
      const Scan s = discover(n);
      std::printf("%d LUNs, %s: %.1f allocations per scanned path\n", n, c.what,
                  s.allocations_per_path);
      EXPECT_EQ(s.added, 2 * n);
      // 134-153 at both sizes (most of them made by the device stand-in);
      // comparing each path with those before it took 520-600 at 125 LUNs
      // and 3,150-3,890 at 1,000.
      EXPECT_LE(s.allocations_per_path, 160.0);
      // 3.5 % more at 1,000 LUNs: more device names are too long to be
      // held without an allocation ("PhysicalDrive100" on).
      if (n == 125)
        at_125[k] = s.allocations_per_path;
      else
        EXPECT_LE(s.allocations_per_path, at_125[k] * 1.1) << "a path costs more among more LUNs";
    }
  }
  unsetenv("XRPATHS");
  winsim::devmap_clear();
  lib_hooks.syslog_hook = saved_syslog;
}

}  // namespace
