// Device geometry and the label pseudo-geometry: the derivation's exact
// numbers, its repairs and limits, and the device questions behind it.
#include "disks/geometry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "identity_fixture.h"
#include "winsim/devmap.h"

using disk_test::IdentityFarm;
using disk_test::record;
using winsim::DevOp;
using winsim::Fault;

namespace {

// Runs the callable with standard output captured and returns what it printed.
std::string captured(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// One derivation case: the input geometry, and the mode passed on (1 for the new limits, 2 for the
// old, by the case names). It also holds the expected return and, on success, the expected
// cylinders, usable capacity, heads and sectors.
struct PseudoCase {
  const char* what;
  geometry in;  // capacity, cylinders, heads, sectors, bps
  int mode;
  int rc;
  int64_t ncyl, capacity;
  int heads, sectors;
};

// Worked numbers: the plain LUN keeps 255 × 63 and gives up two of its 130 cylinders, so 128 × 255
// × 63 = 2056320. Another 2048 blocks are held back, leaving 2054272; with 4096-byte sectors only
// 256 are held back. In the 30% case, 130 × 100 × 76 = 988000 fits within 1000000. For 2 TiB,
// 65533 × 1040 × 63 − 2048 = 4293720112, and 32765 × 2080 × 63 − 2048 = 4293523552.
TEST(PseudoGeometry, ExactNumbers) {
  const PseudoCase cases[] = {
      {"plain 1 GiB LUN", {2097152, 130, 255, 63, 512, 0}, 1, 0, 128, 2054272, 255, 63},
      {"4096-byte sectors reserve 256 blocks", {2097152, 130, 255, 63, 4096, 0}, 1, 0, 128,
       2056064, 255, 63},
      {"sectors per track 0 recomputed", {2097152, 130, 255, 0, 512, 0}, 1, 0, 128, 2054272, 255,
       63},
      {"20% over is kept, cylinders trimmed", {1000000, 120, 100, 100, 512, 0}, 1, 0, 98, 977952,
       100, 100},
      {"30% over is recomputed first", {1000000, 130, 100, 100, 512, 0}, 1, 0, 128, 970752, 100,
       76},
      {"2 TiB, new limits", {4294967296, 267349, 255, 63, 512, 0}, 1, 0, 65533, 4293720112, 1040,
       63},
      {"2 TiB, old limits", {4294967296, 267349, 255, 63, 512, 0}, 2, 0, 32765, 4293523552, 2080,
       63},
      {"two cylinders filled up", {1000000, 2, 255, 63, 512, 0}, 1, 0, 243, 989392, 255, 16},
      {"no heads", {1000000, 100, 0, 63, 512, 0}, 1, -1, 0, 0, 0, 0},
      {"no bytes per sector", {1000000, 100, 16, 63, 0, 0}, 1, -1, 0, 0, 0, 0},
      {"too small for three cylinders", {64, 2, 2, 16, 512, 0}, 1, -1, 0, 0, 0, 0},
      {"trimmed below three cylinders", {100, 50, 10, 10, 512, 0}, 1, -1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    geometry g = c.in;
    // Standard error is captured and dropped so the derivation's warnings stay out of the test
    // output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_pseudo_geometry(&g, 0, c.mode), c.rc);
    testing::internal::GetCapturedStderr();
    if (c.rc != 0) {
      // A refused derivation must leave the whole struct byte for byte as given, not half
      // adjusted.
      EXPECT_EQ(std::memcmp(&g, &c.in, sizeof g), 0);  // untouched
      continue;
    }
    EXPECT_EQ(g.cylinders, c.ncyl);
    EXPECT_EQ(g.heads, c.heads);
    EXPECT_EQ(g.sectors, c.sectors);
    EXPECT_EQ(g.capacity, c.capacity);
    // The geometry described never claims more blocks than the device has.
    EXPECT_LE(g.cylinders * g.heads * g.sectors, c.in.capacity);
  }
}

// Dimensions from a device-path file or a system answer may be anything:
// no overflow, no division by zero, and a result within the limits.
TEST(PseudoGeometry, WildDimensionsStayWithinTheLimits) {
  // Sizes whose products overflow 64 bits, a negative cylinder count, negative sectors, a negative
  // capacity, and zero cylinders with zero sectors.
  const geometry wild[] = {
      {int64_t{1} << 40, int64_t{1} << 31, 1 << 30, 1 << 30, 512, 0},
      {INT64_MAX, INT64_MAX, INT32_MAX, INT32_MAX, 512, 0},
      {INT64_MAX, 3, 1, 1, 4096, 0},
      {1 << 20, -5, 255, 63, 512, 0},
      {1 << 20, 100, 255, -63, 512, 0},
      {-1, 100, 255, 63, 512, 0},
      {1 << 20, 0, 1, 0, 512, 0},
  };
  for (const geometry& in : wild) {
    geometry g = in;
    testing::internal::CaptureStderr();
    const int rc = make_pseudo_geometry(&g, 0, 1);
    testing::internal::GetCapturedStderr();
    SCOPED_TRACE(std::to_string(in.capacity) + " " + std::to_string(in.cylinders));
    if (rc != 0) {
      // Every refusal is -1 with the input untouched, the same rule as in the exact cases.
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(std::memcmp(&g, &in, sizeof g), 0);
      continue;
    }
    EXPECT_LE(g.cylinders, GEOM_LIMIT_NEW);
    EXPECT_LE(g.heads, GEOM_LIMIT_NEW);
    EXPECT_LE(g.sectors, GEOM_LIMIT_NEW);
    // Stronger than the exact cases' check: the two reserved cylinders must also fit inside the
    // capacity.
    EXPECT_LE((g.cylinders + 2) * g.heads * g.sectors, in.capacity);
  }
}

TEST(PseudoGeometry, AdjustmentAndLossLines) {
  // Sectors per track of 0 is repaired to 63, and with a second argument of 2 the repair is
  // printed on standard output.
  geometry g = {2097152, 130, 255, 0, 512, 0};
  EXPECT_EQ(captured([&] { make_pseudo_geometry(&g, 2, 1); }),
            "Mode sense page(3) reports nsect value as 0, adjusting it to 63\n");
  geometry big = {4294967296, 267349, 255, 63, 512, 0};
  testing::internal::CaptureStderr();
  std::string out = captured([&] { make_pseudo_geometry(&big, 3, 1); });
  // Here only the cylinders, 267349, exceed 65535, so nothing is written to standard error.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // only one dimension over the limit
  // 65535 × 1040 × 63 = 4293853200, which is 1114096 short of 2^32. With the two reserved
  // cylinders and the 2048 held-back blocks, the loss grows to 1247184.
  EXPECT_NE(out.find("After adjusting geometry you lost 1114096 of 4294967296 blocks.\n"),
            std::string::npos);
  EXPECT_NE(out.find("After adjusting geometry (new) and reserving cylinders, you lost 1247184 "
                     "blocks.\n"),
            std::string::npos);
  // Both the 100000 cylinders and the 70000 heads exceed the limit; this is the case that warns on
  // standard error.
  geometry two_over = {int64_t{1} << 40, 100000, 70000, 157, 512, 0};
  testing::internal::CaptureStderr();
  make_pseudo_geometry(&two_over, 0, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "This disk is too big to label.  You will lose some blocks.\n");
}

TEST(PseudoGeometry, FillMinCylinders) {
  int cyl = 2, heads = 255, sectors = 63;
  // 1000000 blocks at 255 × 63 make only two cylinders, while at 255 × 16 they make 245.
  EXPECT_EQ(fill_min_cylinders(1000000, &cyl, &heads, &sectors), 0);
  EXPECT_EQ(cyl, 245);
  EXPECT_EQ(heads, 255);
  EXPECT_EQ(sectors, 16);
  cyl = 2, heads = 2, sectors = 16;
  // 64 blocks cannot reach enough cylinders, so the call fails with 1 and leaves the cylinders at
  // 2.
  EXPECT_EQ(fill_min_cylinders(64, &cyl, &heads, &sectors), 1);
  EXPECT_EQ(cyl, 2);
  cyl = 1, heads = 64, sectors = 32;
  EXPECT_EQ(fill_min_cylinders(100000, &cyl, &heads, &sectors), 0);
  EXPECT_EQ(sectors, 16);  // 97 cylinders: not yet enough
  EXPECT_EQ(heads, 32);    // 100000 / (32 x 16) = 195 cylinders
  EXPECT_EQ(cyl, 195);
  cyl = 0, heads = 0, sectors = 63;
  // Zero heads with zero cylinders also fail with 1.
  EXPECT_EQ(fill_min_cylinders(100000, &cyl, &heads, &sectors), 1);
}

TEST(PseudoGeometry, BoxSquare) {
  // Factors of two move from the largest to the smallest dimension.
  // The count stops at the first shift that fits: 2^17 >> 2.
  int a = 131072, b = 255, c = 63;
  // The returned product stays 131072 × 255 × 63, because moving a factor of four from the first
  // dimension to the last changes no block count.
  EXPECT_EQ(box_square(int64_t{131072} * 255 * 63, &a, 65535, &b, 65535, &c, 65535),
            int64_t{131072} * 255 * 63);
  EXPECT_EQ(a, 32768);
  EXPECT_EQ(b, 255);
  EXPECT_EQ(c, 252);
  // An odd largest dimension cannot shift: the box is cut to the limit.
  a = 267349, b = 255, c = 63;
  // 1040 is 267349 × 255 / 65535 rounded down. The returned box of 4293853200 blocks is the figure
  // the loss line above reports as kept.
  EXPECT_EQ(box_square(4294967296, &a, 65535, &b, 65535, &c, 65535), int64_t{65535} * 1040 * 63);
  EXPECT_EQ(a, 65535);
  EXPECT_EQ(b, 1040);
  EXPECT_EQ(c, 63);
}

// Runs on the identity farm's fixture, so each test starts with the RAID table, inquiry filter and
// listing state reset.
class Geometry : public IdentityFarm {};

TEST_F(Geometry, FromTheDevice) {
  farm.install();
  // The open ends on the same numbers as the 4096-byte exact case: 2^21 blocks, 128 cylinders and
  // 256 blocks held back.
  dvhinfo d = record("PhysicalDrive6");  // LUN 3, 4096-byte sectors
  ASSERT_EQ(open(&d), 0);
  EXPECT_EQ(d.raw_capacity, int64_t{1} << 21);
  EXPECT_EQ(d.geom.bps, 4096);
  EXPECT_EQ(d.geom.cap_bps, 4096);
  EXPECT_EQ(d.geom.cylinders, 128);
  EXPECT_EQ(d.geom.heads, 255);
  EXPECT_EQ(d.geom.sectors, 63);
  EXPECT_EQ(d.geom.capacity, 2056064);
  EXPECT_EQ(d.geom_orig.capacity, 2056064);  // within the old limits too
}

TEST_F(Geometry, GivenCapacityAndGeometryAskTheDeviceNothing) {
  farm.install();
  dvhinfo d = record("PhysicalDrive0");
  // With both flags set, the geometry given here is derived as it stands and gives the numbers of
  // the 20% over exact case.
  d.flags |= DVH_CAPACITY_GIVEN | DVH_GEOMETRY_GIVEN;
  d.geom = {1000000, 120, 100, 100, 512, 0};
  ASSERT_EQ(open(&d), 0);
  for (auto& e : farm.io_log()) {
    EXPECT_NE(e.op, DevOp::Geometry);
    if (e.op == DevOp::Scsi) {
      EXPECT_EQ(e.length, 0x12u) << "only INQUIRY is sent";
    }
  }
  EXPECT_EQ(d.geom.cylinders, 98);
  EXPECT_EQ(d.geom.capacity, 977952);
  // Nothing was read from the device, so the raw capacity stays 0.
  EXPECT_EQ(d.raw_capacity, 0);
}

TEST_F(Geometry, CapacityBlockLengthOverridesPage3) {
  // A 24-byte mode page 3: page code 3, then page length 0x16 for the 22 bytes after the header.
  // Sectors per track sit in bytes 10–11 and bytes per sector in bytes 12–13, big-endian. It
  // claims 512 while the LUN's blocks are 4096.
  std::vector<uint8_t> p3(24, 0);
  p3[0] = 0x03;
  p3[1] = 0x16;
  p3[11] = 63;
  p3[12] = 0x02;  // 512 bytes per sector
  auto& l = farm.add_lun({.name = "x4k", .blocks = 1 << 20, .bs = 4096, .mode = {{0x03, p3}}});
  farm.add_path("PhysicalDrive20", l, {.port = 1});
  farm.install();
  dvhinfo d = record("PhysicalDrive20");
  std::string out = captured([&] { ASSERT_EQ(open(&d, 1), 0); });
  // rfind from position 0 matches only at the start, so the override line must open the output.
  EXPECT_EQ(out.rfind("\nxyratex_bps_handling: overriding page3 bps (512) with capacity bps (4096)\n",
                     0),
            0u);
  EXPECT_EQ(d.geom.bps, 4096);
}

TEST_F(Geometry, SystemGeometryWhenReadCapacityFails) {
  farm.install();
  // 0x25 and 0x9E are the 10- and 16-byte read-capacity commands. Failing both on every try leaves
  // the system geometry as the only source of the size.
  for (int opcode : {0x25, 0x9E}) {
    Fault f = simdisk::fault(DevOp::Scsi, Fault::Check, -1);
    f.scsi_opcode = opcode;
    f.error = 5;
    farm.fault("PhysicalDrive0", f);
  }
  dvhinfo d = record("PhysicalDrive0");
  ASSERT_EQ(open(&d), 0);
  // 130 x 255 x 63 blocks by the system's geometry: a count, not a last address.
  EXPECT_EQ(d.raw_capacity, 130 * 255 * 63);
  // cap_bps of 0 records that no capacity answer gave a block length, and bps is 512.
  EXPECT_EQ(d.geom.cap_bps, 0);
  EXPECT_EQ(d.geom.bps, 512);
  EXPECT_EQ(d.geom.cylinders, 128);
  // 130 × 255 × 63 = 2088450 blocks; the derivation keeps 128 cylinders and holds back 2048, as in
  // the plain exact case.
  EXPECT_EQ(d.geom.capacity, 128 * 255 * 63 - 2048);

  // With the system's geometry refused too, the code comes back and the
  // open goes on without a geometry.
  Fault g = simdisk::fault(DevOp::Geometry, Fault::Fail, -1);
  g.error = 1117;
  farm.fault("PhysicalDrive0", g);
  dvhinfo e = record("PhysicalDrive0");
  // At verbosity 2 the refusal is printed, yet the open still returns 0.
  std::string out = captured([&] { ASSERT_EQ(open(&e, 2), 0); });
  EXPECT_NE(out.find("DeviceIoControl failed, error 1117\n"
                     "PhysicalDrive0: Cannot get drive geometry\n"),
            std::string::npos);
  // Asked directly, get_disk_geometry returns the system's code 1117 and reports it at verbosity
  // 3.
  EXPECT_EQ(captured([&] {
              EXPECT_EQ(get_disk_geometry(e.handle, "PhysicalDrive0", &e, 3), 1117);
            }).find("get_disk_geometry: PhysicalDrive0 status 1117\n") != std::string::npos,
            true);
}

TEST_F(Geometry, SectorsOver4096AreAnInvalidGeometry) {
  // With 8192-byte sectors the system reports 65 cylinders for 2^20 blocks, which is 2^20 / (255 ×
  // 63) rounded down. The path is marked unusable for its sector size rather than refused at open.
  auto& l = farm.add_lun({.name = "s8k", .blocks = 1 << 20, .bs = 8192});
  farm.add_path("PhysicalDrive20", l, {.port = 1});
  farm.install();
  dvhinfo d = record("PhysicalDrive20");
  std::string out = captured([&] { ASSERT_EQ(open(&d, 2), 0); });
  EXPECT_NE(out.find("get_disk_geometry: PhysicalDrive20: invalid geometry: spt=63 tpc=255 "
                     "cylinders=65 bps=8192 capacity=1048576\n"),
            std::string::npos);
  EXPECT_EQ(d.unusable, UNUSABLE_SECTOR_SIZE);
}

}  // namespace
