// Emulated SCSI answers, directly and through the 44-byte pass-through record.
#include "winsim/scsi_responder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/simdisk_farm.h"
#include "support/test_env.h"
#include "winsim/errors.h"
#include "winsim/sgio.h"
#include "winsim/status.h"
#include "winsim/winio.h"

using winsim::LunConfig;
using winsim::PathConfig;
using winsim::ScsiReply;

namespace {

// One LUN of 2097152 blocks; the geometry test divides this count by heads times sectors, and the
// 16 hex digits of the NAA reach the identification page as an 8-byte designator.
LunConfig lun() {
  LunConfig l;
  l.name = "A";
  l.blocks = 2097152;
  l.serial80 = "SNA0001";
  l.naa = "600A0B8000120001";
  return l;
}

// Copies the braced CDB into a vector because scsi_respond takes a pointer and a length; the
// vector lives until the call returns.
ScsiReply ask(const LunConfig& l, const PathConfig& p, std::initializer_list<uint8_t> cdb) {
  std::vector<uint8_t> c(cdb);
  return winsim::scsi_respond(l, p, c.data(), c.size());
}

// Reads four bytes at off as a big-endian value, the byte order of SCSI capacity fields; off + 3
// must lie inside b.
uint32_t be32(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 | b[off + 3];
}

TEST(ScsiResponder, StandardInquiryCarriesTheLunsIdentity) {
  // Opcode 0x12 with the EVPD bit clear asks for standard INQUIRY data; CDB byte 4, 0xFF, is the
  // allocation length.
  ScsiReply r = ask(lun(), {}, {0x12, 0, 0, 0, 0xFF, 0});
  ASSERT_EQ(r.status, winsim::SCSI_GOOD);
  ASSERT_GE(r.data.size(), 36u);
  // Bytes 8 to 35 are the 8-byte vendor, 16-byte product and 4-byte revision fields, padded with
  // blanks.
  EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 36), "SIMVEND SIMLUN          0001");
  // Byte 4 counts the bytes after itself, so the whole answer is that count plus 5.
  EXPECT_EQ(r.data[4] + 5u, r.data.size());
  // The allocation length cuts the answer.
  EXPECT_EQ(ask(lun(), {}, {0x12, 0, 0, 0, 10, 0}).data.size(), 10u);
}

TEST(ScsiResponder, VpdPagesSplitLunAndPathDesignators) {
  PathConfig p;
  p.tgt_designator = "5005076801000002";
  // EVPD set with page 0x00 returns the supported page codes after a 4-byte header; with no extra
  // pages configured they are just 0x00, 0x80 and 0x83.
  ScsiReply list = ask(lun(), p, {0x12, 1, 0x00, 0, 0xFF, 0});
  EXPECT_EQ(std::vector<uint8_t>(list.data.begin() + 4, list.data.end()),
            (std::vector<uint8_t>{0x00, 0x80, 0x83}));
  ScsiReply serial = ask(lun(), p, {0x12, 1, 0x80, 0, 0xFF, 0});
  EXPECT_EQ(std::string(serial.data.begin() + 4, serial.data.end()), "SNA0001");

  ScsiReply id = ask(lun(), p, {0x12, 1, 0x83, 0, 0xFF, 0});
  const auto& d = id.data;
  ASSERT_EQ(d[1], 0x83);
  // Bytes 2 and 3 hold the big-endian page length, which leaves out the 4-byte header.
  EXPECT_EQ(size_t(d[2] << 8 | d[3]) + 4, d.size());
  // First the LUN's NAA (association 0), then the path's target (association 2).
  EXPECT_EQ(d[4] & 0x0F, 1);
  // Byte 5 is byte 1 of the first descriptor, designator type 3 in its low bits; byte 7 is its
  // length, 8 bytes for the 16 hex digits of the NAA, whose first byte is 0x60.
  EXPECT_EQ(d[5], 0x03);
  EXPECT_EQ(d[7], 8);
  EXPECT_EQ(d[8], 0x60);
  // The second descriptor starts at 16, after the 4-byte page header and the first descriptor's 4
  // + 8 bytes; 0x23 packs association 2 with type 3, and 0x50 is the first byte of the path's
  // target designator.
  EXPECT_EQ(d[16 + 1], 0x23);
  EXPECT_EQ(d[16 + 4], 0x50);

  // A VPD page that neither the LUN nor the path configures is refused with CHECK CONDITION.
  EXPECT_EQ(ask(lun(), p, {0x12, 1, 0xC0, 0, 0xFF, 0}).status, winsim::SCSI_CHECK_CONDITION);
}

