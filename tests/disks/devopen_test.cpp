// Opening disk paths: address, identity, geometry, controller indexes,
// failures, and the record's flag and reason rules.
#include <gtest/gtest.h>

#include <memory>

#include "disk_farm.h"
#include "disks/ovlp.h"
#include "winsim/devmap.h"
#include "winsim/status.h"

using disk_test::DiskFarm;
using disk_test::record;
using winsim::DevOp;

namespace {

// PhysicalDrive i is a path to LUN i/2: even paths are on port 2 and odd paths on port 3. LUN 3
// has 4096-byte sectors and the others 512.
TEST_F(DiskFarm, OpensEveryPathOfFourLunsWithTwoPathsEach) {
  farm.install();
  std::vector<std::unique_ptr<dvhinfo>> d;
  for (int i = 0; i < 8; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "PhysicalDrive%d", i);
    d.push_back(std::make_unique<dvhinfo>(record(name)));
    ASSERT_EQ(open(d.back().get()), 0) << name;
  }
  for (int i = 0; i < 8; ++i) {
    const dvhinfo& p = *d[i];
    const int lun = i / 2;
    SCOPED_TRACE(p.devname);
    EXPECT_EQ(p.port, i % 2 ? 3 : 2);
    EXPECT_EQ(p.lun, lun);
    EXPECT_STREQ(p.inquiry, "SIMVEND SIMLUN          0001");
    // Each port's controller gets its own index, starting at 1 in the controller table.
    EXPECT_EQ(p.ctlr_index, i % 2 ? 2 : 1);  // one controller per port
    EXPECT_TRUE(p.flags & DVH_CONTROLLER_KNOWN);
    EXPECT_EQ(p.geom.bps, lun == 3 ? 4096 : 512);
    EXPECT_EQ(p.geom.cap_bps, p.geom.bps);
    EXPECT_EQ(p.raw_capacity, int64_t{1} << 21);
    EXPECT_EQ(p.unusable, 0);
    EXPECT_STREQ(p.cfgname, p.devname);  // kept through the address requests
  }
  // The two paths of a LUN share serial and inquiry; different LUNs do not.
  for (int i = 0; i < 8; i += 2) {
    EXPECT_STREQ(d[i]->serial, d[i + 1]->serial);
    EXPECT_STRNE(d[i]->controller, d[i + 1]->controller);
  }
  EXPECT_STRNE(d[0]->serial, d[2]->serial);
  EXPECT_STREQ(controller_names[1], "5005076801000001");
  EXPECT_STREQ(controller_names[2], "5005076801000002");
}

TEST_F(DiskFarm, WritesThroughOnePathAreReadThroughTheOther) {
  farm.install();
  // LUNs 0 and 3 cover both sector sizes. The offset of 100 sectors and the aligned buffers keep
  // the transfer on sector bounds.
  for (int lun : {0, 3}) {
    char a[32], b[32];
    std::snprintf(a, sizeof a, "PhysicalDrive%d", 2 * lun);
    std::snprintf(b, sizeof b, "PhysicalDrive%d", 2 * lun + 1);
    dvhinfo p0 = record(a), p1 = record(b);
    ASSERT_EQ(open(&p0), 0);
    ASSERT_EQ(open(&p1), 0);
    const int bs = p0.geom.bps;
    disk_test::Aligned out(2 * bs), in(2 * bs);
    for (int i = 0; i < 2 * bs; ++i) out.p[i] = static_cast<uint8_t>(i * 7 + lun);
    char err[DISK_ERRTEXT_SIZE] = "";
    ASSERT_EQ(wrdev(&p0, out.p, 2 * bs, int64_t{bs} * 100, 0, err), 0) << err;
    ASSERT_EQ(rddev(&p1, in.p, 2 * bs, int64_t{bs} * 100, 0, err), 0) << err;
    EXPECT_EQ(std::memcmp(in.p, out.p, 2 * bs), 0);
    CloseHandle(p0.handle);
    CloseHandle(p1.handle);
    p0.handle = p1.handle = nullptr;
  }
}

