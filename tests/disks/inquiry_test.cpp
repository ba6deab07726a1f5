// Inquiry decoding: the inquiry string, serials from page 0x80, designators
// of page 0x83 (malformed ones included), the identity run of a path and
// the built-in filter.
#include "disks/inquiry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "identity_fixture.h"
#include "winsim/devmap.h"

using disk_test::answer;
using disk_test::ascii;
using disk_test::designator;
using disk_test::IdentityFarm;
using disk_test::page80;
using disk_test::page83;
using disk_test::record;

namespace {

std::string captured(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

struct Page80Case {
  const char* what;
  std::vector<uint8_t> page;
  int rc;
  std::string serial;
};

TEST(GrokPage80, SerialTexts) {
  std::vector<uint8_t> overlong = {0x00, 0x80, 0x00, 200};
  for (int i = 0; i < 100; ++i) overlong.push_back(static_cast<uint8_t>('A' + i % 26));
  const Page80Case cases[] = {
      {"blanks dropped", page80("SN 12 34  "), 0, "SN1234"},
      {"hyphen refused", page80("SN-1234"), -1, "(untouched)"},
      {"empty page", page80(""), -1, "(untouched)"},
      {"only blanks", page80("    "), -1, ""},
      {"NUL ends it", page80(std::string("AB\0CD", 5)), 0, "AB"},
      {"control byte", page80("AB\x01" "C"), -1, "(untouched)"},
      // Longer than the serial text: its start and the MD5 digest of the whole.
      {"fitted past 63", overlong, 0,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZABCD~D8F43E5594CFD968DD8859452C18CAEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto buf = answer(c.page);
    char out[IDENTITY_TEXT_SIZE] = "(untouched)";
    EXPECT_EQ(grok_page_80("PhysicalDrive0", 0, buf.data(), out), c.rc);
    EXPECT_EQ(std::string(out), c.serial);
  }
}

TEST(GrokPage80, LengthBeyondThePageIsNotFollowed) {
  // A page length of 255 in a 10-byte buffer: only the 6 bytes there are read.
  const uint8_t page[10] = {0, 0x80, 0, 255, 'A', 'B', 'C', 'D', 'E', 'F'};
  char out[IDENTITY_TEXT_SIZE] = "";
  EXPECT_EQ(grok_page_80("d", 0, page, out, sizeof page), 0);
  EXPECT_STREQ(out, "ABCDEF");
}

TEST(GrokPage80, BadCharacterLine) {
  auto buf = answer(page80("SN-1"));
  char out[IDENTITY_TEXT_SIZE] = "";
  EXPECT_EQ(captured([&] { grok_page_80("PhysicalDrive3", 2, buf.data(), out); }),
            "PhysicalDrive3: Serial # page contains bad char index=6 char=0x2d\n");
}

struct Page83Case {
  const char* what;
  std::vector<uint8_t> page;
  int assoc;
  int rc;
  std::string text;
};

TEST(GrokPage83, DesignatorChoice) {
  const std::vector<uint8_t> naa = {0x60, 0x0A, 0x0B, 0x80, 0x00, 0x12, 0x00, 0x01};
  const std::vector<uint8_t> eui = {0x00, 0xA0, 0xB8, 0x00, 0x00, 0x00, 0x00, 0x42};
  std::vector<uint8_t> long_bin(40);
  for (int i = 0; i < 40; ++i) long_bin[i] = static_cast<uint8_t>(i);
  // A descriptor whose identifier length runs past the page's end.
  auto truncated = page83({designator(2, 0, 1, ascii("VENDOR  PRODUCT1")),
                           designator(1, 0, 3, naa)});
  truncated[4 + 20 + 3] = 60;

  const Page83Case cases[] = {
      {"NAA over a longer T10", page83({designator(2, 0, 1, ascii("SIMVEND SIMLUN SN0001")),
                                        designator(1, 0, 3, naa)}),
       0, 0, "600A0B8000120001"},
      {"EUI-64 over T10 and vendor", page83({designator(2, 0, 0, ascii("VS")),
                                              designator(2, 0, 1, ascii("T10ID")),
                                              designator(1, 0, 2, eui)}),
       0, 0, "00A0B80000000042"},
      {"vendor specific last", page83({designator(2, 0, 0, ascii("VSID"))}), 0, 0, "VSID"},
      {"wanted association only", page83({designator(1, 0, 3, naa),
                                          designator(1, 2, 3, {0x50, 0x05, 0x07, 0x68})}),
       2, 0, "50050768"},
      {"no such association", page83({designator(1, 0, 3, naa)}), 1, -1, "(untouched)"},
      {"longest NAA kept", page83({designator(1, 0, 3, {0x51, 0x02}), designator(1, 0, 3, naa)}),
       0, 0, "600A0B8000120001"},
      // Texts longer than 63 characters: their start and the MD5 digest of
      // the whole text (80 hexadecimal digits, 80 characters).
      {"binary past 31 bytes fitted", page83({designator(1, 0, 3, long_bin)}), 0, 0,
       "000102030405060708090A0B0C0D0E~C08C330030D24D3D8D8E0E4E1B13F650"},
      {"ASCII past 63 fitted", page83({designator(2, 0, 1, ascii(std::string(80, 'Q')))}), 0, 0,
       "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ~CFBBE5D10A9EAC6D73A1F0308E15B9AB"},
      {"other code set gives nothing", page83({designator(3, 0, 3, ascii("utf8"))}), 0, -1,
       "(untouched)"},
      {"overrunning designator ends the walk", truncated, 0, 0, "VENDOR  PRODUCT1"},
      {"types 4 to 15 passed over", page83({designator(1, 0, 4, {0, 1}), designator(1, 0, 9, {7}),
                                            designator(2, 0, 1, ascii("T"))}),
       0, 0, "T"},
      {"empty page", page83({}), 0, -1, "(untouched)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto buf = answer(c.page);
    char out[IDENTITY_TEXT_SIZE] = "(untouched)";
    EXPECT_EQ(grok_page_83("d", c.assoc, buf.data(), out, 0), c.rc);
    EXPECT_EQ(std::string(out), c.text);
  }
}

TEST(GrokPage83, PageLengthIsClampedToTheBuffer) {
  // A 16-bit page length of 0x0FFF over a 16-byte buffer: the one whole
  // designator inside is taken, nothing past the buffer is read.
  std::vector<uint8_t> p = page83({designator(1, 0, 3, {0xAB, 0xCD})});
  p[2] = 0x0F;
  p[3] = 0xFF;
  p.resize(16, 0xEE);
  char out[IDENTITY_TEXT_SIZE] = "";
  EXPECT_EQ(grok_page_83("d", 0, p.data(), out, 0, static_cast<int>(p.size())), 0);
  EXPECT_STREQ(out, "ABCD");
}

TEST(GrokPage83, TraceLines) {
  auto buf = answer(page83({designator(1, 0, 3, {0x60, 0x01}), designator(1, 2, 3, {0x50})}));
  char out[IDENTITY_TEXT_SIZE];
  EXPECT_EQ(captured([&] { grok_page_83("PhysicalDrive0", 2, buf.data(), out, 3); }),
            "PhysicalDrive0: WWNN page 0x83 length 11\n"
            "PhysicalDrive0: grok_page_83 looking for assoc 2\n"
            "PhysicalDrive0: WWNN descriptor (0/2) code set 1 assoc 0 (LUN) idtype 3\n"
            "PhysicalDrive0: WWNN NAA descriptor @ 0\n"
            "PhysicalDrive0: WWNN descriptor (6/1) code set 1 assoc 2 (Target) idtype 3\n"
            "PhysicalDrive0: WWNN NAA descriptor @ 6\n"
            "PhysicalDrive0: WWNN picking NAA descriptor <50>\n");
}

TEST(StandardInquiry, InquiryStringAndSerial) {
  uint8_t std_data[256] = {};
  std::memcpy(std_data + 8, "VEND    PRO\x07UCT         0A1 ", 28);
  char inquiry[32];
  inquiry_string_of(std_data, inquiry);
  EXPECT_STREQ(inquiry, "VEND    PRO UCT         0A1 ");  // the control byte became a blank

  struct {
    const char* what;
    std::string bytes;  // 20 bytes at 36
    int rc;
    std::string serial;
  } cases[] = {
      {"blanks left out", "  AB 12 CD          ", 0, "AB12CD"},
      {"stops at the first unprintable", "XY12 345\x01Z", 0, "XY12345"},
      {"unprintable in 36..43", "AB\x05" "CD", -1, "(untouched)"},
      {"nothing there", std::string(20, '\0'), -1, "(untouched)"},
      {"only blanks", std::string(20, ' '), -1, "(untouched)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(std_data + 36, 0, 20);
    std::memcpy(std_data + 36, c.bytes.data(), std::min<size_t>(c.bytes.size(), 20));
    char out[IDENTITY_TEXT_SIZE] = "(untouched)";
    EXPECT_EQ(std_inquiry_serial("d", std_data, out, 0), c.rc);
    EXPECT_EQ(std::string(out), c.serial);
  }
}

TEST_F(IdentityFarm, PathsOfOneLunShareTheirIdentity) {
  farm.install();
  dvhinfo a = record("PhysicalDrive2"), b = record("PhysicalDrive3");
  ASSERT_EQ(open(&a), 0);
  ASSERT_EQ(open(&b), 0);
  EXPECT_STREQ(a.inquiry, "SIMVEND SIMLUN          0001");
  EXPECT_STREQ(a.serial, "600A0B8000120001");  // the LUN's NAA designator
  EXPECT_STREQ(b.serial, a.serial);
  EXPECT_STREQ(a.controller, "5005076801000001");  // the target designator
  EXPECT_STREQ(b.controller, "5005076801000002");
  EXPECT_TRUE(a.flags & DVH_CONTROLLER_KNOWN);
}

TEST_F(IdentityFarm, SerialFallsBackFromDesignatorToPage80ToStandardData) {
  // No designator of the logical unit: the page-0x80 serial.
  auto& p80 = farm.add_lun({.name = "p80", .blocks = 1 << 16, .serial80 = "S 80 A",
                            .vpd = {{0x83, page83({designator(1, 2, 3, {0x50, 0x01})})}}});
  // Page 0x80 with a hyphen: the serial of the standard data (bytes 36..55).
  auto& hy = farm.add_lun({.name = "hy", .blocks = 1 << 16, .serial80 = "SN-77",
                           .vpd = {{0x83, page83({})}}});
  // A designator in a code set that gives no text is no serial, whatever the
  // verbosity.
  auto& u8 = farm.add_lun({.name = "u8", .blocks = 1 << 16, .serial80 = "U8SER",
                           .vpd = {{0x83, page83({designator(3, 0, 3, ascii("x"))})}}});
  farm.add_path("PhysicalDrive20", p80, {.port = 1});
  farm.add_path("PhysicalDrive21", hy, {.port = 1});
  farm.add_path("PhysicalDrive22", u8, {.port = 1});
  farm.install();
  struct {
    const char* dev;
    const char* serial;
    const char* controller;
  } want[] = {{"PhysicalDrive20", "S80A", "5001"},
              {"PhysicalDrive21", "SN-77", "default"},
              {"PhysicalDrive22", "U8SER", "default"}};
  for (auto& w : want) {
    for (int verbosity : {0, 3}) {
      SCOPED_TRACE(std::string(w.dev) + " verbosity " + std::to_string(verbosity));
      dvhinfo d = record(w.dev);
      testing::internal::CaptureStdout();
      ASSERT_EQ(open(&d, verbosity), 0);
      testing::internal::GetCapturedStdout();
      EXPECT_STREQ(d.serial, w.serial);
      EXPECT_STREQ(d.controller, w.controller);
      CloseHandle(d.handle);
      opened.pop_back();
    }
  }
}

TEST_F(IdentityFarm, CipricoTakesPage80BeforeTheDesignator) {
  auto& c = farm.add_lun({.name = "cip", .blocks = 1 << 16, .vendor = "Ciprico",
                          .serial80 = "CIP0042", .naa = "600A0B80001200FF"});
  farm.add_path("PhysicalDrive20", c, {.port = 1});
  farm.install();
  dvhinfo d = record("PhysicalDrive20");
  ASSERT_EQ(open(&d), 0);
  EXPECT_STREQ(d.serial, "CIP0042");
}

TEST_F(IdentityFarm, ControllerFromPage80WithoutPage83) {
  auto& l = farm.add_lun({.name = "noid", .blocks = 1 << 16, .serial80 = "ONLY80"});
  farm.add_path("PhysicalDrive20", l, {.port = 1});
  farm.install();
  // The stand-in lists 0x83 always; refuse it so that only 0x80 is there.
  winsim::Fault f = simdisk::fault(winsim::DevOp::Scsi, winsim::Fault::Check, -1);
  f.scsi_opcode = 0x12;
  f.error = 5;
  f.skip = 3;  // standard data, supported pages, page 0x80 pass
  farm.fault("PhysicalDrive20", f);
  dvhinfo d = record("PhysicalDrive20");
  std::string out = captured([&] { ASSERT_EQ(open(&d, 3), 0); });
  EXPECT_STREQ(d.controller, "ONLY80");
  EXPECT_TRUE(d.flags & DVH_CONTROLLER_KNOWN);
  EXPECT_NE(out.find("PhysicalDrive20: Unable to inquire for WWNN info\t= -2"), std::string::npos);
  EXPECT_NE(out.find("PhysicalDrive20: Serial# page 0x80 controller_name <ONLY80>\n"),
            std::string::npos);
}

TEST_F(IdentityFarm, FailedStandardInquiryMakesThePathUnusable) {
  farm.install();
  winsim::Fault f = simdisk::fault(winsim::DevOp::Scsi, winsim::Fault::Fail);
  f.scsi_opcode = 0x12;
  f.error = 1117;
  farm.fault("PhysicalDrive0", f);
  dvhinfo d = record("PhysicalDrive0");
  std::string out = captured([&] { EXPECT_EQ(open(&d, 2), -1); });
  EXPECT_NE(out.find("PhysicalDrive0: Unable to inquire for basic info\t= -1, errno = 1117\n"),
            std::string::npos);
  EXPECT_NE(out.find("PhysicalDrive0: Cannot get drive inquiry info\n"), std::string::npos);
  EXPECT_STREQ(d.inquiry, "unknown");
  EXPECT_STREQ(d.serial, "unknown");
  EXPECT_STREQ(d.controller, "unknown");
  EXPECT_EQ(d.unusable, UNUSABLE_NO_INQUIRY);
  EXPECT_FALSE(d.flags & DVH_ACTIVE);
}

TEST_F(IdentityFarm, ControlByteInTheProductBecomesABlank) {
  auto& l = farm.add_lun({.name = "ctl", .blocks = 1 << 16, .product = "AB\tCD"});
  farm.add_path("PhysicalDrive20", l, {.port = 1});
  farm.install();
  dvhinfo d = record("PhysicalDrive20");
  ASSERT_EQ(open(&d), 0);
  EXPECT_STREQ(d.inquiry, "SIMVEND AB CD           0001");
}

// Writes one filter slot: markers, the pattern padded with '!' past its end.
void set_slot(int slot, const std::string& pattern, bool markers = true) {
  unsigned char* s = inquiry_filter_table[slot];
  std::memcpy(s, markers ? "{([<" : "xxxx", 4);
  for (int i = 0; i < 28; ++i)
    s[4 + i] = static_cast<unsigned char>(i < static_cast<int>(pattern.size()) ? pattern[i] : '!');
  std::memcpy(s + 32, markers ? ">])}" : "xxxx", 4);
}

TEST_F(IdentityFarm, FilterAcceptsEverythingAsShipped) {
  for (auto& slot : inquiry_filter_table) {
    EXPECT_EQ(std::memcmp(slot, "{([<", 4), 0);
    EXPECT_EQ(slot[4], '!');
  }
  EXPECT_EQ(inquiry_filter("SIMVEND SIMLUN          0001"), 0);
  EXPECT_EQ(inquiry_filter(""), 0);
}

TEST_F(IdentityFarm, FilterRules) {
  set_slot(0, "SIMVEND *");
  set_slot(1, "ACME    DISK............0001");  // 28 characters, '.' any one
  set_slot(2, "OTHER   *", /*markers=*/false);  // passed over
  struct {
    const char* inquiry;
    int rc;
  } cases[] = {
      {"SIMVEND SIMLUN          0001", 0},
      {"SIMVEND ", 0},
      {"ACME    DISK-FAST-12345 0001", 0},
      {"ACME    DISK-FAST-12345 0002", -1},
      {"ACME    DISK", -1},  // shorter text: no match past its end
      {"OTHER   THING           0001", -1},
      {"unknown", -1},
  };
  for (auto& c : cases) EXPECT_EQ(inquiry_filter(c.inquiry), c.rc) << c.inquiry;

  // The count of active slots is taken once: a later patch counts only
  // after the reset.
  set_slot(3, "OTHER   *");
  EXPECT_EQ(inquiry_filter("OTHER   THING           0001"), -1);
  inquiry_filter_reset_for_tests();
  EXPECT_EQ(inquiry_filter("OTHER   THING           0001"), 0);
}

TEST_F(IdentityFarm, RejectedDeviceIsNotOpened) {
  set_slot(0, "ACME    *");
  farm.install();
  dvhinfo d = record("PhysicalDrive0");
  std::string out = captured([&] { EXPECT_EQ(open(&d, 2), -2); });
  EXPECT_NE(out.find("PhysicalDrive0: Inquiry string [SIMVEND SIMLUN          0001] filtered & "
                     "rejected\n"),
            std::string::npos);
  EXPECT_EQ(d.handle, nullptr);
}

// What identifies a LUN: a serial of its own, not "unknown" nor the words of
// its model alone (vendor, product, revision, blanks aside), which every LUN
// of the model would carry.
TEST(DiskIdentity, ASerialOfTheModelAloneIdentifiesNoLun) {
  const char* model = "SIMVEND SIMLUN          0001";
  const struct {
    const char* serial;
    bool identifies;
  } cases[] = {
      {"SN0001", true},
      {"600A0B8000120001", true},
      {"SIMVEND SIMLUNSN0001", true},  // the T10 form with the unit's serial
      {"SIM", true},                   // shorter than the vendor: not the model's words
      {"", false},
      {"unknown", false},
      {"   ", false},
      {"SIMVEND", false},
      {"SIMVEND SIMLUN", false},       // the T10 form without a serial
      {"SIMVENDSIMLUN", false},
      {"SIMVEND SIMLUN          0001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("serial \"") + c.serial + "\"");
    EXPECT_EQ(disk_serial_identifies(c.serial, model), c.identifies);
    EXPECT_EQ(disk_same_lun(c.serial, model, c.serial, model), c.identifies);
  }
  EXPECT_FALSE(disk_same_lun("SN0001", model, "SN0002", model));
  EXPECT_FALSE(disk_same_lun("SN0001", model, "SN0001", "OTHER   SIMLUN          0001"));
}

// A LUN without a serial number answers a page 0x83 T10 identifier of its
// vendor and product: it reads as "unknown", so two such LUNs are two disks
// (the one rule the labeler's rows, its proposals, its system-disk judgement
// and the server's path joining all go by). With a serial the identifier
// carries it and identifies the LUN.
TEST_F(IdentityFarm, AnIdentifierOfTheModelAloneIsNoSerial) {
  auto& x = farm.add_lun({.name = "x", .blocks = 1 << 16});
  auto& y = farm.add_lun({.name = "y", .blocks = 1 << 16});
  auto& s = farm.add_lun({.name = "s", .blocks = 1 << 16, .serial80 = "SNS1"});
  farm.add_path("PhysicalDrive20", x, {.port = 1});
  farm.add_path("PhysicalDrive21", x, {.port = 2});
  farm.add_path("PhysicalDrive22", y, {.port = 1});
  farm.add_path("PhysicalDrive23", s, {.port = 1});
  farm.install();
  dvhinfo x1 = record("PhysicalDrive20"), x2 = record("PhysicalDrive21"),
          y1 = record("PhysicalDrive22"), s1 = record("PhysicalDrive23");
  for (dvhinfo* d : {&x1, &x2, &y1, &s1}) ASSERT_EQ(open(d), 0) << d->devname;
  EXPECT_STREQ(x1.serial, "unknown");
  EXPECT_STREQ(y1.serial, "unknown");
  EXPECT_FALSE(disk_same_lun(x1, y1));
  EXPECT_FALSE(disk_same_lun(x1, x2));  // nothing tells that these two meet
  EXPECT_STREQ(s1.serial, "SIMVEND SIMLUNSNS1");
  EXPECT_TRUE(disk_same_lun(s1, s1));
}

// Identifiers longer than the serial text: two LUNs of one array whose T10
// identifiers differ only in their last characters stay two LUNs, the paths
// of each one LUN; one whose long identifier is its model's words and
// blanks alone identifies nothing, and its page 0x80 serial is taken.
TEST_F(IdentityFarm, IdentifiersLongerThanTheSerialTextKeepTheirIdentity) {
  const std::string volume = "SIMVEND SIMLUN          ARRAY-7F3A-CONTROLLER-PAIR-0001-VOLUME-GROUP-"
                             "SERIAL-00";
  const auto t10 = [](const std::string& id) {
    return std::map<int, std::vector<uint8_t>>{{0x83, page83({designator(2, 0, 1, ascii(id))})}};
  };
  auto& a = farm.add_lun({.name = "a", .blocks = 1 << 16, .serial80 = "SNA17",
                          .vpd = t10(volume + "17")});
  auto& b = farm.add_lun({.name = "b", .blocks = 1 << 16, .serial80 = "SNB42",
                          .vpd = t10(volume + "42")});
  auto& m = farm.add_lun({.name = "m", .blocks = 1 << 16, .serial80 = "SNM5",
                          .vpd = t10("SIMVEND SIMLUN" + std::string(60, ' '))});
  farm.add_path("PhysicalDrive20", a, {.port = 1});
  farm.add_path("PhysicalDrive21", a, {.port = 2});
  farm.add_path("PhysicalDrive22", b, {.port = 1});
  farm.add_path("PhysicalDrive23", m, {.port = 1});
  farm.install();
  dvhinfo a1 = record("PhysicalDrive20"), a2 = record("PhysicalDrive21"),
          b1 = record("PhysicalDrive22"), m1 = record("PhysicalDrive23");
  for (dvhinfo* d : {&a1, &a2, &b1, &m1}) ASSERT_EQ(open(d), 0) << d->devname;
  EXPECT_EQ(std::string(a1.serial).substr(0, IDENTITY_FIT_PREFIX + 1),
            volume.substr(0, IDENTITY_FIT_PREFIX) + "~");
  EXPECT_EQ(std::strlen(a1.serial), size_t{IDENTITY_TEXT_SIZE - 1});
  EXPECT_TRUE(disk_same_lun(a1, a2));
  EXPECT_FALSE(disk_same_lun(a1, b1));
  EXPECT_STRNE(a1.serial, b1.serial);
  EXPECT_STREQ(m1.serial, "SNM5");
}

}  // namespace
