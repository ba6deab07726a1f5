// The RAID table: lookups in the built-in table, the raid-strings file
// (good, broken and hostile), and each array's path rules against the
// stand-in's per-path answers.
#include "disks/raidtab.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "common/startup/root.h"
#include "identity_fixture.h"
#include "support/test_env.h"
#include "winsim/devmap.h"

using disk_test::IdentityFarm;
using disk_test::record;
using winsim::DevOp;

namespace {

// Runs the call with stdout captured and returns what it printed, so the output is checked instead
// of shown.
std::string captured(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// The raid-strings file sits in the install root's config directory; write_file, load and TearDown
// all use this one path.
std::string raid_file() { return xrfs_test::install_root() + "/config/raid-strings"; }

// The file is removed at teardown, so a test that writes none sees the missing-file case.
class RaidTable : public IdentityFarm {
 protected:
  void TearDown() override {
    std::remove(raid_file().c_str());
    IdentityFarm::TearDown();
  }
  void write_file(const std::string& text) {
    std::ofstream(raid_file(), std::ios::binary) << text;
  }
  // Loads the file at verbosity 1; returns standard error.
  std::string load() {
    // The table is reset before each load, so the result depends only on the file now present and
    // not on an earlier load.
    raidtab_reset_for_tests();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    raid_strings_load(1);
    stdout_text = testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
  std::string stdout_text;
};

// A 28-character inquiry text from its three fields.
std::string inq(const std::string& vendor, const std::string& product, const std::string& rev = "0001") {
  // Each field is padded to its fixed end and cut if longer. For example, inq("DGC", "RAID 5") is
  // "DGC" plus five spaces, "RAID 5" plus ten spaces, then "0001", 28 characters in all.
  std::string s = vendor;
  s.resize(8, ' ');
  s += product;
  s.resize(24, ' ');
  s += rev;
  s.resize(28, ' ');
  return s;
}

TEST_F(RaidTable, DefaultTableLookups) {
  // The built-in table has 24 rows; one of them is an end row, as the print test below shows.
  EXPECT_EQ(raid_default_table().size(), 24u);
  struct {
    std::string inquiry;
    int type;
  } cases[] = {
      {inq("DGC", "RAID 5"), RAID_CLARIION},
      {inq("DGC", "LUNZ"), RAID_CLARIION},
      {inq("LSI", "VirtualDisk"), RAID_JBOD},
      {inq("LSI", "MegaRAID"), RAID_JBOD},
      {inq("LSI", "INF-01-00"), RAID_LSI},  // the catch-all row
      {inq("LSI", "Universal Xport"), RAID_LSI},
      {inq("ENGENIO", "anything"), RAID_LSI},
      {inq("IBM", "1814      FAStT"), RAID_LSI},
      {inq("IBM", "2145"), -1},
      {inq("SGI", "TP9500"), RAID_LSI},
      {inq("SGI", "TP9100"), -1},
      {inq("STK", "OPENstorage D280"), RAID_LSI},
      {inq("SEAGATE", "ST3300655FC"), RAID_SEAGATE},
      {inq("dgc", "RAID 5"), -1},  // case matters
      {"DG", -1},                  // shorter than the row's text
      {"", -1},
  };
  // raid_lookup returns the type of the matching row, or -1 when none matches; a lowercase vendor
  // or an inquiry shorter than the row's text finds nothing.
  for (auto& c : cases) EXPECT_EQ(raid_lookup(c.inquiry.c_str()), c.type) << c.inquiry;
}

TEST_F(RaidTable, FileReplacesTheTable) {
  // Each row is a quoted vendor, a quoted product (empty matches any product), then a type word.
  // Blanks and tabs separate the fields, and empty lines and lines starting with # are skipped.
  // The type word is known by its start and without regard to case, so "clariion and more" and
  // "LSIfoo" both load.
  write_file(
      "# local arrays\n"
      "\n"
      "\"ACME\" \"\" LSI\n"
      "  \"SIMVEND\"\t\"SIMLUN\"  clariion and more\n"
      "\"X\" \"Y\" LSIfoo\n");
  // A good file prints nothing to stderr, names itself on stdout and in a level-6 syslog line, and
  // replaces the table: its three rows are the only ones left.
  EXPECT_EQ(load(), "");
  const std::string path = std::string(get_install_root()) + "/config/raid-strings";
  EXPECT_EQ(stdout_text, "using " + path + " for raid type information\n\n");
  ASSERT_EQ(raid_active_table().size(), 3u);
  EXPECT_EQ(raid_lookup(inq("ACME", "whatever").c_str()), RAID_LSI);
  EXPECT_EQ(raid_lookup(inq("SIMVEND", "SIMLUN").c_str()), RAID_CLARIION);
  EXPECT_EQ(raid_lookup(inq("X", "Y").c_str()), RAID_LSI);
  EXPECT_EQ(raid_lookup(inq("DGC", "RAID 5").c_str()), -1);  // the default rows are gone
  EXPECT_NE(std::find(disk_test::syslog_lines().begin(), disk_test::syslog_lines().end(),
                      "6 using " + path + " for raid type information"),
            disk_test::syslog_lines().end());
}

// Any broken line empties the active table rather than falling back to the built-in one, and it
// gives one stderr report and one level-3 syslog line with the line number and reason. A line of
// blanks, or a # after blanks, is an error: only a # in the first column makes a comment.
TEST_F(RaidTable, BrokenLinesEmptyTheTable) {
  struct {
    const char* text;
    int line;
    const char* error;
  } cases[] = {
      {"# ok\nACME \"\" LSI\n", 2, "Missing initial \""},
      {"   \n", 1, "Missing initial \""},
      {"  # comment after blanks\n", 1, "Missing initial \""},
      {"\"ACME \"\" LSI\n\"B\" \"\" JBOD\n", 1, "No terminating \""},
      {"\"ACME\n", 1, "No terminating \""},
      {"\"ACME\" LSI\n", 1, "Missing \""},
      {"\"ACME\" \"PROD LSI\n", 1, "No terminating \""},
      {"\"ACME\" \"PROD\"   \n", 1, "Missing raid id string"},
      {"\"ACME\" \"PROD\" RAID5\n", 1, "Unrecognized raid id string"},
      {"\"ACME\" \"PROD\" L\n", 1, "Unrecognized raid id string"},
  };
  const std::string path = std::string(get_install_root()) + "/config/raid-strings";
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(c.text);
    disk_test::syslog_lines().clear();
    const std::string err = load();
    const std::string at = "parse failed at line " + std::to_string(c.line) + ": " + c.error;
    EXPECT_EQ(err, "raid_string file " + path + " " + at + "\n\n");
    ASSERT_EQ(disk_test::syslog_lines().size(), 1u);
    EXPECT_EQ(disk_test::syslog_lines()[0], "3 raid_string " + at);
    EXPECT_TRUE(raid_active_table().empty());
    // With the table emptied, even a built-in row such as DGC no longer matches.
    EXPECT_EQ(raid_lookup(inq("DGC", "RAID 5").c_str()), -1);
  }
}

// An over-long line, such as the 300-character comment, fails the whole load at its own line
// number, even though the lines before and after it are good.
TEST_F(RaidTable, ALineTooLongIsRefusedNeverReadInPieces) {
  // Its pieces would be lines of their own: the tail of a long comment, or
  // the rest of a row after its first 255 characters.
  for (const std::string& long_line :
       {"#" + std::string(299, 'c'), "\"" + std::string(250, 'v') + "\" \"\" LSI JBOD"}) {
    write_file("\"A\" \"\" JBOD\n" + long_line + "\n\"B\" \"\" LSI\n");
    EXPECT_NE(load().find("parse failed at line 2: Line longer than 255 characters\n"),
              std::string::npos);
    EXPECT_TRUE(raid_active_table().empty());
  }
  // A line of 255 characters, with or without a carriage return, is one line.
  for (const char* end : {"\n", "\r\n"}) {
    // The row with a 245-character vendor loads whole with either line ending, and its vendor
    // keeps its full length.
    write_file("\"" + std::string(245, 'v') + "\" \"\" LSI" + end);
    EXPECT_EQ(load(), "");
    ASSERT_EQ(raid_active_table().size(), 1u);
    EXPECT_EQ(raid_active_table()[0].string1.size(), 245u);
  }
}

// A FIFO at the path does not block the load, and the built-in table stays active: the very object
// raid_default_table returns.
TEST_F(RaidTable, AFifoInThePlaceOfTheFileIsNotWaitedOn) {
  ASSERT_EQ(mkfifo(raid_file().c_str(), 0600), 0);
  load();  // returns: nothing waits for a writer
  EXPECT_EQ(&raid_active_table(), &raid_default_table());
}

// A file with only comments gives an empty table, not the built-in one, so nothing matches
// afterwards.
TEST_F(RaidTable, OnlyCommentsMeanNoSpecialHandling) {
  write_file("# nothing here\n#\n");
  EXPECT_EQ(load(), "");
  EXPECT_TRUE(raid_active_table().empty());
  EXPECT_EQ(raid_lookup(inq("DGC", "RAID 5").c_str()), -1);
}

// With no file, the active table is the built-in one itself, and stdout says the default table is
// used.
TEST_F(RaidTable, MissingFileKeepsTheDefaultTable) {
  EXPECT_EQ(load(), "");
  const std::string path = std::string(get_install_root()) + "/config/raid-strings";
  EXPECT_EQ(stdout_text, "Raid inquiry file " + path + " not found,using default table\n\n");
  EXPECT_EQ(&raid_active_table(), &raid_default_table());
}

// raid_strings_print writes the built-in table in the file's own format. Read back, it gives every
// row but the end row, in the same order, with the same texts and types.
TEST_F(RaidTable, PrintedTableReadsBackAsTheDefault) {
  const std::string printed = captured([] { raid_strings_print(); });
  EXPECT_EQ(printed.substr(0, 28), "# Raid inquiry string table\n");
  EXPECT_NE(printed.find("  \"DGC\"         \"\"                    Clariion\n"), std::string::npos);
  EXPECT_NE(printed.find("  \"IBM\"         \"Universal Xport\"     LSI\n"), std::string::npos);
  write_file(printed);
  EXPECT_EQ(load(), "");
  const auto& def = raid_default_table();
  const auto& got = raid_active_table();
  ASSERT_EQ(got.size(), def.size() - 1);  // all rows but the end row
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].string1, def[i].string1);
    EXPECT_EQ(got[i].string2, def[i].string2);
    EXPECT_EQ(got[i].type, def[i].type);
  }
}

