// Reading, classifying and writing labels on the disk farm: labels written
// through one path and read through another, the exact write sets, damaged
// labels, the Windows layout rule, read failures, the wrap check with its
// restore, label removal, and the host's partition tools on image LUNs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disks/diskscan.h"
#include "disks/labelextract.h"
#include "disks/ovlp.h"
#include "disks/scsi.h"
#include "gpt_reader.h"
#include "label_fixture.h"
#include "winsim/status.h"

using disk_test::Buffers;
using disk_test::LabelFarm;
using disk_test::have_tool;
using winsim::DevOp;
using winsim::Fault;

namespace {

constexpr int64_t kRaw = int64_t{1} << 21;  // blocks of the fixture's LUNs

void expect_writes(const std::vector<winsim::IoLogEntry>& w,
                   const std::vector<std::pair<uint64_t, uint32_t>>& want) {
  ASSERT_EQ(w.size(), want.size());
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].offset, want[i].first) << i;
    EXPECT_EQ(w[i].length, want[i].second) << i;
    EXPECT_EQ(w[i].result, 0) << i;
  }
}

TEST_F(LabelFarm, EfiLabelWrittenThroughOnePathReadsBackThroughTheOther) {
  farm.install();
  for (int lun : {0, 3}) {
    SCOPED_TRACE(lun);
    const int bs = lun == 3 ? 4096 : 512;
    const int64_t r = 16384 / bs;
    char p0[32], p1[32], name[32];
    std::snprintf(p0, sizeof p0, "PhysicalDrive%d", 2 * lun);
    std::snprintf(p1, sizeof p1, "PhysicalDrive%d", 2 * lun + 1);
    std::snprintf(name, sizeof name, "XrfsDisk%d", lun);
    dvhinfo* a = open_path(p0);
    dvhinfo* b = open_path(p1);
    farm.clear_io_log();
    ASSERT_EQ(label(a, 0, name), 0);
    expect_writes(writes(), {{0, VHSIZE}, {uint64_t((kRaw - 1 - r) * bs), uint32_t(bs * (r + 1))}});
    EXPECT_EQ(a->voltype, 8);
    EXPECT_STREQ(a->label, name);

    Buffers buf;
    ASSERT_EQ(read_and_analyze(b, buf.b), 8);
    EXPECT_STREQ(b->label, name);
    const int64_t overhead = VHSIZE / bs + 16384 + r + 1;
    EXPECT_EQ(b->size, kRaw - overhead);
    EXPECT_EQ(b->max_size, b->max_efi);
    EXPECT_EQ(b->sector_size, bs);
    EXPECT_EQ(b->efi_found, 1);
    EXPECT_EQ(std::memcmp(b->gpt_tail, buf->primary + bs + 56, 64), 0);
    EXPECT_EQ(label_differs(b), 1);  // nothing requested on this record
  }
}

TEST_F(LabelFarm, VolumeHeaderLabelReadsBackAsVtoc) {
  farm.install();
  dvhinfo* a = open_path("PhysicalDrive2");
  dvhinfo* b = open_path("PhysicalDrive3");
  farm.clear_io_log();
  ASSERT_EQ(label(a, 7, "XrfsDisk1"), 0);
  expect_writes(writes(), {{0, VHSIZE}, {uint64_t(kRaw - 2) * 512, 1024}});
  Buffers buf;
  ASSERT_EQ(read_and_analyze(b, buf.b), 7);
  EXPECT_STREQ(b->label, "XrfsDisk1");
  EXPECT_EQ(b->size, a->size);
  EXPECT_EQ(b->ctq_depth, 16);
  EXPECT_EQ(b->max_size, b->max_vtoc);
  // The same header without the directory entry is a foreign volume header.
  uint8_t s[512];
  std::memcpy(s, buf->primary, 512);
  s[72] = 'Y';  // the word sum is made 0 again in the correction word
  const uint32_t csum = (uint32_t{s[16]} << 24 | s[17] << 16 | s[18] << 8 | s[19]) +
                        (uint32_t{'X'} << 24) - (uint32_t{'Y'} << 24);
  for (int i = 0; i < 4; ++i) s[16 + i] = static_cast<uint8_t>(csum >> (24 - 8 * i));
  ASSERT_EQ(label_checksum(s, 512), 0u);
  ASSERT_EQ(winsim::devmap_lun_write("lun1", 0, s, 512), 0);
  ASSERT_EQ(read_and_analyze(b, buf.b), 1);
}