TEST_F(DiskFarm, OpenFailuresLeaveTheRecordClosed) {
  farm.install();
  dvhinfo missing = record("PhysicalDrive66");
  char err[DISK_ERRTEXT_SIZE] = "";
  testing::internal::CaptureStdout();
  // The device itself cannot be opened, so the handle keeps INVALID_HANDLE_VALUE. The refused name
  // and the failed address request below leave nullptr instead.
  EXPECT_EQ(open(&missing, 3, err), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "PhysicalDrive66: Cannot open device - 2. Skipping.\n");
  EXPECT_STREQ(err, "Cannot open device \"PhysicalDrive66\" - 2.");
  EXPECT_EQ(missing.handle, INVALID_HANDLE_VALUE);

  dvhinfo nondisk = record("Harddisk9");
  testing::internal::CaptureStdout();
  EXPECT_EQ(open(&nondisk, 3), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "xrlabel: Device \"Harddisk9\" is not a disk device. Skipping.\n");
  EXPECT_EQ(nondisk.handle, nullptr);

  // The fault's ERROR_NOT_READY shows up as error 21 in the printed message.
  winsim::Fault f = simdisk::fault(DevOp::GetAddress, winsim::Fault::Fail);
  f.error = ERROR_NOT_READY;
  farm.fault("PhysicalDrive0", f);
  dvhinfo noaddr = record("PhysicalDrive0");
  testing::internal::CaptureStdout();
  EXPECT_EQ(open(&noaddr, 3), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DeviceIoControl get address failed, error 21\n"
            "PhysicalDrive0: Cannot get disk physical info.\n");
  EXPECT_EQ(noaddr.handle, nullptr);
  // The pool holds one block and it is free again, so the failed request did not keep it.
  EXPECT_EQ(ovlps_count, 1);  // the block went back to the pool
  EXPECT_EQ(ovlp_is_free(ovlps), 1);
}

TEST_F(DiskFarm, AddressRequestTimesOutOnVirtualTime) {
  farm.install();
  farm.fault("PhysicalDrive1", simdisk::fault(DevOp::GetAddress, winsim::Fault::Hang));
  dvhinfo d = record("PhysicalDrive1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(open(&d, 1), -1);
  // 258 is the platform's wait-timeout code; the hung request times out on virtual time.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Wait failed, error 258\n");
  // The hung request keeps its block: the next open gets another one.
  dvhinfo again = record("PhysicalDrive1");
  EXPECT_EQ(open(&again), 0);
  // The hung block is still taken, so the pool had to grow for the second open.
  EXPECT_GE(ovlps_count, 2);
  // The test takes the pool's head as the hung block.
  ovlp* hung = ovlps;
  EXPECT_EQ(ovlp_is_free(hung), 0);
  // When the device answers at last, the answer lands in the block it still
  // holds, not in the long-gone caller's frame.
  ASSERT_EQ(winsim::devmap_complete_pending(), 1u);
  EXPECT_EQ(ovlp_is_free(hung), 1);
  ASSERT_NE(hung->buffer, nullptr);
  ASSERT_GE(hung->size, 8u);
  // Byte 4 of the address answer holds the port, which is 3 for this odd-numbered path.
  EXPECT_EQ(static_cast<uint8_t*>(hung->buffer)[4], 3);  // the port of PhysicalDrive1
}

TEST_F(DiskFarm, GivenHbaAndLunSendNoAddressRequest) {
  farm.install();
  dvhinfo d = record("PhysicalDrive2");
  d.flags |= DVH_HBA_GIVEN | DVH_LUN_GIVEN;
  d.port = 9;
  d.lun = 42;
  ASSERT_EQ(open(&d), 0);
  EXPECT_EQ(d.port, 9);
  EXPECT_EQ(d.lun, 42);
  // With both flags set, the given port and LUN are kept and the I/O log holds no address request.
  for (auto& e : farm.io_log()) EXPECT_NE(e.op, DevOp::GetAddress);
}

TEST_F(DiskFarm, UnsupportedSectorSizeMarksThePathButOpens) {
  // 520 is not a power of two. The open still returns 0, but the path is marked unusable and not
  // active.
  auto& odd = farm.add_lun({.name = "odd", .blocks = 4096, .bs = 520});
  farm.add_path("PhysicalDrive20", odd, {.port = 4});
  farm.install();
  dvhinfo d = record("PhysicalDrive20");
  testing::internal::CaptureStdout();
  EXPECT_EQ(open(&d, 2), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "PhysicalDrive20: Invalid sector size of 520\n"),
            std::string::npos);
  EXPECT_EQ(d.unusable, UNUSABLE_SECTOR_SIZE);
  EXPECT_TRUE(d.flags & DVH_UNUSABLE);
  EXPECT_FALSE(d.flags & DVH_ACTIVE);
}

