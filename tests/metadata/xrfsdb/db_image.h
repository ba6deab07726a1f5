// A small file system for the debugger's tests and its fuzz target: a
// metadata stripe group (descriptor 0) and a data group (descriptor 1) in
// memory behind meta_io_hook, with 4 KiB blocks and 512-byte inodes; an ICB
// in core, stripe-group records, a handful of inodes (a file with a hole and
// an extender, an allocation bitmap, the security index and data files), the
// free-inode list and the security index as B-trees on disk.
//
// install() points the process-wide tables (stripe groups, block size,
// physical I/O, inode geometry) at the image and builds it; uninstall() puts
// them back. One image is installed at a time; not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "metadata/inode/binodecnv.h"
#include "metadata/sb/icb.h"
#include "server/cfgtables.h"
#include "server/physio.h"

namespace db_test {

constexpr uint64_t kKey = 100;                        // IEL key of the test inodes
constexpr uint64_t kFile = (kKey << 10) | 1;          // data in two extents and an extender
constexpr uint64_t kExtender = (kKey << 10) | 2;
constexpr uint64_t kBitmap = (kKey << 10) | 3;        // allocation bitmap of group 1
constexpr uint64_t kNtIndex = (kKey << 10) | 4;
constexpr uint64_t kNtData = (kKey << 10) | 5;
constexpr uint64_t kOverlap = (kKey << 10) | 6;       // extents 0-9 and 9-20

struct Disk {
  std::vector<uint8_t> g[2] = {std::vector<uint8_t>(8u << 20), std::vector<uint8_t>(8u << 20)};
  int reads = 0, writes = 0;
  int fail_read_fd = -1;
  static Disk* current;
  static int io(int fd, uint64_t offset, void* buffer, int length, int flags) {
    Disk* d = current;
    if (fd < 0 || fd > 1 || length < 0 || offset > d->g[fd].size() ||
        uint64_t(length) > d->g[fd].size() - offset)
      return -1;
    if (flags == PIO_WRITE || flags == PIO_HIPRI_WRITE) {
      ++d->writes;
      std::memcpy(d->g[fd].data() + offset, buffer, size_t(length));
    } else {
      ++d->reads;
      if (fd == d->fail_read_fd) return length / 2;
      std::memcpy(buffer, d->g[fd].data() + offset, size_t(length));
    }
    return length;
  }
  uint8_t* block(int fd, uint64_t b) { return g[fd].data() + (b << 12); }
};
inline Disk* Disk::current = nullptr;

// Inode record helpers.
inline idinode_t file_inode(uint64_t size, uint64_t blocks) {
  idinode_t r{};
  r.idi_mode = 0100644;
  r.idi_size = size;
  r.idi_blocks = blocks;
  return r;
}
inline void set_ext(idinode_t& r, int i, uint32_t flags, uint32_t sg, uint64_t fr, uint64_t base,
                    uint64_t end) {
  r.idi_u.x.idi_ext[i] = {flags, sg, fr, base, end};
}

class DbImage {
 public:
  // False with *why when the image cannot be built (the tables are then
  // installed all the same; uninstall puts them back).
  bool install(std::string* why);
  void uninstall();

  void put_inode(uint64_t n, const idinode_t& r);
  void put_parti(int group, uint64_t bitmap_inode, const char* name);
  // A self-relative descriptor: owner S-1-5-32-544, no group, one DACL ACE
  // for S-1-1-0.
  static std::vector<uint8_t> descriptor();
  static uint64_t key_of(const std::vector<uint8_t>& sd);

  Disk disk;
  icb_t icb{};
  std::vector<uint8_t> sd, bad_sd;
  uint64_t good_key = 0, bad_key = 0;
  int pio_table[2];
  part_entry_t parts[2]{};

 private:
  bool build(std::string* why);
  part_entry_t* saved_part_table;
  int32_t saved_bs, saved_shift, saved_pfs, saved_cache;
  int saved_meta, saved_journal, saved_parts;
  int* saved_table;
};

}  // namespace db_test