TEST_F(LabelFarm, WindowsLayoutComesFirst) {
  farm.install();
  dvhinfo* d = open_path("PhysicalDrive4");
  struct Case {
    uint8_t type;
    int expect;
  } cases[] = {{0x07, 2}, {0x0C, 2}, {0x87, 2}, {0xC7, 2}, {0x83, 9}, {0x00, 0}};
  for (const Case& c : cases) {
    uint8_t mbr[512] = {};
    mbr[446 + 4] = c.type;
    mbr[446 + 8] = 63;
    mbr[446 + 12] = 0xFF;
    mbr[510] = c.expect == 0 ? 0 : 0x55;
    mbr[511] = c.expect == 0 ? 0 : 0xAA;
    ASSERT_EQ(winsim::devmap_lun_write("lun2", 0, mbr, 512), 0);
    Buffers buf;
    EXPECT_EQ(read_and_analyze(d, buf.b), c.expect) << std::hex << int(c.type);
  }
}

TEST_F(LabelFarm, DamagedLabelsAndTheExpectedName) {
  farm.install();
  dvhinfo* a = open_path("PhysicalDrive0");
  ASSERT_EQ(label(a, 8, "XrfsDisk0"), 0);
  dvhinfo* b = open_path("PhysicalDrive1");
  Buffers buf;

  // Another name than the one expected: kept, reported, unusable, still ours.
  std::snprintf(b->label, sizeof b->label, "Expected");
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_and_analyze(b, buf.b), 8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "xrlabel: Explicit configuration label verify failed for device PhysicalDrive1!\n"
            "xrlabel: expected <Expected> found <XrfsDisk0>!\n");
  EXPECT_STREQ(b->label, "XrfsDisk0");
  EXPECT_EQ(b->unusable, UNUSABLE_LABEL_MISSING);

  // A label block with a bad checksum: a GPT, but not ours.
  XrClose_Device(b);
  dvhinfo* c = open_path("PhysicalDrive1");
  uint8_t blk[512];
  ASSERT_EQ(winsim::devmap_lun_read("lun0", 34 * 512, blk, 512), 0);
  blk[5] ^= 1;
  ASSERT_EQ(winsim::devmap_lun_write("lun0", 34 * 512, blk, 512), 0);
  EXPECT_EQ(read_and_analyze(c, buf.b), 10);
  EXPECT_EQ(extract_xrlabel(buf->primary, LABEL_READ_SIZE, 512), nullptr);
  blk[5] ^= 1;
  ASSERT_EQ(winsim::devmap_lun_write("lun0", 34 * 512, blk, 512), 0);

  // The primary header lost, the backup intact: not usable as our label.
  const std::vector<uint8_t> zero(512, 0);
  ASSERT_EQ(winsim::devmap_lun_write("lun0", 512, zero.data(), 512), 0);
  EXPECT_EQ(read_and_analyze(c, buf.b), 9);
  const auto backup = lun_bytes("lun0", uint64_t(kRaw - 1) * 512, 512);
  EXPECT_EQ(std::memcmp(backup.data(), "EFI PART", 8), 0);
}

