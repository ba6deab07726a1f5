// A label's data must lie on its LUN: the data of both forms begin at
// VHSIZE, so a label is this system's only when its size fits from there to
// the LUN's end, whatever its partition table says; and a size past the end
// is refused before a label is written, or found by the write's own check
// when the LUN's size is not known.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disks/crc.h"
#include "disks/diskscan.h"
#include "disks/scsi.h"
#include "label_fixture.h"

using disk_test::Buffers;
using disk_test::LabelFarm;

namespace {

constexpr int64_t kRaw = int64_t{1} << 21;  // blocks of the fixture's LUNs

uint32_t get_le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

struct Lun {
  const char* name;
  const char* path;
  const char* other_path;
  int bs;
};
const Lun kLuns[] = {{"lun0", "PhysicalDrive0", "PhysicalDrive1", 512},
                     {"lun3", "PhysicalDrive6", "PhysicalDrive7", 4096}};

class LabelBounds : public LabelFarm {
 protected:
  // Rewrites the data partition of the label on a LUN (first block and
  // block count in the label's sectors), with its checksums made good again.
  void move_data_partition(const Lun& l, int type, uint64_t first, uint64_t blocks) {
    auto area = lun_bytes(l.name, 0, LABEL_READ_SIZE);
    uint8_t* s = area.data();
    if (type == 7) {
      put_be32(s + 312, static_cast<uint32_t>(blocks));
      put_be32(s + 316, static_cast<uint32_t>(first));
      put_be32(s + 16, 0);
      put_be32(s + 16, 0u - label_checksum(s, 512));
      ASSERT_EQ(label_checksum(s, 512), 0u);
    } else {
      uint8_t* h = s + l.bs;
      uint8_t* e1 = s + 2 * l.bs + 128;
      put_le64(e1 + 32, first);
      put_le64(e1 + 40, first + blocks - 1);
      put_le32(h + 88, crc32_compute(s + 2 * l.bs, static_cast<int>(get_le32(h + 80) * 128)));
      put_le32(h + 16, 0);
      put_le32(h + 16, crc32_compute(h, static_cast<int>(get_le32(h + 12))));
    }
    ASSERT_EQ(winsim::devmap_lun_write(l.name, 0, s, area.size()), 0);
  }
  // The volume type and size the other path of the LUN reads.
  int read_back(const Lun& l, int64_t* size) {
    dvhinfo* d = open_path(l.other_path);
    Buffers b;
    const int type = read_and_analyze(d, b.b);
    *size = d->size;
    XrClose_Device(d);
    return type;
  }
  // The sizes of the volume records of this LUN that discovery gives.
  std::vector<uint64_t> discovered(const Lun& l) {
    std::vector<uint64_t> sizes;
    XrDskVolumes(&volumes, nullptr);
    for (const ns_disk_t* v = volumes; v; v = volume_list_next(v))
      if (std::strcmp(v->raw_device, l.path) == 0) sizes.push_back(v->sectors);
    return sizes;
  }
};

// A data partition that starts before VHSIZE: what fits its partition may
// not fit from VHSIZE, where the data are. Such a label is no label of this
// system to the labeler's analysis and to discovery; one whose size fits
// from VHSIZE still is.
TEST_F(LabelBounds, ALabelWhoseDataRunPastTheLunIsNoLabelOfThisSystem) {
  farm.install();
  for (const Lun& l : kLuns) {
    const int64_t raw = kRaw;
    const int64_t placed = VHSIZE / l.bs;           // where the data begin
    for (int type : {7, 8}) {
      SCOPED_TRACE(std::string(l.name) + (type == 7 ? " volume header" : " EFI"));
      dvhinfo* d = open_path(l.path);
      ASSERT_EQ(label(d, type, "edge"), 0);
      XrClose_Device(d);
      const uint64_t first = type == 7 ? 0 : 16384 / l.bs + 2;  // the first block it could use
      struct Case {
        uint64_t blocks;
        bool ours;
      } cases[] = {
          {static_cast<uint64_t>(raw - placed), true},       // ends at the LUN's end
          {static_cast<uint64_t>(raw - placed + 1), false},  // one block past it
          {static_cast<uint64_t>(raw - first), false},       // the partition ends at the LUN's end
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        move_data_partition(l, type, first, c.blocks);
        int64_t size = 0;
        const int got = read_back(l, &size);
        if (c.ours) {
          EXPECT_EQ(got, type);
          EXPECT_EQ(size, static_cast<int64_t>(c.blocks));
          EXPECT_EQ(discovered(l), std::vector<uint64_t>{c.blocks});
        } else {
          EXPECT_EQ(got, type == 7 ? 1 : 10);
          EXPECT_TRUE(discovered(l).empty());
        }
      }
    }
  }
}

// A volume-header size past the LUN is refused before anything is written;
// the largest that fits is written and reads back as it was asked for.
TEST_F(LabelBounds, AVolumeHeaderSizePastTheLunIsRefusedBeforeAnythingIsWritten) {
  farm.install();
  for (const Lun& l : kLuns) {
    SCOPED_TRACE(l.name);
    const int64_t fits = kRaw - VHSIZE / l.bs;
    dvhinfo* d = open_path(l.path);
    farm.clear_io_log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(label(d, 7, "past", fits + 1), -20);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("exceeds the " + std::to_string(fits) +
                                                          " blocks that follow the label area"),
              std::string::npos);
    EXPECT_TRUE(writes().empty());
    ASSERT_EQ(label(d, 7, "fits", fits), 0);
    XrClose_Device(d);
    int64_t size = 0;
    EXPECT_EQ(read_back(l, &size), 7);
    EXPECT_EQ(size, fits);
  }
}

// With the capacity given in the device-path file the LUN's own size is not
// known to the label builder; the write's readability check reads the
// data's last block itself and finds it missing, and the label area goes
// back as it was.
TEST_F(LabelBounds, AGivenCapacityDoesNotLetALabelPastTheLunThrough) {
  farm.install();
  const std::string paths = xrfs_test::base_dir() + "/xrpaths.bounds";
  std::ofstream(paths) << "device=PhysicalDrive0 capacity=" << kRaw << " geometry=130/255/63/512\n";
  setenv("XRPATHS", paths.c_str(), 1);
  int count = 0;
  dvhinfo* table = nullptr;
  ASSERT_EQ(disk_scan_explicit(nullptr, &count, &table, 0), 1);
  ASSERT_EQ(count, 1);
  dvhinfo* d = &table[0];
  EXPECT_EQ(d->raw_capacity, 0);
  const auto before = lun_bytes("lun0", 0, VHSIZE);
  const int64_t past = kRaw - VHSIZE / 512 + 1000;
  EXPECT_NE(label(d, 7, "past", past), 0);
  EXPECT_EQ(lun_bytes("lun0", 0, VHSIZE), before);
  XrClose_Device(d);
  free(table);
  int64_t size = 0;
  EXPECT_EQ(read_back(kLuns[0], &size), 0);
}

}  // namespace
