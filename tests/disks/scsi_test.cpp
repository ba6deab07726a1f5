// SCSI pass-through and commands against the emulated LUNs.
#include "disks/scsi.h"

#include <gtest/gtest.h>

#include "disk_farm.h"
#include "disks/ovlp.h"
#include "winsim/devmap.h"
#include "winsim/status.h"

using disk_test::DiskFarm;
using disk_test::record;
using winsim::DevOp;
using winsim::Fault;

namespace {

class Scsi : public DiskFarm {
 protected:
  void SetUp() override {
    DiskFarm::SetUp();
    // This LUN has 2^33 blocks, more than a 32-bit block count can hold, so reading its capacity
    // needs the 16-byte command; it is reached as PhysicalDrive8.
    auto& big = farm.add_lun({.name = "big", .blocks = uint64_t{1} << 33, .bs = 512});
    farm.add_path("PhysicalDrive8", big, {.port = 5});
    // Byte 1 says the mode page is 0x40 bytes long, but only 4 bytes follow the page code.
    std::vector<uint8_t> bogus = {0x25, 0x40, 1, 2};  // page length beyond the answer
    farm.add_lun({.name = "bogus", .blocks = 4096, .mode = {{0x25, bogus}}});
  }
  // The record lives on the heap and is kept in owned, so it and its handle stay valid until the
  // fixture is destroyed.
  HANDLE open_path(const char* name) {
    auto* d = new dvhinfo(record(name));
    owned.emplace_back(d);
    EXPECT_EQ(open(d), 0) << name;
    return d->handle;
  }
  // Returns the CDB of each SCSI entry in the device I/O log, in the order the commands were
  // issued.
  std::vector<std::vector<uint8_t>> cdbs() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& e : farm.io_log())
      if (e.op == DevOp::Scsi) out.push_back(e.cdb);
    return out;
  }
  // Builds a check-condition fault with sense key 6 (UNIT ATTENTION) and additional sense code
  // 0x29, raised only for the given opcode. It fires times times, so 1 lets a single retry succeed
  // and 2 defeats it.
  Fault unit_attention(int opcode, int times) {
    Fault f = simdisk::fault(DevOp::Scsi, Fault::Check, times);
    f.scsi_opcode = opcode;
    f.error = 6;
    f.asc = 0x29;
    return f;
  }
  std::vector<std::unique_ptr<dvhinfo>> owned;
};