TEST_F(LabelFarm, HungLabelReadClosesTheDeviceAndKeepsItsBlockPooled) {
  farm.install();
  dvhinfo* d = open_path("PhysicalDrive0");
  farm.fault("PhysicalDrive0", simdisk::fault(DevOp::Read, Fault::Hang));
  Buffers buf;
  char err[DISK_ERRTEXT_SIZE] = "";
  testing::internal::CaptureStdout();
  EXPECT_EQ(XrReadLabel(d, buf.b, 3, err), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "xrlabel: Cannot wait for read label on device \"PhysicalDrive0\" - (258).\n");
  EXPECT_STREQ(err, "Cannot wait for read label on device \"PhysicalDrive0\" - (258).");
  EXPECT_EQ(d->handle, nullptr);
  EXPECT_EQ(d->unusable, UNUSABLE_NO_LABEL_READ);
  EXPECT_FALSE(d->flags & (DVH_ACTIVE | DVH_PASSIVE));
  EXPECT_EQ(winsim::devmap_pending_count(), 1u);
  ovlp* hung = nullptr;
  for (ovlp* o = ovlps; o; o = o->s_ovnext)
    if (o->tag && std::strcmp(o->tag, "rdlbl") == 0) hung = o;
  ASSERT_NE(hung, nullptr);
  EXPECT_EQ(ovlp_is_free(hung), 0);
  ovlp_free_all();
  EXPECT_EQ(winsim::devmap_complete_pending(), 1u);
  EXPECT_EQ(ovlp_is_free(hung), 1);

  // A short read and a read refused at once.
  dvhinfo* e = open_path("PhysicalDrive2");
  Fault s = simdisk::fault(DevOp::Read, Fault::Short);
  s.bytes = 4096;
  farm.fault("PhysicalDrive2", s);
  EXPECT_EQ(XrReadLabel(e, buf.b, 0, err), -1);
  EXPECT_STREQ(err, "Cannot read label on device \"PhysicalDrive2\" short read (4096).");
  dvhinfo* f = open_path("PhysicalDrive4");
  Fault x = simdisk::fault(DevOp::Read, Fault::Fail);
  x.error = ERROR_CRC;
  farm.fault("PhysicalDrive4", x);
  EXPECT_EQ(XrReadLabel(f, buf.b, 0, err), -1);
  EXPECT_STREQ(err, "Cannot read label on device \"PhysicalDrive4\" - (23).");
}

class WrapFarm : public LabelFarm {
 protected:
  void SetUp() override {
    LabelFarm::SetUp();
    auto& L = farm.add_lun({.name = "wrap", .blocks = uint64_t{1} << 33, .bs = 512,
                            .serial80 = "SNWRAP", .naa = "600A0B80001200FF", .wrap_bits = 31});
    farm.add_path("PhysicalDrive8", L, {.port = 2, .lunno = 8, .tgt_designator = "5005076801000001"});
    farm.install();
  }
};

TEST_F(WrapFarm, WrapAfterThePrimaryRestoresTheOldLabelAndOnlyThatLunSkipsItsBackup) {
  dvhinfo* d = open_path("PhysicalDrive8");
  std::vector<uint8_t> old(VHSIZE);
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_EQ(winsim::devmap_lun_write("wrap", 0, old.data(), old.size()), 0);
  farm.clear_io_log();
  int64_t limit = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(label(d, 8, "Big", 0, &limit), -1);
  testing::internal::GetCapturedStdout();
  const int64_t max31 = (int64_t{1} << 31) - 18465;
  EXPECT_EQ(limit, max31);
  EXPECT_EQ(d->max_efi, max31);
  EXPECT_EQ(d->unusable, UNUSABLE_WRAP_31);
  EXPECT_TRUE(d->flags & DVH_TOO_LARGE);
  EXPECT_TRUE(d->flags & DVH_ACTIVE);  // the path state stays for a wrap
  EXPECT_EQ(wrap_seen, 1);
  EXPECT_EQ(d->voltype, 0);
  // The primary, then the whole old area back; no backup at the end.
  expect_writes(writes(), {{0, VHSIZE}, {0, VHSIZE}});
  EXPECT_EQ(lun_bytes("wrap", 0, VHSIZE), old);

  // Whether a LUN wraps is its own: another LUN labelled after the wrap,
  // and unlabelled, still gets its backup section written and cleared.
  dvhinfo* e = open_path("PhysicalDrive0");
  farm.clear_io_log();
  ASSERT_EQ(label(e, 8, "XrfsDisk0"), 0);
  expect_writes(writes(), {{0, VHSIZE}, {uint64_t(kRaw - 33) * 512, 33 * 512}});
  EXPECT_EQ(std::memcmp(lun_bytes("lun0", uint64_t(kRaw - 1) * 512, 8).data(), "EFI PART", 8), 0);
  Buffers first, work;
  ASSERT_EQ(XrReadLabel(e, first.b, 0, nullptr), 0);
  label_buffers_copy(work.b, first.b);
  ASSERT_EQ(XrBuildNullLabel(work.b, e), 0);
  farm.clear_io_log();
  ASSERT_EQ(XrWriteLabel(e, work.b, 0, nullptr), 0);
  expect_writes(writes(), {{uint64_t(kRaw - 2) * 512, 1024}, {0, VHSIZE}});
  EXPECT_EQ(lun_bytes("lun0", uint64_t(kRaw - 1) * 512, 512), std::vector<uint8_t>(512, 0));
}

