// Bytes that are not a label of this system, or not a whole one, through
// every reader: the analysis of a label read through the LUN's other path,
// label extraction from the same bytes, and volume discovery with its log.
// Each case damages or rewrites a label the library wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disks/crc.h"
#include "disks/diskscan.h"
#include "disks/labelextract.h"
#include "disks/scsi.h"
#include "disks/vhlabel.h"
#include "label_fixture.h"

using disk_test::Buffers;
using disk_test::LabelFarm;

namespace {

uint32_t get_le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The first 32 KiB of a LUN, changed in place and written back.
struct Area {
  std::string lun;
  uint32_t bs;
  std::vector<uint8_t> bytes;
  Area(const std::string& l, uint32_t b) : lun(l), bs(b), bytes(LABEL_READ_SIZE) {
    EXPECT_EQ(winsim::devmap_lun_read(lun, 0, bytes.data(), bytes.size()), 0);
  }
  void write() { EXPECT_EQ(winsim::devmap_lun_write(lun, 0, bytes.data(), bytes.size()), 0); }
  uint8_t* header() { return &bytes[bs]; }
  // Recomputes the GPT's entry-array and header CRCs.
  void seal_gpt() {
    uint8_t* h = header();
    const uint32_t n = get_le32(h + 80) * get_le32(h + 84);
    put_le32(h + 88, crc32_compute(&bytes[2 * bs], int(n)));
    put_le32(h + 16, 0);
    put_le32(h + 16, crc32_compute(h, int(get_le32(h + 12))));
  }
  // Gives the label block at byte at a name that fills its 256 bytes, no
  // terminator, starting with the name written, and seals the block again.
  void overlong_name(size_t at) {
    uint8_t* b = &bytes[at];
    std::memset(b + 6, 'x', LB_NAME_SIZE - 6);
    put_be32(b + LB_OFF_CHECKSUM, 0);
    put_be32(b + LB_OFF_CHECKSUM, 0u - label_checksum(b, LABEL_BLOCK_SIZE));
  }
  // Keeps the volume header's word sum 0 after a word changed by delta.
  void seal_vh(uint32_t delta) { put_be32(&bytes[16], get_be32(&bytes[16]) - delta); }
};

struct Case {
  const char* what;
  int kind;                              // 7 or 8: the label written first
  uint32_t bs;
  std::function<void(Area&)> change;
  int analysed;                          // volume type through the other path
  bool extracted;                        // extract_xrlabel finds a block
  bool listed;                           // discovery lists the LUN
  const char* logged;                    // a text of discovery's log line, or null
  int64_t size = 0;                      // the data size read, when listed (0: not checked)
};

class LabelReaders : public LabelFarm {};

TEST_F(LabelReaders, BytesThatAreNoWholeLabelAreNoLabelToAnyReader) {
  farm.install();
  const Case cases[] = {
      {"a whole EFI label", 8, 512, [](Area&) {}, 8, true, true, nullptr, (1 << 21) - 18465},
      {"a whole volume header", 7, 512, [](Area&) {}, 7, true, true, nullptr},
      {"an EFI label block of zeros", 8, 512,
       [](Area& a) { std::memset(&a.bytes[34 * 512], 0, LABEL_BLOCK_SIZE); }, 10, false, false,
       "has a damaged XRFS label (bad label block)"},
      {"a volume-header label block of zeros", 7, 512,
       [](Area& a) { std::memset(&a.bytes[1024], 0, LABEL_BLOCK_SIZE); }, 1, false, false,
       "has a damaged XRFS label (bad label block)"},
      {"a volume-header size past the LUN", 7, 512,
       [](Area& a) {
         const uint32_t old = get_be32(&a.bytes[312]);
         put_be32(&a.bytes[312], 0xFFFFFFF0u);
         a.seal_vh(0xFFFFFFF0u - old);
       },
       1, true, false, "data ends at sector 4294969328 of 512 bytes, past the end of the LUN at "
                       "block 2097152 of 512 bytes"},
      {"one flipped byte of the header CRC", 8, 512, [](Area& a) { a.header()[17] ^= 0x01; }, 9,
       false, false, "has a damaged XRFS label (bad headerCRC32)"},
      {"one flipped byte of the entry-array CRC", 8, 512,
       [](Area& a) {
         a.header()[89] ^= 0x01;
         put_le32(a.header() + 16, 0);
         put_le32(a.header() + 16, crc32_compute(a.header(), 512));
       },
       9, false, false, "has a damaged XRFS label (bad partitionEntryArrayCRC32)"},
      {"entries 256 bytes apart, as the header says", 8, 512,
       [](Area& a) {
         std::vector<uint8_t> e(&a.bytes[1024], &a.bytes[1024 + 9 * 128]);
         std::memset(&a.bytes[1024], 0, 9 * 256);
         for (int i = 0; i < 9; ++i) std::memcpy(&a.bytes[1024 + 256 * i], &e[128 * i], 128);
         put_le32(a.header() + 84, 256);
         a.seal_gpt();
       },
       8, true, true, nullptr, (1 << 21) - 18465},
      {"entries 256 bytes apart at 4096-byte sectors", 8, 4096,
       [](Area& a) {
         std::vector<uint8_t> e(&a.bytes[8192], &a.bytes[8192 + 9 * 128]);
         std::memset(&a.bytes[8192], 0, 9 * 256);
         for (int i = 0; i < 9; ++i) std::memcpy(&a.bytes[8192 + 256 * i], &e[128 * i], 128);
         put_le32(a.header() + 84, 256);
         a.seal_gpt();
       },
       8, true, true, nullptr, (1 << 21) - 16645},
      // A name longer than its field: cut, it could be another disk's name.
      {"a volume-header label name filling its field", 7, 512,
       [](Area& a) { a.overlong_name(1024); }, 1, true, false,
       "has a damaged XRFS label (label name longer than 255 characters)"},
      {"an EFI label name filling its field", 8, 512, [](Area& a) { a.overlong_name(34 * 512); },
       10, true, false, "has a damaged XRFS label (label name longer than 255 characters)"},
      {"another system's GPT", 8, 512,
       [](Area& a) {
         a.bytes[1024] ^= 0xFF;  // entry 0's type
         a.seal_gpt();
       },
       10, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int lun = c.bs == 4096 ? 3 : 0;
    const std::string lun_name = "lun" + std::to_string(lun);
    const std::string writer = "PhysicalDrive" + std::to_string(2 * lun);
    const std::string reader = "PhysicalDrive" + std::to_string(2 * lun + 1);
    // Only this LUN carries a label.
    const std::vector<uint8_t> zero(LABEL_READ_SIZE, 0);
    for (int l = 0; l < 4; ++l)
      ASSERT_EQ(winsim::devmap_lun_write("lun" + std::to_string(l), 0, zero.data(), zero.size()), 0);
    dvhinfo* w = open_path(writer.c_str());
    ASSERT_EQ(label(w, c.kind, "Victim"), 0);
    XrClose_Device(w);
    Area a(lun_name, c.bs);
    c.change(a);
    a.write();

    dvhinfo* r = open_path(reader.c_str());
    Buffers buf;
    testing::internal::CaptureStdout();
    const int analysed = read_and_analyze(r, buf.b);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(analysed, c.analysed);
    if (c.analysed == 7 || c.analysed == 8) {
      EXPECT_STREQ(r->label, "Victim");
      if (c.size) {
        EXPECT_EQ(r->size, c.size);
      }
    }
    EXPECT_EQ(extract_xrlabel(buf->primary, LABEL_READ_SIZE, c.bs) != nullptr, c.extracted);
    XrClose_Device(r);

    disk_test::syslog_lines().clear();
    XrDskVolumes(&volumes, nullptr);
    std::vector<std::string> listed;
    for (const ns_disk_t* v = volumes; v; v = volume_list_next(v)) {
      listed.push_back(v->raw_device);
      EXPECT_STREQ(v->label, "Victim");
      if (c.size) {
        EXPECT_EQ(v->sectors, uint64_t(c.size));
      }
    }
    EXPECT_EQ(listed.size(), c.listed ? 2u : 0u);
    std::string log;
    for (const auto& l : disk_test::syslog_lines()) log += l;
    if (c.logged) {
      EXPECT_NE(log.find(writer + " (serial "), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("XRFS"), std::string::npos) << log;
    }
  }
}

}  // namespace