// ---- array path rules ----

std::vector<uint8_t> page_c0(int state, int byte9 = 0) {
  // Builds a 16-byte VPD page 0xC0 with length 12 in byte 3, the path state in byte 4 and the
  // given byte 9; a non-zero byte 9 is the unparseable case used for PhysicalDrive24.
  std::vector<uint8_t> p(16, 0);
  p[1] = 0xC0;
  p[3] = 12;
  p[4] = static_cast<uint8_t>(state);
  p[9] = static_cast<uint8_t>(byte9);
  return p;
}

// Builds mode page 0x25 of length 6, with the 32-bit id stored most significant byte first in
// bytes 4 to 7; the open code reports it in hex as the controller name.
std::vector<uint8_t> page_25(uint32_t id) {
  return {0x25, 6, 0, 0, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

// For a Clariion path, state 2 gives DVH_ACTIVE and state 1 gives DVH_PASSIVE; states 0 and 7, an
// unparseable page or a missing page each make the path unusable as LUNZ. Every path still gets
// its controller from page 0x25.
TEST_F(RaidTable, ClariionPathStates) {
  auto& L = farm.add_lun({.name = "dgc", .blocks = 1 << 16, .vendor = "DGC", .product = "RAID 5",
                          .serial80 = "CK2000"});
  struct {
    const char* dev;
    std::vector<uint8_t> c0;
    uint32_t flags;
    int unusable;
  } paths[] = {
      {"PhysicalDrive20", page_c0(2), DVH_ACTIVE, 0},
      {"PhysicalDrive21", page_c0(1), DVH_PASSIVE, 0},
      {"PhysicalDrive22", page_c0(0), 0, UNUSABLE_LUNZ},
      {"PhysicalDrive23", page_c0(7), 0, UNUSABLE_LUNZ},
      {"PhysicalDrive24", page_c0(2, 1), 0, UNUSABLE_LUNZ},  // unparseable
      {"PhysicalDrive25", {}, 0, UNUSABLE_LUNZ},             // no page 0xC0
  };
  // Each path gets the next id from 0x50060160, so the paths' controller names differ.
  uint32_t id = 0x50060160;
  for (auto& p : paths) {
    winsim::PathConfig cfg{.port = 2, .lunno = 4};
    if (!p.c0.empty()) cfg.vpd[0xC0] = p.c0;
    cfg.mode[0x25] = page_25(id++);
    farm.add_path(p.dev, L, cfg);
  }
  farm.install();
  // The count restarts so each path's expected controller matches the id it was built with; for
  // example, PhysicalDrive22, the third path, expects 50060162.
  id = 0x50060160;
  for (auto& p : paths) {
    SCOPED_TRACE(p.dev);
    dvhinfo d = record(p.dev);
    captured([&] { ASSERT_EQ(open(&d, 3), 0); });
    EXPECT_EQ(d.flags & (DVH_ACTIVE | DVH_PASSIVE | DVH_UNUSABLE),
              p.flags | (p.unusable ? uint32_t{DVH_UNUSABLE} : 0u));
    EXPECT_EQ(d.unusable, p.unusable);
    char want[16];
    std::snprintf(want, sizeof want, "%X", id++);
    EXPECT_STREQ(d.controller, want);
    EXPECT_TRUE(d.flags & DVH_CONTROLLER_KNOWN);
  }
  // Opening a LUNZ path at verbosity 3 prints the controller name, then the reason, then the
  // unusable mark, in that order.
  dvhinfo d = record("PhysicalDrive22");
  std::string out = captured([&] { open(&d, 3); });
  EXPECT_NE(out.find("dgc_special_handling: Controller name = <50060162>\n"
                     "PhysicalDrive22: Not bound or LUNZ\n"
                     "PhysicalDrive22: Path to lun 4 set to UNUSABLE mode\n"),
            std::string::npos);
}

// The RDAC mode page 0x2C: controller serials, modes and options; the
// default values (page control 2) carry the per-LUN ownership bytes.
std::vector<uint8_t> rdac_page(int mode34, int mode35, int options, int lun, int lun_byte) {
  // Builds a 72-byte page 0x2C with two 16-byte controller serials at offsets 2 and 18, the modes
  // at 34 and 35, the options at 39 and, for luns 0 to 31, an ownership byte at 40 plus the lun; a
  // lun of -1 writes no ownership byte.
  std::vector<uint8_t> p(72, 0);
  p[0] = 0x2C;
  p[1] = 70;
  std::memcpy(p.data() + 2, "SV12345678ABCDEF", 16);
  std::memcpy(p.data() + 18, "SV87654321FEDCBA", 16);
  p[34] = static_cast<uint8_t>(mode34);
  p[35] = static_cast<uint8_t>(mode35);
  p[39] = static_cast<uint8_t>(options);
  if (lun >= 0 && lun < 32) p[40 + lun] = static_cast<uint8_t>(lun_byte);
  return p;
}

// Each path answers 0x2C with current values and 0xAC, which is 0x2C with page control 2 in the
// top two bits, with default values carrying the ownership byte. Options 0x04 give AVT. Lun byte 1
// means owned, 2 means alternate (unusable without AVT) and 3 means a UTM LUN. Above lun 31 there
// is no such byte, so byte 9 of page 0xC9 decides; without that page the path is set active and a
// line says so.
TEST_F(RaidTable, LsiOwnershipRules) {
  auto& L = farm.add_lun({.name = "lsi", .blocks = 1 << 16, .vendor = "LSI",
                          .product = "INF-01-00", .serial80 = "LSI0005"});
  struct {
    const char* what;
    int lun, options, lun_byte;
    bool with_c9;
    int c9_state;
    uint32_t flags;
    int unusable;
  } cases[] = {
      {"owned LUN", 5, 0x04, 1, false, 0, DVH_ACTIVE | DVH_AVT, 0},
      {"alternate path with AVT", 5, 0x04, 2, false, 0, DVH_PASSIVE | DVH_AVT, 0},
      {"alternate path without AVT", 5, 0x00, 2, false, 0, DVH_RDAC | DVH_UNUSABLE,
       UNUSABLE_AVT_OFF},
      {"UTM LUN", 7, 0x04, 3, false, 0, DVH_AVT | DVH_UNUSABLE, UNUSABLE_UTM_LUN},
      {"LUN above 31, C9 says passive", 40, 0x04, 0, true, 2, DVH_PASSIVE | DVH_AVT, 0},
      {"LUN above 31, no C9", 40, 0x04, 0, false, 0, DVH_ACTIVE | DVH_AVT, 0},
  };
  // Case i goes on PhysicalDrive(20+i), and the loop below counts the same way.
  int n = 20;
  for (auto& c : cases) {
    winsim::PathConfig cfg{.port = 2, .lunno = c.lun};
    cfg.mode[0x2C] = rdac_page(1, 2, c.options, -1, 0);
    cfg.mode[0xAC] = rdac_page(0, 0, 0, c.lun, c.lun_byte);
    if (c.with_c9) {
      std::vector<uint8_t> c9(16, 0);
      c9[1] = 0xC9;
      c9[3] = 12;
      c9[9] = static_cast<uint8_t>(c.c9_state);
      cfg.vpd[0xC9] = c9;
    }
    farm.add_path("PhysicalDrive" + std::to_string(n++), L, cfg);
  }
  farm.install();
  n = 20;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    dvhinfo d = record(("PhysicalDrive" + std::to_string(n++)).c_str());
    std::string out = captured([&] { ASSERT_EQ(open(&d, 0), 0); });
    const uint32_t mask = DVH_ACTIVE | DVH_PASSIVE | DVH_AVT | DVH_RDAC | DVH_UNUSABLE;
    EXPECT_EQ(d.flags & mask, c.flags);
    EXPECT_EQ(d.unusable, c.unusable);
    // Every case reports the first serial in page 0x2C as its controller.
    EXPECT_STREQ(d.controller, "SV12345678ABCDEF");
    if (c.lun > 31 && !c.with_c9)
      EXPECT_EQ(out, "PhysicalDrive" + std::to_string(n - 1) +
                         ": Path to lun 40 (>31) set to ACTIVE mode (missing 0xC9 page)\n");
    else
      EXPECT_EQ(out, "");
  }
}

// Without page 0x2C the path is unusable with AVT off and not active, and verbosity 3 prints the
// failed request's result.
TEST_F(RaidTable, LsiWithoutRdacPageIsUnusable) {
  auto& L = farm.add_lun({.name = "lsi", .blocks = 1 << 16, .vendor = "LSI", .product = "X"});
  farm.add_path("PhysicalDrive20", L, {.port = 2});
  farm.install();
  dvhinfo d = record("PhysicalDrive20");
  std::string out = captured([&] { ASSERT_EQ(open(&d, 3), 0); });
  EXPECT_EQ(d.unusable, UNUSABLE_AVT_OFF);
  EXPECT_FALSE(d.flags & DVH_ACTIVE);
  EXPECT_NE(out.find("PhysicalDrive20: Unable to inquire for current RDAC info\t= -2"),
            std::string::npos);
}

// Called directly with a null handle: a peripheral type of 0x0C is printed as invalid, and the
// flags end as DVH_ACTIVE alone.
TEST_F(RaidTable, LsiPeripheralTypeOtherThanDiskIsLeftAlone) {
  uint8_t std_data[256] = {};
  std_data[0] = 0x0C;  // storage array controller
  dvhinfo d = record("PhysicalDrive0");
  std::string out = captured([&] { lsi_special_handling(nullptr, "PhysicalDrive0", std_data, &d, 3); });
  EXPECT_EQ(out, "PhysicalDrive0: Inquiry page[0] invalid value = 0xc\n");
  EXPECT_EQ(d.flags, DVH_ACTIVE);
}

// Inquiry byte 6 picks the Seagate port name: 0x50 gives Port A and 0x70 gives Port B. For 0x10
// the controller is the path's target designator instead.
TEST_F(RaidTable, SeagatePorts) {
  auto& L = farm.add_lun({.name = "sg", .blocks = 1 << 16, .vendor = "SEAGATE",
                          .product = "ST3300655FC", .naa = "5000C50001234567"});
  farm.add_path("PhysicalDrive20", L, {.port = 2, .tgt_designator = "5000C50001234568", .inquiry_byte6 = 0x50});
  farm.add_path("PhysicalDrive21", L, {.port = 3, .tgt_designator = "5000C50001234569", .inquiry_byte6 = 0x70});
  farm.add_path("PhysicalDrive22", L, {.port = 4, .tgt_designator = "5000C5000123456A", .inquiry_byte6 = 0x10});
  farm.install();
  const char* want[] = {"Port A", "Port B", "5000C5000123456A"};
  for (int i = 0; i < 3; ++i) {
    dvhinfo d = record(("PhysicalDrive" + std::to_string(20 + i)).c_str());
    ASSERT_EQ(open(&d), 0);
    EXPECT_STREQ(d.controller, want[i]);
    EXPECT_TRUE(d.flags & DVH_CONTROLLER_KNOWN);
  }
}

// The file accepts a Xyratex row, but opening a path prints its type value 4 as unknown and leaves
// the path usable.
TEST_F(RaidTable, XyratexRowIsAnUnknownType) {
  write_file("\"SIMVEND\" \"\" Xyratex\n");
  farm.install();
  dvhinfo d = record("PhysicalDrive0");
  std::string out = captured([&] { ASSERT_EQ(open(&d, 0), 0); });
  EXPECT_EQ(out, "PhysicalDrive0: Unknown 'raid_type' value 4\n");
  EXPECT_EQ(d.unusable, 0);
}

// With DVH_NO_FAILOVER set, open still loads the raid file, whose message prints, but the I/O log
// shows no INQUIRY (0x12) for page 0xC0 and no MODE SENSE (0x1A) for page 0x25. The 0x3F mask
// drops the page control bits from cdb byte 2.
TEST_F(RaidTable, NoFailoverAsksNothingButReadsTheFile) {
  auto& L = farm.add_lun({.name = "dgc", .blocks = 1 << 16, .vendor = "DGC", .product = "RAID 5"});
  farm.add_path("PhysicalDrive20", L, {.port = 2});
  farm.install();
  dvhinfo d = record("PhysicalDrive20");
  d.flags |= DVH_NO_FAILOVER;
  std::string out = captured([&] { ASSERT_EQ(open(&d, 1), 0); });
  EXPECT_NE(out.find("Raid inquiry file "), std::string::npos);
  for (auto& e : farm.io_log()) {
    if (e.op != DevOp::Scsi || e.cdb.size() < 3) continue;
    EXPECT_FALSE(e.cdb[0] == 0x12 && e.cdb[2] == 0xC0);
    EXPECT_FALSE(e.cdb[0] == 0x1A && (e.cdb[2] & 0x3F) == 0x25);
  }
  EXPECT_EQ(d.unusable, 0);
  EXPECT_TRUE(d.flags & DVH_ACTIVE);
}

}  // namespace