TEST_F(WrapFarm, ABackupThatWouldWrapOntoTheLabelIsNotWritten) {
  // A data size within the wrap limit passes the check, but the backup's
  // place at the end of the LUN reaches past 2^31 blocks: written there, it
  // would land on lower blocks of the wrapping LUN.
  dvhinfo* d = open_path("PhysicalDrive8");
  farm.clear_io_log();
  testing::internal::CaptureStdout();
  ASSERT_EQ(label(d, 8, "Small", (int64_t{1} << 31) - 4096), 0);
  testing::internal::GetCapturedStdout();
  expect_writes(writes(), {{0, VHSIZE}});
  Buffers buf;
  ASSERT_EQ(read_and_analyze(d, buf.b), 8);
  EXPECT_STREQ(d->label, "Small");
}

TEST_F(WrapFarm, LabelWithinTheWrapLimitIsWritten) {
  dvhinfo* d = open_path("PhysicalDrive8");
  int64_t limit = -1;
  ASSERT_EQ(label(d, 8, "Small", (int64_t{1} << 31) - 4096, &limit), 0);
  EXPECT_EQ(limit, 0);
  EXPECT_EQ(d->size, (int64_t{1} << 31) - 4096);
  EXPECT_EQ(wrap_seen, 0);
}

TEST_F(LabelFarm, RestoreAfterTheWrapCheckClosedTheDevice) {
  farm.install();
  dvhinfo* d = open_path("PhysicalDrive0");
  std::vector<uint8_t> old(VHSIZE, 0x5A);
  ASSERT_EQ(winsim::devmap_lun_write("lun0", 0, old.data(), old.size()), 0);
  // Reads: the listing's label read, the old label, the old primary and
  // backup areas, the first block; the last block fails.
  Fault f = simdisk::fault(DevOp::Read, Fault::Fail);
  f.skip = 5;
  f.error = ERROR_CRC;
  farm.fault("PhysicalDrive0", f);
  farm.clear_io_log();
  testing::internal::CaptureStdout();
  EXPECT_EQ(label(d, 8, "XrfsDisk0"), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(d->unusable, UNUSABLE_NO_LAST_BLOCK);
  EXPECT_EQ(d->handle, nullptr);
  expect_writes(writes(), {{0, VHSIZE}, {0, VHSIZE}});
  EXPECT_EQ(lun_bytes("lun0", 0, VHSIZE), old);
}

TEST_F(LabelFarm, FailedPrimaryWriteIsPutBackAndWritesNothingElse) {
  farm.install();
  dvhinfo* d = open_path("PhysicalDrive0");
  std::vector<uint8_t> old(VHSIZE, 0x5A);
  struct Case {
    const char* what;
    Fault fault;
    const char* said;
    size_t writes;  // the failed one and the put-back
  };
  Fault refused = simdisk::fault(DevOp::Write, Fault::Fail);
  refused.error = ERROR_IO_DEVICE;
  Fault torn = simdisk::fault(DevOp::Write, Fault::Short);
  torn.bytes = 4096;
  const Case cases[] = {
      {"refused by the device", refused,
       "xrlabel: Cannot write primary label on dev \"PhysicalDrive0\" - ", 1},
      {"torn", torn,
       "xrlabel: Cannot write primary label on device \"PhysicalDrive0\" short write (4096).", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(winsim::devmap_lun_write("lun0", 0, old.data(), old.size()), 0);
    farm.fault("PhysicalDrive0", c.fault);
    farm.clear_io_log();
    testing::internal::CaptureStdout();
    EXPECT_EQ(label(d, 8, "XrfsDisk0"), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(c.said, 0), 0u) << out;
    // A write the device took may have landed in part: the old area goes back.
    const auto w = writes();
    ASSERT_EQ(w.size(), c.writes);
    if (c.writes == 2) {
      EXPECT_EQ(w[1].offset, 0u);
      EXPECT_EQ(w[1].length, uint32_t(VHSIZE));
      EXPECT_EQ(w[1].result, 0);
    }
    EXPECT_EQ(lun_bytes("lun0", 0, VHSIZE), old);
    EXPECT_NE(d->voltype, 8);
  }
}

TEST_F(LabelFarm, RemovalWritesZerosAndClearsTheBackupHeader) {
  farm.install();
  dvhinfo* d = open_path("PhysicalDrive0");
  ASSERT_EQ(label(d, 8, "XrfsDisk0"), 0);
  Buffers first, work;
  ASSERT_EQ(XrReadLabel(d, first.b, 0, nullptr), 0);
  label_buffers_copy(work.b, first.b);
  ASSERT_EQ(XrBuildNullLabel(work.b, d), 0);
  farm.clear_io_log();
  ASSERT_EQ(XrWriteLabel(d, work.b, 0, nullptr), 0);
  // The backup goes first: a removal cut between the two leaves no backup
  // without its label.
  expect_writes(writes(), {{uint64_t(kRaw - 2) * 512, 1024}, {0, VHSIZE}});
  EXPECT_EQ(d->voltype, 0);
  EXPECT_STREQ(d->label, "   ");
  EXPECT_EQ(lun_bytes("lun0", uint64_t(kRaw - 1) * 512, 512), std::vector<uint8_t>(512, 0));
  Buffers again;
  EXPECT_EQ(read_and_analyze(d, again.b), 0);
}

// The host's own partition tools on a label written to an image-file LUN.
class ToolFarm : public LabelFarm {
 protected:
  void SetUp() override {
    LabelFarm::SetUp();
    image = xrfs_test::base_dir() + "/tool" + std::to_string(counter++) + ".img";
    auto& L = farm.add_lun({.name = "img", .store = image, .blocks = kRaw, .bs = 512,
                            .serial80 = "SNIMG", .naa = "600A0B80001200EE"});
    farm.add_path("PhysicalDrive8", L, {.port = 2, .lunno = 8});
    farm.install();
  }
  void TearDown() override {
    LabelFarm::TearDown();
    std::remove(image.c_str());
  }
  std::string image;
  static inline int counter = 0;
};

TEST_F(ToolFarm, SgdiskAndSfdiskAcceptTheEfiLabel) {
  if (!have_tool("sgdisk") || !have_tool("sfdisk")) GTEST_SKIP() << "gdisk/fdisk not installed";
  dvhinfo* d = open_path("PhysicalDrive8");
  ASSERT_EQ(label(d, 8, "XrfsDisk8"), 0);
  const auto v = disk_test::run_tool("sgdisk -v " + image);
  EXPECT_NE(v.out.find("No problems found."), std::string::npos) << v.out;
  const auto dump = disk_test::run_tool("sfdisk -d " + image);
  ASSERT_EQ(dump.status, 0) << dump.out;
  Buffers reread;
  ASSERT_EQ(read_and_analyze(d, reread.b), 8);  // the disk GUID of the label written
  const guid g = guid_from_disk(d->gpt_tail);
  char id[GUID_TEXT_LEN];
  guid_to_text(&g, id);
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  for (const std::string& line :
       {std::string("label: gpt\n"), "label-id: " + upper + "\n", std::string("first-lba: 34\n"),
        "last-lba: " + std::to_string(kRaw - 34) + "\n",
        std::string("start=        2048, size=     ") + std::to_string(kRaw - 18465),
        std::string("name=\"HYFS-LABEL\""), std::string("name=\"HYFS-DATA\""),
        std::string("name=\"HYFS-XrfsDisk8\"")})
    EXPECT_NE(dump.out.find(line), std::string::npos) << line << "\n" << dump.out;
  if (have_tool("blkid")) {
    const auto b = disk_test::run_tool("blkid -p -o export " + image);
    EXPECT_NE(b.out.find("PTTYPE=gpt"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find(std::string("PTUUID=") + id), std::string::npos) << b.out;
  }

  // Removed: nothing left for the tools.
  Buffers first, work;
  ASSERT_EQ(XrReadLabel(d, first.b, 0, nullptr), 0);
  label_buffers_copy(work.b, first.b);
  ASSERT_EQ(XrBuildNullLabel(work.b, d), 0);
  ASSERT_EQ(XrWriteLabel(d, work.b, 0, nullptr), 0);
  const auto gone = disk_test::run_tool("sgdisk -v " + image);
  EXPECT_NE(gone.out.find("Creating new GPT entries"), std::string::npos) << gone.out;
  if (have_tool("blkid")) {
    EXPECT_EQ(disk_test::run_tool("blkid -p " + image).status, 2);
  }
}

TEST_F(ToolFarm, BlkidSeesBothVolumeHeaderViews) {
  if (!have_tool("blkid")) GTEST_SKIP() << "blkid not installed";
  dvhinfo* d = open_path("PhysicalDrive8");
  ASSERT_EQ(label(d, 7, "XrfsDisk8", 0, nullptr, 1), 0);
  EXPECT_NE(disk_test::run_tool("blkid -p -o export " + image).out.find("PTTYPE=sun"),
            std::string::npos);
  ASSERT_EQ(label(d, 7, "XrfsDisk8", 0, nullptr, 0), 0);
  const auto plain = disk_test::run_tool("blkid -p -o export " + image);
  EXPECT_NE(plain.out.find("PTTYPE=sgi"), std::string::npos) << plain.out;
  if (have_tool("fdisk")) {
    const auto f = disk_test::run_tool("fdisk -t sgi -l " + image);
    EXPECT_EQ(f.out.find("wrong checksum"), std::string::npos) << f.out;
  }
  // One corrupted byte and the tools find nothing.
  uint8_t s[512];
  ASSERT_EQ(winsim::devmap_lun_read("img", 0, s, 512), 0);
  s[200] ^= 0x10;
  ASSERT_EQ(winsim::devmap_lun_write("img", 0, s, 512), 0);
  EXPECT_EQ(disk_test::run_tool("blkid -p " + image).status, 2);
}

// LUNs past 2^32 blocks, where the "short32" forms lay a label out for 2^32
// blocks and write no backup at the LUN's end.
constexpr int64_t kBig = (int64_t{1} << 32) + (int64_t{1} << 16);
constexpr int64_t k2to32 = int64_t{1} << 32;

// The disk GUID of a whole GPT copy at block lba of a LUN of 512-byte
// blocks (the tests' own reader); empty when there is none.
std::string gpt_header_guid(const std::string& lun, int64_t lba) {
  return gpt_reader::gpt_copy(lun, uint64_t(lba), 512);
}

class BigLunFarm : public LabelFarm {
 protected:
  void SetUp() override {
    LabelFarm::SetUp();
    auto& L = farm.add_lun({.name = "big", .blocks = uint64_t(kBig), .bs = 512,
                            .serial80 = "SNBIG", .naa = "600A0B80001200BB"});
    farm.add_path("PhysicalDrive8", L, {.port = 2, .lunno = 8});
    farm.install();
  }
  // The old label: a full-size EFI label, as written on this LUN or, with
  // grown, as written while the LUN had 2^32 blocks (its backup at block
  // 2^32 - 1, where its primary's AlternateLBA points).
  std::string old_label(bool grown) {
    dvhinfo* d = open_path("PhysicalDrive8");
    if (grown) d->raw_capacity = k2to32;
    EXPECT_EQ(label(d, 8, "old"), 0);
    const int64_t backup = grown ? k2to32 - 1 : kBig - 1;
    const std::string guid = gpt_header_guid("big", 1);
    EXPECT_EQ(gpt_header_guid("big", backup), guid);
    return guid;
  }
};

// Whatever the new label's form, no backup GPT of the old label is left
// where a partition tool looks for one (the LUN's last block, and the block
// the old primary's AlternateLBA names): it would bring the old label back
// over the new one. The short forms, which write no backup at the end,
// clear it there as its own first write.
TEST_F(BigLunFarm, NoBackupOfTheOldLabelIsLeftAfterAnyRelabel) {
  const struct Case {
    const char* what;
    bool grown;
    int type;      // 7, 8; 0 removes the label
    int64_t size;
  } cases[] = {
      {"EFI short32 over EFI", false, 8, LABEL_SIZE_SHORT32},
      {"VTOC short32 over EFI", false, 7, LABEL_SIZE_SHORT32},
      {"EFI over EFI", false, 8, 0},
      {"EFI short32 over the EFI label of a LUN that grew", true, 8, LABEL_SIZE_SHORT32},
      {"EFI over the EFI label of a LUN that grew", true, 8, 0},
      {"VTOC short32 over the EFI label of a LUN that grew", true, 7, LABEL_SIZE_SHORT32},
      {"removal of the EFI label of a LUN that grew", true, 0, 0},
  };
  const std::vector<uint8_t> zero(65536, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint64_t off : {uint64_t{0}, uint64_t(k2to32 - 64) * 512, uint64_t(kBig - 128) * 512})
      ASSERT_EQ(winsim::devmap_lun_write("big", off, zero.data(), zero.size()), 0);
    const std::string old = old_label(c.grown);
    dvhinfo* d = open_path("PhysicalDrive8");
    if (c.type != 0) {
      ASSERT_EQ(label(d, c.type, "new", c.size), 0);
    } else {
      Buffers first, work;
      ASSERT_EQ(XrReadLabel(d, first.b, 0, nullptr), 0);
      label_buffers_copy(work.b, first.b);
      ASSERT_EQ(XrBuildNullLabel(work.b, d), 0);
      ASSERT_EQ(XrWriteLabel(d, work.b, 0, nullptr), 0);
    }
    for (int64_t lba : {kBig - 1, k2to32 - 1})
      EXPECT_NE(gpt_header_guid("big", lba), old) << "the old label's backup at block " << lba;
    const std::string now = gpt_header_guid("big", 1);
    // What is left at the end is the new label's own backup, or nothing.
    const std::string end = gpt_header_guid("big", kBig - 1);
    EXPECT_TRUE(end.empty() || (c.type == 8 && c.size == 0 && end == now)) << end;
    Buffers again;
    dvhinfo* e = open_path("PhysicalDrive8");
    EXPECT_EQ(read_and_analyze(e, again.b), c.type);
    if (c.type != 0) {
      EXPECT_STREQ(e->label, "new");
    }
  }
}

// The same through the host's partition tool: after a "short32" relabel of
// a LUN past 2^32 blocks the tool shows the new label's partitions, and
// when the primary table is lost (as the tool meets a damaged disk) its
// recovery finds no backup that brings the old label's partitions back.
TEST_F(LabelFarm, SgdiskFindsNoOldLabelAfterAShortRelabelOfAHugeLun) {
  if (!have_tool("sgdisk")) GTEST_SKIP() << "gdisk not installed";
  const std::string image = xrfs_test::base_dir() + "/huge.img";
  std::remove(image.c_str());
  auto& L = farm.add_lun({.name = "huge", .store = image, .blocks = uint64_t(kBig), .bs = 512,
                          .serial80 = "SNHUGE", .naa = "600A0B80001200EF"});
  farm.add_path("PhysicalDrive8", L, {.port = 2, .lunno = 8});
  farm.install();
  dvhinfo* d = open_path("PhysicalDrive8");
  ASSERT_EQ(label(d, 8, "old"), 0);
  // The last block of each label's data partition, as the tool lists it.
  const std::string old_end = std::to_string(kBig - 18465 + 2048 - 1);
  const std::string new_end = std::to_string(k2to32 - 18465 + 2048 - 1);
  ASSERT_NE(disk_test::run_tool("sgdisk -p " + image).out.find(old_end), std::string::npos);
  ASSERT_EQ(label(d, 8, "new", LABEL_SIZE_SHORT32), 0);
  const auto p = disk_test::run_tool("sgdisk -p " + image);
  EXPECT_NE(p.out.find(new_end), std::string::npos) << p.out;
  EXPECT_EQ(p.out.find(old_end), std::string::npos) << p.out;
  const std::vector<uint8_t> zero(512, 0);
  ASSERT_EQ(winsim::devmap_lun_write("huge", 512, zero.data(), zero.size()), 0);
  const auto recovered = disk_test::run_tool("sgdisk -p " + image);
  EXPECT_EQ(recovered.out.find(old_end), std::string::npos) << recovered.out;
  std::remove(image.c_str());
}

}  // namespace