TEST_F(Scsi, CommandBlocksAreByteExact) {
  farm.install();
  HANDLE h = open_path("PhysicalDrive0");
  farm.clear_io_log();
  uint8_t out[256];
  int64_t last;
  int32_t bl;
  // Inquiry with a 256-byte buffer puts 0xFF in allocation byte 4. Mode sense with a 64-byte
  // buffer still asks for 0xC0 (192) bytes, and its page byte is 0x04 | 0x80 = 0x84.
  ASSERT_EQ(scsi_inquiry(h, "PhysicalDrive0", out, 256, 0x83, 1, 0), 0);
  ASSERT_EQ(scsi_mode_sense(h, "PhysicalDrive0", out, 64, 0x04 | 2 << 6, 0, 0), 0);
  ASSERT_EQ(scsi_read_capacity(h, "PhysicalDrive0", &last, &bl, 0), 0);
  EXPECT_EQ(last, (int64_t{1} << 21) - 1);
  EXPECT_EQ(bl, 512);
  std::vector<std::vector<uint8_t>> want = {
      {0x12, 0x01, 0x83, 0x00, 0xFF, 0x00},
      {0x1A, 0x00, 0x84, 0x00, 0xC0, 0x00},
      {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  EXPECT_EQ(cdbs(), want);
}

// Read capacity (10) reports all ones when the last block does not fit in 32 bits, so the code
// sends a second command: opcode 0x9E with service action 0x10, allocation length 0x20 in byte 13.
TEST_F(Scsi, ReadCapacitySixteenFollowsAnAllOnesTen) {
  farm.install();
  HANDLE h = open_path("PhysicalDrive8");
  farm.clear_io_log();
  int64_t last = 0;
  int32_t bl = 0;
  ASSERT_EQ(scsi_read_capacity(h, "PhysicalDrive8", &last, &bl, 0), 0);
  EXPECT_EQ(last, (int64_t{1} << 33) - 1);
  EXPECT_EQ(bl, 512);
  std::vector<std::vector<uint8_t>> want = {
      {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0},
  };
  EXPECT_EQ(cdbs(), want);
}

TEST_F(Scsi, ModeSenseRetriesOneUnitAttention) {
  farm.install();
  HANDLE h = open_path("PhysicalDrive2");
  // One unit attention on mode sense is absorbed by the retry, and a message is printed at trace
  // level 4.
  farm.fault("PhysicalDrive2", unit_attention(0x1A, 1));
  uint8_t page[32];
  testing::internal::CaptureStdout();
  EXPECT_EQ(scsi_mode_sense(h, "PhysicalDrive2", page, sizeof page, 3, 0, 4), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("SCSI mode sense succeeded on second try\n"),
            std::string::npos);
  EXPECT_EQ(page[0], 0x03);

  // With two unit attentions the retry fails too, and 0xEEDFACE is returned.
  farm.fault("PhysicalDrive2", unit_attention(0x1A, 2));
  EXPECT_EQ(scsi_mode_sense(h, "PhysicalDrive2", page, sizeof page, 3, 0, 0), 0xEEDFACE);
  EXPECT_EQ(0xEEDFACE, 250477262);
}

// do_scsi_passthru returns -2 for a unit attention on inquiry and for any other sense key on mode
// sense. Only a unit attention on mode sense returns SCSI_RETRY_UNIT_ATTENTION. The fault is used
// up after one hit, so the fourth call succeeds.
TEST_F(Scsi, SenseDecodingAsksForARetryOnlyForModeSense) {
  farm.install();
  HANDLE h = open_path("PhysicalDrive2");
  uint8_t buf[256];
  const uint8_t inq[6] = {0x12, 0, 0, 0, 0xFF, 0};
  const uint8_t ms[6] = {0x1A, 0, 3, 0, 0xC0, 0};
  farm.fault("PhysicalDrive2", unit_attention(0x12, 1));
  EXPECT_EQ(do_scsi_passthru(h, buf, 255, inq, 0), -2);
  Fault other = unit_attention(0x1A, 1);
  other.error = 5;  // ILLEGAL REQUEST
  farm.fault("PhysicalDrive2", other);
  EXPECT_EQ(do_scsi_passthru(h, buf, 192, ms, 0), -2);
  farm.fault("PhysicalDrive2", unit_attention(0x1A, 1));
  EXPECT_EQ(do_scsi_passthru(h, buf, 192, ms, 0), SCSI_RETRY_UNIT_ATTENTION);
  EXPECT_EQ(do_scsi_passthru(h, buf, 192, ms, 0), 0);
}

TEST_F(Scsi, DeviceLengthsAreClampedToTheCallersBuffer) {
  farm.install();
  HANDLE h = open_path("PhysicalDrive4");
  // The device claims 4000 bytes for a 64-byte request. Bytes 64..79 must keep 0xEE, so nothing is
  // copied past the caller's length.
  Fault over = simdisk::fault(DevOp::Scsi, Fault::Overreport);
  over.bytes = 4000;  // the device claims more than was asked for
  farm.fault("PhysicalDrive4", over);
  uint8_t buf[64 + 16];
  std::memset(buf, 0xEE, sizeof buf);
  const uint8_t inq[6] = {0x12, 0, 0, 0, 0xFF, 0};
  EXPECT_EQ(do_scsi_passthru(h, buf, 64, inq, 0), 0);
  for (int i = 64; i < 80; ++i) EXPECT_EQ(buf[i], 0xEE) << i;

  // With only 10 bytes returned, byte 8 still holds the start of the vendor field and bytes 10..63
  // are zero-filled.
  Fault shrt = simdisk::fault(DevOp::Scsi, Fault::Short);
  shrt.bytes = 10;
  farm.fault("PhysicalDrive4", shrt);
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(do_scsi_passthru(h, buf, 64, inq, 0), 0);
  EXPECT_EQ(buf[8], 'S');
  for (int i = 10; i < 64; ++i) EXPECT_EQ(buf[i], 0) << i;

  testing::internal::CaptureStdout();
  // 5000 is over the 4096-byte pass-through limit, so the call fails before any I/O; trace level 1
  // prints the reason.
  EXPECT_EQ(do_scsi_passthru(h, buf, 5000, inq, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "do_scsi_passthru: buflen(5000) exceeds MAX_PASS_THROUGH_TRANSFER(4096)\n");
}

TEST_F(Scsi, ModeSensePageIsCutOrPaddedAndBadAnswersLeaveOutAlone) {
  farm.add_path("PhysicalDrive9", farm.add_lun({.name = "x", .blocks = 8}), {});
  farm.install();
  ASSERT_EQ(winsim::devmap_add_path("PhysicalDrive10", "bogus", {}), 0);
  HANDLE h = open_path("PhysicalDrive2");
  uint8_t out[40];
  std::memset(out, 0xEE, sizeof out);
  // Page 3 of this LUN is 24 bytes: a 10-byte request gets exactly 10 bytes, and a 40-byte request
  // gets bytes 24..39 zeroed.
  ASSERT_EQ(scsi_mode_sense(h, "d", out, 10, 3, 0, 0), 0);  // 24-byte page cut to 10
  EXPECT_EQ(out[0], 0x03);
  EXPECT_EQ(out[10], 0xEE);
  ASSERT_EQ(scsi_mode_sense(h, "d", out, 40, 3, 0, 0), 0);  // padded with zeros
  for (int i = 24; i < 40; ++i) EXPECT_EQ(out[i], 0) << i;

  // The bogus LUN's page claims 0x40 bytes but carries 4. Mode sense returns 1 and leaves all 40
  // output bytes at 0xEE.
  HANDLE b = open_path("PhysicalDrive10");
  std::memset(out, 0xEE, sizeof out);
  testing::internal::CaptureStdout();
  EXPECT_EQ(scsi_mode_sense(b, "d", out, 40, 0x25, 0, 4), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Mode Sense response has no page-specific data\n"),
            std::string::npos);
  for (uint8_t c : out) EXPECT_EQ(c, 0xEE);
}

TEST_F(Scsi, HungCommandFailsAndKeepsItsBlock) {
  farm.install();
  HANDLE h = open_path("PhysicalDrive6");
  // A hang makes the wait time out with error 258. The overlapped block stays out of the free
  // pool, and exactly one block counts as busy.
  farm.fault("PhysicalDrive6", simdisk::fault(DevOp::Scsi, Fault::Hang));
  uint8_t buf[8];
  const uint8_t rc10[10] = {0x25};
  testing::internal::CaptureStdout();
  EXPECT_EQ(do_scsi_passthru(h, buf, 8, rc10, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "do_scsi_passthru: Wait failed, error 258");
  int busy = 0;
  for (ovlp* o = ovlps; o; o = o->s_ovnext) busy += !ovlp_is_free(o);
  EXPECT_EQ(busy, 1);
}

// Leaves a stack area full of 0xEE for the next call to find.
__attribute__((noinline)) void poison_stack() {
  // volatile keeps the stores from being dropped, and noinline gives the function its own frame
  // below the caller. A following call's uninitialised locals would then show 0xEE instead of
  // zeros.
  volatile uint8_t junk[8192];
  for (auto& b : junk) b = 0xEE;
}

// Stack poisoning shows that bytes 56..255, past the emulated answer, are zeroed on purpose. The
// 0xCC bytes from 256 on show that no more than 256 bytes are ever written.
TEST_F(Scsi, InquiryHandsOutAtMost256DefinedBytes) {
  farm.install();
  HANDLE h = open_path("PhysicalDrive0");
  uint8_t out[300];
  std::memset(out, 0xCC, sizeof out);
  poison_stack();
  ASSERT_EQ(scsi_inquiry(h, "PhysicalDrive0", out, sizeof out, 0, 0, 0), 0);
  EXPECT_EQ(std::memcmp(out + 8, "SIMVEND ", 8), 0);
  for (int i = 56; i < 256; ++i) EXPECT_EQ(out[i], 0) << i;  // past the answer: zero
  for (int i = 256; i < 300; ++i) EXPECT_EQ(out[i], 0xCC) << i;  // never past 256
}

TEST_F(Scsi, TraceShowsTheCommandAndTheMeaningfulBytes) {
  farm.install();
  HANDLE h = open_path("PhysicalDrive0");
  uint8_t out[256];
  testing::internal::CaptureStdout();
  // VPD page 0x80 reports page length 6, so the dump covers 6 + 4 = 10 bytes: the header and
  // "SN0000".
  ASSERT_EQ(scsi_inquiry(h, "PhysicalDrive0", out, 256, 0x80, 1, 4), 0);
  std::string text = testing::internal::GetCapturedStdout();
  // "do_scsi_passthru: hh:mm:ss cmd = ..." then a dump of page length + 4 bytes.
  ASSERT_EQ(text.rfind("do_scsi_passthru: ", 0), 0u) << text;
  EXPECT_NE(text.find(" cmd = Inquiry (page 0x80 VPD), retval = 0, result:\n000000: 00 80 00 06 53 4e "
                      "30 30 30 30 "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    ....SN0000\n\n"), std::string::npos) << text;
}

TEST(ScsiNames, NameEachCommandForTraces) {
  struct {
    std::vector<uint8_t> cdb;
    const char* name;
  } cases[] = {
      {{0x12, 0, 0, 0, 0xFF, 0}, "Inquiry (page 0x00 LUN)"},
      {{0x12, 1, 0x83, 0, 0xFF, 0}, "Inquiry (page 0x83 VPD)"},
      {{0x1A, 0, 0x04, 0, 0xC0, 0}, "Mode Sense (page 0x04 LUN)"},
      {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Read Capacity"},
      {{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}, "Read Capacity (16)"},
      {{0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "Service Action In ?0x11"},
      {{0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "?0x28"},
  };
  // An unknown opcode is named "?0x28", and an unknown service action under 0x9E is named "Service
  // Action In ?0x11".
  for (auto& c : cases) EXPECT_STREQ(scsi_cmd_name(c.cdb.data()), c.name);
  struct {
    uint8_t op;
    int len;
  } groups[] = {{0x12, 6}, {0x25, 10}, {0x5A, 10}, {0x7F, 12}, {0x9E, 16}, {0xA0, 12}, {0xC0, 10},
                {0xE0, 10}};
  // Lengths follow the opcode's top three bits. For example, 0x5A >> 5 = 2 gives 10, 0xA0 >> 5 = 5
  // gives 12, and 0xE0 >> 5 = 7 gives 10.
  for (auto& g : groups) EXPECT_EQ(scsi_cdb_length(g.op), g.len) << int(g.op);
}

TEST(ScsiLabelChecksum, SumsBigEndianWords) {
  uint8_t b[520] = {};
  b[3] = 1;            // word 0 = 1
  b[516] = 0x80;       // word 129 = 0x80000000 (the last of 130)
  b[4] = 0xFF;         // word 1 = 0xFF000000
  // 520 bytes are 130 words and 516 bytes are 129, so the second sum drops word 129. The sums wrap
  // modulo 2^32.
  EXPECT_EQ(label_checksum(b, 520), 1u + 0x80000000u + 0xFF000000u);
  EXPECT_EQ(label_checksum(b, 516), 1u + 0xFF000000u);
  // A label area is good when its checksum word makes the sum 0.
  uint32_t fix = 0u - label_checksum(b, 520);
  // Word 2 was zero, so storing the negated sum there brings the total to 0 modulo 2^32.
  b[8] = fix >> 24;
  b[9] = fix >> 16;
  b[10] = fix >> 8;
  b[11] = fix;
  EXPECT_EQ(label_checksum(b, 520), 0u);
  // A null handle gives 0.
  EXPECT_EQ(rdac_driver_present(nullptr, "x", 4), 0);
}

TEST(ScsiSense, PrintSenseShowsStatusAndBytes) {
  // Byte 2 is printed as the SCSI status, byte 7 as the count of sense bytes, and those 3 bytes
  // are read from offset 48.
  uint8_t r[4176] = {};
  r[2] = 2;
  r[7] = 3;
  r[48] = 0x70;
  r[50] = 0x06;
  testing::internal::CaptureStdout();
  print_sense(r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Scsi status: 02h\n\nSense Info -- consult SCSI spec for details\n"
            "-------------------------------------------------------------\n70 00 06 \n\n");
}

}  // namespace