TEST_F(DiskFarm, FailedInquiryFailsTheOpen) {
  farm.install();
  winsim::Fault f = simdisk::fault(DevOp::Scsi, winsim::Fault::Check, -1);
  // 0x12 is the SCSI INQUIRY opcode, so only the inquiry fails.
  f.scsi_opcode = 0x12;
  f.error = 5;
  farm.fault("PhysicalDrive4", f);
  dvhinfo d = record("PhysicalDrive4");
  EXPECT_EQ(open(&d), -1);
  EXPECT_EQ(d.handle, nullptr);
  EXPECT_EQ(d.unusable, UNUSABLE_NO_INQUIRY);
  EXPECT_STREQ(d.inquiry, "unknown");
}

// Traced from the cases: reasons 8 and 9 add DVH_TOO_LARGE, set wrap_seen and keep ACTIVE or
// PASSIVE unless clear is 1. Reason 13 removes ACTIVE, PASSIVE and TOO_LARGE but keeps AVT. Reason
// 4 with clear removes ACTIVE and TOO_LARGE. Every case adds DVH_UNUSABLE.
TEST(DiskRecord, SetUnusableKeepsPathStateOnlyForWraps) {
  struct {
    int reason, clear;
    uint32_t before, after;
  } cases[] = {
      {8, 0, DVH_ACTIVE, DVH_ACTIVE | DVH_TOO_LARGE | DVH_UNUSABLE},
      {9, 0, DVH_PASSIVE, DVH_PASSIVE | DVH_TOO_LARGE | DVH_UNUSABLE},
      {8, 1, DVH_ACTIVE | DVH_PASSIVE, DVH_TOO_LARGE | DVH_UNUSABLE},
      {13, 0, DVH_ACTIVE | DVH_PASSIVE | DVH_TOO_LARGE | DVH_AVT, DVH_AVT | DVH_UNUSABLE},
      {4, 1, DVH_ACTIVE | DVH_TOO_LARGE, DVH_UNUSABLE},
  };
  for (auto& c : cases) {
    // wrap_seen is global, so it is reset before each case and again after the loop.
    wrap_seen = 0;
    dvhinfo d = record("PhysicalDrive0");
    d.flags = c.before;
    disk_set_unusable(&d, c.reason, c.clear);
    EXPECT_EQ(d.flags, c.after) << c.reason;
    EXPECT_EQ(d.unusable, c.reason);
    EXPECT_EQ(wrap_seen, c.reason == 8 || c.reason == 9);
  }
  wrap_seen = 0;
  EXPECT_STREQ(unusable_reasons[11], "Unsupported disk sector size");
  EXPECT_STREQ(unusable_reasons[15], "No block device (unsupported label type)");
}

TEST(DiskRecord, SectorSizeMustBeAPowerOfTwoInRange) {
  // Accepted sizes are powers of two from 512 to 4096. 256 is below the range and 8192 above it,
  // while 520 and 3072 are not powers of two.
  for (uint32_t ok : {512u, 1024u, 2048u, 4096u}) EXPECT_EQ(sector_size_valid(ok, 512, 4096), 1) << ok;
  for (uint32_t bad : {0u, 256u, 520u, 3072u, 8192u}) EXPECT_EQ(sector_size_valid(bad, 512, 4096), 0) << bad;
}

TEST(DiskRecord, ControllerTableHoldsAtMost255Names) {
  // The table is global and is reset on both sides, so other tests start empty.
  disk_lib_reset_for_tests();
  char name[32];
  for (int i = 1; i <= 255; ++i) {
    std::snprintf(name, sizeof name, "ctlr%03d", i);
    ASSERT_EQ(controller_index(name), i);
  }
  // A name already in the table gets its old index back, and the 256th new name gets -1.
  EXPECT_EQ(controller_index("ctlr007"), 7);
  EXPECT_EQ(controller_index("one-too-many"), -1);
  disk_lib_reset_for_tests();
}

}  // namespace
