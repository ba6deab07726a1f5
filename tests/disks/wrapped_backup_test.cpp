// A label changed or removed through a path that wraps block numbers at 32
// bits, on a LUN of 2^33 blocks whose EFI label (written from a host that
// reaches the whole LUN) has its backup GPT at the LUN's last block: the
// write either leaves no backup of the old label where partition tools find
// it, or does not say it succeeded.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "disks/dvhinfo.h"
#include "disks/label.h"
#include "disks/labelbuild.h"
#include "support/simdisk_farm.h"
#include "winsim/devmap.h"

namespace {

constexpr uint64_t kBlocks = 1ull << 33;

struct WrapCase {
  const char* what;
  int voltype;   // 0: removal
  int64_t size;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.what; }

class WrappedPath : public ::testing::TestWithParam<WrapCase> {};

dvhinfo opened() {
  dvhinfo d;
  std::memset(&d, 0, sizeof d);
  d.flags = DVH_ACTIVE;
  std::strcpy(d.devname, "PhysicalDrive0");
  std::strcpy(d.cfgname, "PhysicalDrive0");
  EXPECT_EQ(XrOpen_Device(&d, 0, nullptr), 0);
  return d;
}

TEST_P(WrappedPath, OldBackupIsNotLeftBehindASuccess) {
  const WrapCase& c = GetParam();
  simdisk::Farm farm("/tmp");
  auto& lun = farm.add_lun({.blocks = kBlocks, .bs = 512, .serial80 = "SNWRAP", .wrap_bits = 32});
  farm.add_path("PhysicalDrive0", lun, {.port = 2});
  farm.install();

  // The old EFI label, as a host without the wrap wrote it: primary at
  // block 0, backup at the LUN's end.
  {
    dvhinfo d = opened();
    label_buffers* b = label_buffers_alloc();
    ASSERT_EQ(XrReadLabel(&d, b, 0, nullptr), 0);
    d.voltype = XrAnalyzeLabel(&d, b, 0);
    ASSERT_EQ(XrBuildLabel(b, &d, 16, 0, XRLABEL_XRFS_EFI, "old", 0, 1), 0);
    ASSERT_GT(b->secondary_len, 0);
    ASSERT_EQ(winsim::devmap_lun_write(lun.cfg.name, 0, b->primary, 0x100000), 0);
    ASSERT_EQ(winsim::devmap_lun_write(lun.cfg.name, static_cast<uint64_t>(b->secondary_offset),
                                       b->secondary, static_cast<size_t>(b->secondary_len)),
              0);
    XrClose_Device(&d);
    label_buffers_free(b);
  }
  uint8_t last[512];
  ASSERT_EQ(winsim::devmap_lun_read(lun.cfg.name, (kBlocks - 1) * 512, last, sizeof last), 0);
  ASSERT_EQ(std::memcmp(last, "EFI PART", 8), 0);

  // The change, through the wrapping path.
  dvhinfo d = opened();
  label_buffers* b = label_buffers_alloc();
  ASSERT_EQ(XrReadLabel(&d, b, 0, nullptr), 0);
  d.voltype = XrAnalyzeLabel(&d, b, 0);
  ASSERT_EQ(d.voltype, XRLABEL_XRFS_EFI);
  int rc;
  if (c.voltype == 0) {
    ASSERT_EQ(XrBuildNullLabel(b, &d), 0);
    rc = XrWriteLabel(&d, b, 0, nullptr);
  } else {
    ASSERT_EQ(XrBuildLabel(b, &d, 16, 0, c.voltype, "new", c.size, 1), 0);
    int64_t limit = 0;
    rc = XrWriteLabel(&d, b, 0, &limit);
  }
  XrClose_Device(&d);
  label_buffers_free(b);

  ASSERT_EQ(winsim::devmap_lun_read(lun.cfg.name, (kBlocks - 1) * 512, last, sizeof last), 0);
  const bool old_backup_left = std::memcmp(last, "EFI PART", 8) == 0;
  EXPECT_FALSE(rc == 0 && old_backup_left)
      << c.what << ": reported done, and the old label's backup GPT header is still at the LUN's "
                   "last block";
}

INSTANTIATE_TEST_SUITE_P(
    LabelChanges, WrappedPath,
    ::testing::Values(WrapCase{"removal", 0, 0},
                      WrapCase{"volume-header label of the default size", XRLABEL_XRFS, 0},
                      WrapCase{"short EFI label", XRLABEL_XRFS_EFI, -206}),
    [](const ::testing::TestParamInfo<WrapCase>& i) {
      return std::string(i.param.voltype == 0   ? "Removal"
                         : i.param.voltype == 7 ? "VolumeHeader"
                                                : "ShortEfi");
    });

}  // namespace
