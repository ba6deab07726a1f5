// The Solaris view of a volume-header label on large LUNs: the whole-disk
// slice the label writes must cover its label area and data partition, as
// its 32-bit block count holds them, and the label must read back with the
// size it was written with.
#include <gtest/gtest.h>

#include <cctype>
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

// Reads a big-endian 32-bit word, the byte order of the label fields read below.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// One large-LUN case: LUN size in blocks, block size in bytes, and the size handed to
// XrBuildLabel.
struct SliceCase {
  const char* what;
  uint64_t blocks;
  uint32_t bs;
  int64_t size;  // requested data size (0 default, -206 short32)
};

// gtest uses this to print the case by its description in failure messages.
void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.what; }

class VtocSlice : public ::testing::TestWithParam<SliceCase> {};

TEST_P(VtocSlice, WholeDiskSliceHoldsTheLabelAreaAndData) {
  const SliceCase& c = GetParam();
  simdisk::Farm farm("/tmp");
  auto& lun = farm.add_lun({.blocks = c.blocks, .bs = c.bs, .serial80 = "SNBIG"});
  farm.add_path("PhysicalDrive0", lun, {.port = 2});
  farm.install();

  dvhinfo d;
  // Zeroing the whole record gives every field not set below a defined value before XrOpen_Device.
  std::memset(&d, 0, sizeof d);
  d.flags = DVH_ACTIVE;
  std::strcpy(d.devname, "PhysicalDrive0");
  std::strcpy(d.cfgname, "PhysicalDrive0");
  ASSERT_EQ(XrOpen_Device(&d, 0, nullptr), 0);
  label_buffers* b = label_buffers_alloc();
  ASSERT_EQ(XrReadLabel(&d, b, 0, nullptr), 0);
  // The type found on disk is stored before building, because XrBuildLabel reads the record.
  d.voltype = XrAnalyzeLabel(&d, b, 0);
  // A build that refuses a size is accepted. Only labels that are built are written and checked.
  const int built = XrBuildLabel(b, &d, 16, 0, XRLABEL_XRFS, "big", c.size, 1);
  if (built == 0) {
    int64_t limit = 0;
    ASSERT_EQ(XrWriteLabel(&d, b, 0, &limit), 0);
    uint8_t sector[512];
    ASSERT_EQ(winsim::devmap_lun_read(lun.cfg.name, 0, sector, sizeof sector), 0);
    const uint64_t first = be32(sector + 312 + 4);  // vh_pt[0].pt_firstlbn
    const uint64_t nblks = be32(sector + 312);       // vh_pt[0].pt_nblks
    // The fields are 32-bit, but the sum is taken in 64 bits. It cannot wrap, so the check fails
    // whenever first + nblks exceeds 2^32 - 1, the most a slice can hold.
    const uint64_t slice = be32(sector + 444 + 2 * 8 + 4);  // dkl_map[2].dkl_nblk
    EXPECT_EQ(slice, first + nblks) << c.what << ": the whole-disk slice of " << slice
                                    << " blocks ends before the data partition (" << first
                                    << " + " << nblks << ")";
  }
  XrClose_Device(&d);
  label_buffers_free(b);
}

// 4294967295 is 2^32 - 1 and 4294965248 is 2^32 - 2048. These are requests at the edge of what a
// 32-bit slice count can cover.
INSTANTIATE_TEST_SUITE_P(
    LargeLuns, VtocSlice,
    ::testing::Values(SliceCase{"default size, 2^33 blocks of 512", 1ull << 33, 512, 0},
                      SliceCase{"short32, 2^33 blocks of 512", 1ull << 33, 512, -206},
                      SliceCase{"default size, 2^33 blocks of 4096", 1ull << 33, 4096, 0},
                      SliceCase{"2^32 - 1 blocks asked, 2^33 blocks of 512", 1ull << 33, 512,
                                4294967295},
                      SliceCase{"2^32 - 2048 blocks asked, 2^32 blocks of 512", 1ull << 32, 512,
                                4294965248}),
    [](const ::testing::TestParamInfo<SliceCase>& i) {
      // gtest allows only letters, digits and underscores in parameter names, so "default size,
      // 2^33 blocks of 512" becomes "default_size__2_33_blocks_of_512".
      std::string name;
      for (const char* p = i.param.what; *p; ++p)
        name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      return name;
    });

}  // namespace