// Identity pages whose one-byte lengths say what they carry: a LUN without
// a designator answers a T10 identifier of vendor, product and serial (of
// vendor and product alone without a serial), never longer than its length
// byte can say, and so does its serial page.
TEST(ScsiResponder, IdentityPagesCarryWhatTheirLengthsSay) {
  // No serial, a short one, and 300 bytes, which overruns any one-byte length.
  for (const std::string& serial : {std::string(), std::string("SNA0001"), std::string(300, 'S')}) {
    SCOPED_TRACE(std::to_string(serial.size()) + "-byte serial");
    LunConfig l = lun();
    l.naa.clear();
    l.serial80 = serial;
    // Worked case: with the 300-byte serial the 14-byte prefix plus 241 serial bytes fill the 255
    // that byte 7 can hold.
    const std::string t10 = ("SIMVEND SIMLUN" + serial).substr(0, 255);
    // Clearing the NAA leaves no designator, so the T10 identifier is built instead; the
    // allocation length 0x0120 = 288 exceeds 4 + 4 + 255, so it never cuts the page.
    ScsiReply id = ask(l, {}, {0x12, 1, 0x83, 0x01, 0x20, 0});
    const auto& d = id.data;
    ASSERT_GE(d.size(), 8u);
    EXPECT_EQ(size_t(d[2] << 8 | d[3]) + 4, d.size());
    EXPECT_EQ(d[5], 0x01);  // association 0, T10 vendor identifier
    EXPECT_EQ(size_t(d[7]), t10.size());
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 8 + d[7]), t10);
    if (serial.empty()) continue;
    ScsiReply page80 = ask(l, {}, {0x12, 1, 0x80, 0x01, 0x20, 0});
    // The serial page's length is the single byte 3, so its serial is cut to 255 bytes as well.
    EXPECT_EQ(page80.data.size(), 4u + page80.data[3]);
    EXPECT_EQ(std::string(page80.data.begin() + 4, page80.data.end()), serial.substr(0, 255));
  }
}

TEST(ScsiResponder, ModeSenseGeometryPages) {
  LunConfig l = lun();
  l.heads = 16;
  l.sectors = 32;
  // MODE SENSE(6): page code 0x03 in CDB byte 2, allocation length 0xC0 in byte 4.
  ScsiReply p3 = ask(l, {}, {0x1A, 0, 0x03, 0, 0xC0, 0});
  const auto& a = p3.data;
  ASSERT_EQ(a[3], 8);               // block descriptor
  // Byte 0, the mode data length, does not count itself.
  EXPECT_EQ(a[0] + 1u, a.size());
  EXPECT_EQ(a[12], 0x03);
  // In page 3, bytes 10-11 are sectors per track and bytes 12-13 bytes per physical sector.
  EXPECT_EQ(a[12 + 10] << 8 | a[12 + 11], 32);
  EXPECT_EQ(a[12 + 12] << 8 | a[12 + 13], 512);
  ScsiReply p4 = ask(l, {}, {0x1A, 0, 0x04, 0, 0xC0, 0});
  const auto& b = p4.data;
  // Page 4 has cylinders in bytes 2-4 and heads in byte 5: 2097152 / (16 * 32) = 4096 cylinders.
  EXPECT_EQ(b[12 + 2] << 16 | b[12 + 3] << 8 | b[12 + 4], 2097152 / (16 * 32));
  EXPECT_EQ(b[12 + 5], 16);
  // Page 0x25 exists only where configured, so this LUN and empty path refuse it with ILLEGAL
  // REQUEST sense.
  ScsiReply bad = ask(l, {}, {0x1A, 0, 0x25, 0, 0xC0, 0});
  EXPECT_EQ(bad.status, winsim::SCSI_CHECK_CONDITION);
  EXPECT_EQ(bad.sense[2], winsim::SENSE_ILLEGAL_REQUEST);
}

