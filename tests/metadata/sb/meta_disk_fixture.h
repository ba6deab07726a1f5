// An in-memory metadata stripe group behind meta_io_hook: two images, the
// plain one and the one read at the stripe-aligned place (chosen at each
// transfer as the physical I/O layer does: meta_io_aligned),
// with a switch for short transfers. The fixture sets the run-time
// configuration the ICB and superblock code read and puts it back after.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/sb/icb.h"
#include "metadata/sb/sb.h"
#include "server/cfgtables.h"
#include "server/physio.h"

namespace meta_test {

struct MetaDisk {
  static constexpr size_t kSize = 2u << 20;
  std::vector<uint8_t> plain = std::vector<uint8_t>(kSize);
  std::vector<uint8_t> aligned = std::vector<uint8_t>(kSize);
  int short_after = -1;  // transfers left before they come up short (-1: never)
  int calls = 0;
  int writes = 0;
  int unforced_calls = 0;  // transfers made while force_stripe_alignment read 0
  static MetaDisk* current;

  std::vector<uint8_t>& image() { return meta_io_aligned() ? aligned : plain; }
  static int io(int fd, uint64_t offset, void* buffer, int length, int flags) {
    MetaDisk* d = current;
    ++d->calls;
    if (!stripe_alignment_forced()) ++d->unforced_calls;
    if (fd != 0 || length < 0 || offset + uint64_t(length) > kSize) return -1;
    if (d->short_after == 0) return length / 2;
    if (d->short_after > 0) --d->short_after;
    auto& img = d->image();
    if (flags == PIO_WRITE || flags == PIO_HIPRI_WRITE) {
      ++d->writes;
      std::memcpy(img.data() + offset, buffer, size_t(length));
    } else {
      std::memcpy(buffer, img.data() + offset, size_t(length));
    }
    return length;
  }
};
inline MetaDisk* MetaDisk::current = nullptr;

class MetaDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MetaDisk::current = &disk;
    meta_io_hook_set(&MetaDisk::io);
    saved_bs = FsBlockSize;
    saved_shift = FsBlockShift;
    saved_meta = meta_sg_index;
    saved_journal = journal_sg_index;
    saved_table = PioTable;
    saved_parts = NumParts;
    saved_part_table = PartTable;
    saved_temp = TempPartTable;
    for (auto& p : parts) {
      p.total_blocks_fsa = 1;
      p.min_disk_blocks_fsa = 1;
      p.flags = PG_METADATA | PG_NO_USER_DATA;
    }
    PartTable = parts;
    TempPartTable = nullptr;
    FsBlockSize = 4096;
    FsBlockShift = 12;
    meta_sg_index = 0;
    journal_sg_index = 1;
    pio_table[0] = 0;
    pio_table[1] = 1;
    PioTable = pio_table;
    NumParts = 2;
    force_stripe_alignment = 0;
    set_fs_name("fs1");
    binode_set_geometry_fs(512, 4096);
  }
  void TearDown() override {
    icb_reset_for_test();
    sb_reset_for_test();
    binode_geometry_reset_for_test();
    FsBlockSize = saved_bs;
    FsBlockShift = saved_shift;
    meta_sg_index = saved_meta;
    journal_sg_index = saved_journal;
    PioTable = saved_table;
    NumParts = saved_parts;
    PartTable = saved_part_table;
    TempPartTable = saved_temp;
    force_stripe_alignment = 0;
    set_fs_name("default");
    MetaDisk::current = nullptr;
  }
  MetaDisk disk;
  int pio_table[2];
  part_entry_t parts[2]{};
  part_entry_t* saved_part_table;
  part_entry_t* saved_temp;
  int32_t saved_bs, saved_shift;
  int saved_meta, saved_journal, saved_parts;
  int* saved_table;
};

}  // namespace meta_test
