// The I/O block pool and the plain transfers rddev / wrdev.
#include "disks/ovlp.h"

#include <gtest/gtest.h>

#include "common/base/alloc.h"
#include "disk_farm.h"
#include "winsim/devmap.h"
#include "winsim/status.h"

using disk_test::DiskFarm;
using disk_test::record;
using winsim::DevOp;
using winsim::Fault;

namespace {

// ovlp_get hands out a pooled block whose buffer fits the size, or else allocates a new one and
// counts it in ovlps_count; each block carries an event while in use, and ovlp_put gives that
// event up, as the null hEvent after the put shows.
TEST_F(DiskFarm, PoolReusesTheFirstBlockThatFits) {
  int err = -1;
  ovlp* small = ovlp_get(100, &err, "t1");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_NE(small->overlapped.hEvent, nullptr);
  ovlp_put(small);
  EXPECT_EQ(small->overlapped.hEvent, nullptr);

  // Asking for more than the first block's 100 bytes cannot reuse it, so a second block is made
  // and the count goes to 2.
  ovlp* big = ovlp_get(4096, &err, "t2");  // larger than every pooled buffer
  ASSERT_NE(big, small);
  EXPECT_EQ(ovlps_count, 2);
  ovlp_put(big);
  // A size of 0 fits any block, so the search returns the first free one in pool order, which is
  // the small block made first.
  ovlp* any = ovlp_get(0, &err, "t3");      // first fit: the first free block
  EXPECT_EQ(any, small);
  ovlp* mid = ovlp_get(1000, &err, "t4");   // the small one is in use; the big one fits
  EXPECT_EQ(mid, big);
  EXPECT_EQ(ovlps_count, 2);
  ovlp_put(any);
  ovlp_put(mid);
  // A null put is accepted, and the test goes on with the pool unchanged.
  ovlp_put(nullptr);

  // With every block returned, freeing all empties the list: the count goes to zero, and head and
  // tail go to null.
  ovlp_free_all();
  EXPECT_EQ(ovlps_count, 0);
  EXPECT_EQ(ovlps, nullptr);
  EXPECT_EQ(ovlps_tail, nullptr);
}

// A read that never completes is reported as failed, but its block is flagged OVLP_WAIT_ISSUED and
// is not free, because the device may still write into its buffer later.
TEST_F(DiskFarm, TimedOutBlockStaysOutOfUseUntilTheDeviceCompletes) {
  farm.install();
  farm.fault("PhysicalDrive0", simdisk::fault(DevOp::Read, Fault::Hang));
  dvhinfo d = record("PhysicalDrive0");
  ASSERT_EQ(open(&d), 0);
  // Starting from an empty pool makes the hung read's block the only one, reachable as the list
  // head ovlps.
  ovlp_free_all();
  ASSERT_EQ(ovlps_count, 0);

  disk_test::Aligned buf(4096);
  char err[DISK_ERRTEXT_SIZE] = "";
  EXPECT_EQ(rddev(&d, buf.p, 4096, 0, 0, err), -1);
  EXPECT_STREQ(err, "Cannot wait for read on device \"PhysicalDrive0\" - (258).");
  ASSERT_EQ(ovlps_count, 1);
  ovlp* hung = ovlps;
  EXPECT_EQ(ovlp_is_free(hung), 0);
  EXPECT_TRUE(hung->flags & OVLP_WAIT_ISSUED);

  int e;
  // A new request while the hung block is out gets a block of its own.
  ovlp* other = ovlp_get(0, &e, "next");
  EXPECT_NE(other, hung);
  ovlp_put(other);
  ovlp_free_all();  // frees the other one only
  EXPECT_EQ(ovlps_count, 1);
  EXPECT_EQ(ovlps, hung);

  // Completing the one pending device operation frees the hung block, and the next request reuses
  // it.
  EXPECT_EQ(winsim::devmap_complete_pending(), 1u);
  EXPECT_EQ(ovlp_is_free(hung), 1);
  EXPECT_EQ(ovlp_get(0, &e, "again"), hung);
  ovlp_put(hung);
  ovlp_free_all();
  EXPECT_EQ(ovlps_count, 0);
}

// When the first allocation fails, ovlp_get returns null, sets err to 14 and logs one level-2
// syslog line that names sizeof(ovlp), the block's own size.
TEST_F(DiskFarm, NoMemoryFailsWithFourteenAndTheRealBlockSize) {
  int err = 0;
  alloc_fail_next_for_test(1);
  EXPECT_EQ(ovlp_get(0, &err, "scsip"), nullptr);
  EXPECT_EQ(err, 14);
  ASSERT_EQ(disk_test::syslog_lines().size(), 1u);
  EXPECT_EQ(disk_test::syslog_lines()[0],
            "2 Cannot allocate " + std::to_string(sizeof(ovlp)) + " memory for scsip to do I/O\n");

  alloc_reset_for_test();

  // The block comes, its buffer does not: the half-made block is freed again.
  disk_test::syslog_lines().clear();
  // This is static so the captureless lambda below, which must convert to a plain hook function,
  // can still count calls.
  static int calls;
  calls = 0;
  auto saved = lib_hooks.alloc_hook;
  // Only the second allocation fails: the block itself is made, then its 8192-byte buffer is
  // refused.
  lib_hooks.alloc_hook = [](size_t align, size_t size, const char* src, int line) -> void* {
    return ++calls == 2 ? nullptr : alloc_aligned(align, size, src, line);
  };
  EXPECT_EQ(ovlp_get(8192, &err, "big"), nullptr);
  lib_hooks.alloc_hook = saved;
  EXPECT_EQ(err, 14);
  // The half-made block is freed, not left in the pool.
  EXPECT_EQ(ovlps_count, 0);
  ASSERT_EQ(disk_test::syslog_lines().size(), 1u);
  EXPECT_EQ(disk_test::syslog_lines()[0], "2 Cannot allocate 8192 memory to do I/O for big\n");
}

// Short transfers return -1, and the byte count that did move appears in the text; at verbosity 3
// the offset prints as two 8-digit hex halves.
TEST_F(DiskFarm, ShortTransfersReportWhatMoved) {
  farm.install();
  Fault rs = simdisk::fault(DevOp::Read, Fault::Short);
  rs.bytes = 2048;
  farm.fault("PhysicalDrive0", rs);
  Fault ws = simdisk::fault(DevOp::Write, Fault::Short);
  ws.bytes = 512;
  farm.fault("PhysicalDrive0", ws);
  dvhinfo d = record("PhysicalDrive0");
  ASSERT_EQ(open(&d), 0);
  disk_test::Aligned buf(4096);
  char err[DISK_ERRTEXT_SIZE] = "";

  testing::internal::CaptureStdout();
  EXPECT_EQ(rddev(&d, buf.p, 4096, 0, 3, err), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "xrlabel: Reading PhysicalDrive0 from 00000000/00000000 for 4096 bytes.\n"
            "xrlabel: Cannot read on device \"PhysicalDrive0\"- short read (2048).\n");
  EXPECT_STREQ(err, "Cannot read on device \"PhysicalDrive0\" short read (2048).");

  testing::internal::CaptureStdout();
  // The offset 1<<29 needs 64 bits here; it is 0x20000000, so it shows as 00000000/20000000.
  EXPECT_EQ(wrdev(&d, buf.p, 4096, int64_t{1} << 29, 3, err), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "xrlabel: Writing PhysicalDrive0 at 00000000/20000000 for 4096 bytes.\n");
  EXPECT_STREQ(err, "Cannot write to device \"PhysicalDrive0\" short write (512).\n");
}

// A failed read ends its text with the fault's error number, and a hung write times out and is
// reported as an IO wait failure.
TEST_F(DiskFarm, TransferErrorsCarryTheirTexts) {
  farm.install();
  Fault rf = simdisk::fault(DevOp::Read, Fault::Fail);
  rf.error = ERROR_CRC;
  farm.fault("PhysicalDrive2", rf);
  Fault wh = simdisk::fault(DevOp::Write, Fault::Hang);
  farm.fault("PhysicalDrive2", wh);
  dvhinfo d = record("PhysicalDrive2");
  ASSERT_EQ(open(&d), 0);
  disk_test::Aligned buf(512);
  char err[DISK_ERRTEXT_SIZE] = "";
  EXPECT_EQ(rddev(&d, buf.p, 512, 0, 0, err), -1);
  EXPECT_STREQ(err, "Cannot read from device \"PhysicalDrive2\" - (23).");
  EXPECT_EQ(wrdev(&d, buf.p, 512, 0, 0, err), -1);
  EXPECT_STREQ(err, "Cannot write to device , (IO wait) \"PhysicalDrive2\" (258).");
  // The write reported failed was cancelled: it never lands.
  EXPECT_EQ(winsim::devmap_pending_count(), 0u);
  // One whose device ignores the cancel may: the text says so.
  wh.nocancel = true;
  // With nocancel set, the device ignores the cancel, so the write stays pending (count 1) and the
  // text warns it may still land.
  farm.fault("PhysicalDrive2", wh);
  EXPECT_EQ(wrdev(&d, buf.p, 512, 0, 0, err), -1);
  EXPECT_STREQ(err, "Cannot write to device , (IO wait) \"PhysicalDrive2\" (258); it may still "
                    "take effect.");
  EXPECT_EQ(winsim::devmap_pending_count(), 1u);
  // A negative offset fails at the seek, and it prints as an unsigned 64-bit hex value: -512
  // becomes 0xfffffffffffffe00.
  EXPECT_EQ(rddev(&d, buf.p, 512, -512, 0, err), -1);
  EXPECT_STREQ(err, "Cannot seek device \"PhysicalDrive2\" to 0xfffffffffffffe00 - (87).");
  // Drops the write still pending so it cannot complete into a later test.
  winsim::devmap_drop_pending();
}

}  // namespace