TEST(ScsiResponder, PathsOfOneLunAnswerTheirOwnArrayState) {
  // Two paths of one LUN: ports A and B, VPD 0xC0 states 1 and 2, their own
  // controller page 0x25, and RDAC pages with distinct current / default bytes.
  LunConfig l = lun();
  // Byte 4 of the 0xC0 page is the state read back below; path a overrides this copy, path b sees
  // it.
  l.vpd[0xC0] = {0x00, 0xC0, 0x00, 0x06, 0x02, 0, 0, 0, 0, 0};  // the LUN's, shadowed below
  l.mode[0x2C] = {0x2C, 0x02, 0xAA, 0xAA};
  PathConfig a, b;
  a.inquiry_byte6 = 0x50;
  b.inquiry_byte6 = 0x70;
  a.vpd[0xC0] = {0x00, 0xC0, 0x00, 0x06, 0x01, 0, 0, 0, 0, 0};
  a.mode[0x25] = {0x25, 0x06, 0, 0, 0xDE, 0xAD, 0x00, 0x01};
  // 0xAC is page 0x2C with page-control 2 (default values) in the top two bits; it is kept apart
  // from the current page 0x2C.
  a.mode[0xAC] = {0x2C, 0x02, 0x02, 0x03};
  b.mode[0x25] = {0x25, 0x06, 0, 0, 0xDE, 0xAD, 0x00, 0x02};

  EXPECT_EQ(ask(l, a, {0x12, 0, 0, 0, 0xFF, 0}).data[6], 0x50);
  EXPECT_EQ(ask(l, b, {0x12, 0, 0, 0, 0xFF, 0}).data[6], 0x70);
  EXPECT_EQ(ask(l, {}, {0x12, 0, 0, 0, 0xFF, 0}).data[6], 0x00);

  EXPECT_EQ(ask(l, a, {0x12, 1, 0xC0, 0, 0xFF, 0}).data[4], 1);  // the path's page wins
  EXPECT_EQ(ask(l, b, {0x12, 1, 0xC0, 0, 0xFF, 0}).data[4], 2);  // the LUN's
  // 0xC0 appears once in the list although both the LUN and path a configure it.
  ScsiReply list = ask(l, a, {0x12, 1, 0x00, 0, 0xFF, 0});
  EXPECT_EQ(std::vector<uint8_t>(list.data.begin() + 4, list.data.end()),
            (std::vector<uint8_t>{0x00, 0x80, 0x83, 0xC0}));

  // Mode data: 4-byte header, 8-byte block descriptor, then the page.
  auto page = [&](const PathConfig& p, uint8_t page_byte) {
    // Each call expects GOOD and drops the 4-byte header and the 8-byte block descriptor.
    ScsiReply r = ask(l, p, {0x1A, 0, page_byte, 0, 0xC0, 0});
    EXPECT_EQ(r.status, winsim::SCSI_GOOD) << int(page_byte);
    return std::vector<uint8_t>(r.data.begin() + 12, r.data.end());
  };
  EXPECT_EQ(page(a, 0x25)[7], 0x01);
  EXPECT_EQ(page(b, 0x25)[7], 0x02);
  EXPECT_EQ(page(a, 0x2C), (std::vector<uint8_t>{0x2C, 0x02, 0xAA, 0xAA}));   // current
  EXPECT_EQ(page(a, 0xAC), (std::vector<uint8_t>{0x2C, 0x02, 0x02, 0x03}));   // default
  // Path b keeps no 0xAC entry, so asking for defaults falls back to the LUN's current 0x2C page.
  EXPECT_EQ(page(b, 0xAC), (std::vector<uint8_t>{0x2C, 0x02, 0xAA, 0xAA}));   // no default kept
  // All pages: each code once, the default-values copy not among them.
  std::vector<uint8_t> all = page(a, 0x3F);
  std::vector<uint8_t> codes;
  // Each page is a code byte, a length byte and that many bytes, so the next one begins length + 2
  // further on.
  for (size_t at = 0; at + 1 < all.size(); at += all[at + 1] + 2u) codes.push_back(all[at]);
  // Pages 3 and 4 come from the geometry, 0x25 from path a and 0x2C from the LUN, in ascending
  // code order.
  EXPECT_EQ(codes, (std::vector<uint8_t>{0x03, 0x04, 0x25, 0x2C}));
}

TEST(ScsiResponder, ReadCapacityTenIsAllOnesPastThirtyTwoBits) {
  LunConfig l = lun();
  // 2^33 blocks, so the last LBA, 2^33 - 1, needs 33 bits.
  l.blocks = uint64_t{1} << 33;
  // READ CAPACITY(10) answers 0xFFFFFFFF when the last LBA does not fit in 32 bits.
  ScsiReply r10 = ask(l, {}, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(be32(r10.data, 0), 0xFFFFFFFFu);
  // Opcode 0x9E with service action 0x10 is READ CAPACITY(16); CDB bytes 10-13 carry the
  // allocation length 0x20 = 32.
  ScsiReply r16 = ask(l, {}, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0});
  ASSERT_EQ(r16.data.size(), 32u);
  // The 8-byte last LBA 2^33 - 1 splits into a high word of 1 and a low word of 0xFFFFFFFF.
  EXPECT_EQ(be32(r16.data, 0), 1u);
  EXPECT_EQ(be32(r16.data, 4), 0xFFFFFFFFu);
  EXPECT_EQ(be32(r16.data, 8), 512u);
  // A one-block READ(10) gets CHECK CONDITION from the responder, not data.
  EXPECT_EQ(ask(l, {}, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}).status, winsim::SCSI_CHECK_CONDITION);
}

// SetUp installs one LUN behind PhysicalDrive0 and opens it for overlapped I/O, so the tests reach
// the responder through DeviceIoControl.
class ScsiPassThrough : public ::testing::Test {
 protected:
  ScsiPassThrough() : farm(xrfs_test::base_dir()) {}
  void SetUp() override {
    auto& l = farm.add_lun(lun());
    farm.add_path("PhysicalDrive0", l, {.port = 2});
    farm.install();
    h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
    // An auto-reset event for each call's OVERLAPPED; the tests expect each call to finish at once
    // with TRUE.
    ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    CloseHandle(h);
    CloseHandle(ev);
  }
  // Sends an INQUIRY through the 44-byte record; returns the DeviceIoControl result.
  BOOL inquiry(uint8_t* req, uint32_t xfer, DWORD* got) {
    // Lays out the record at fixed offsets: length 44 at 0, CDB length at 6, sense length 24 at 7,
    // data-in at 8, transfer length at 12, timeout at 16, data offset 80 at 20, sense offset 48 at
    // 24, CDB at 28; req must hold 4176 bytes.
    std::memset(req, 0, 4176);
    req[0] = 44;
    req[6] = 6;
    req[7] = 24;
    req[8] = 1;
    // Only the low 16 bits of xfer are stored.
    req[12] = static_cast<uint8_t>(xfer);
    req[13] = static_cast<uint8_t>(xfer >> 8);
    req[16] = 2;
    req[20] = 80;
    req[24] = 48;
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0xFF, 0};
    std::memcpy(req + 28, cdb, 6);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    // Only the 44-byte record goes in; the output spans the record, the sense area and xfer data
    // bytes from offset 80.
    return DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, req, 44, req, xfer + 80, got, &ov);
  }
  simdisk::Farm farm;
  HANDLE h = nullptr, ev = nullptr;
};

TEST_F(ScsiPassThrough, FillsStatusLengthsAndData) {
  uint8_t req[4176];
  DWORD got = 0;
  ASSERT_TRUE(inquiry(req, 255, &got));
  EXPECT_EQ(req[2], 0);                  // ScsiStatus
  EXPECT_EQ(req[7], 0);                  // no sense
  // A standard INQUIRY of 5 + 51 bytes, less than the 255 allowed.
  EXPECT_EQ(req[12], 56);                // transferred
  // The count returned is the data offset plus the data actually sent, not plus the 255 asked for.
  EXPECT_EQ(got, 80u + 56u);
  EXPECT_EQ(std::memcmp(req + 80 + 8, "SIMVEND ", 8), 0);
  auto log = farm.io_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 0xFF, 0}));
}

TEST_F(ScsiPassThrough, CheckConditionFaultReturnsSense) {
  // The fault answers INQUIRY on this drive with CHECK CONDITION, UNIT ATTENTION and additional
  // sense code 0x29.
  winsim::Fault f = simdisk::fault(winsim::DevOp::Scsi, winsim::Fault::Check);
  f.scsi_opcode = 0x12;
  f.error = winsim::SENSE_UNIT_ATTENTION;
  f.asc = 0x29;
  farm.fault("PhysicalDrive0", f);
  uint8_t req[4176];
  DWORD got = 0;
  ASSERT_TRUE(inquiry(req, 255, &got));
  EXPECT_EQ(req[2], winsim::SCSI_CHECK_CONDITION);
  // 18 bytes of fixed-format sense sit at offset 48: response code 0x70 at 0, sense key at 2,
  // additional sense code at 12.
  EXPECT_EQ(req[7], 18);
  EXPECT_EQ(req[48], 0x70);
  EXPECT_EQ(req[48 + 2], winsim::SENSE_UNIT_ATTENTION);
  EXPECT_EQ(req[48 + 12], 0x29);
  // A failed command counts no data as transferred.
  EXPECT_EQ(req[12], 0);
}

TEST_F(ScsiPassThrough, RefusesRecordsThatDoNotFit) {
  uint8_t req[4176];
  DWORD got = 0;
  std::memset(req, 0, sizeof req);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  req[0] = 44;
  req[6] = 6;
  req[12] = 0xFF;  // 255 bytes asked for but no room behind the data offset
  req[20] = 80;
  // Data offset 80 plus 255 bytes needs 335 bytes of output, and only 100 are given.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, req, 44, req, 100, &got, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  req[0] = 56;  // the 64-bit record's length is not this layout
  // Even with 4176 bytes of room, a record whose length field is not 44 is refused.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, req, 44, req, 4176, &got, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
