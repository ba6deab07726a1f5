// The debugger's test file system; see db_image.h.
#include "db_image.h"

#include "common/base/alloc.h"
#include "disks/crc.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/freelist/fl.h"
#include "metadata/sb/sb.h"
#include "xrbt_test_host.h"

namespace db_test {

namespace {
// Stores the message only when a place for it was given, and always returns false, so a caller can
// write `return fail(why, ...)` as its failure exit.
bool fail(std::string* why, const char* what) {
  if (why) *why = what;
  return false;
}
}  // namespace

bool DbImage::install(std::string* why) {
  // Disk::io reaches the image only through Disk::current, so this must be set before any metadata
  // read or write goes through the hook installed below.
  Disk::current = &disk;
  // Every process-wide value overwritten below is saved first, so uninstall() can put it back even
  // when the build fails part way.
  saved_bs = FsBlockSize;
  saved_shift = FsBlockShift;
  saved_meta = meta_sg_index;
  saved_journal = journal_sg_index;
  saved_table = PioTable;
  saved_parts = NumParts;
  saved_part_table = PartTable;
  saved_pfs = PerfectFitSize;
  saved_cache = BufferCacheSize;
  // The two names must match what ShowAlloc compares against the stripe-group records written by
  // put_parti. Renaming parts[0] makes that display refuse with "partition names do not match".
  std::strcpy(parts[0].name, "MetaFiles");
  std::strcpy(parts[1].name, "DataFiles");
  for (auto& p : parts) {
    p.flags = PG_UP;
    p.total_blocks = 2048;
  }
  PartTable = parts;
  FsBlockSize = 4096;
  FsBlockShift = 12;
  meta_sg_index = 0;
  journal_sg_index = 0;  // the journal shares the metadata group
  pio_table[0] = 0;
  pio_table[1] = 1;
  PioTable = pio_table;
  NumParts = 2;
  PerfectFitSize = 8;
  BufferCacheSize = 4 * 4096;  // four cache entries
  // A geometry failure returns before the I/O hook is set and before anything is built. The saved
  // tables are still replaced, so uninstall() is still needed.
  if (binode_set_geometry_fs(512, 4096) != 0) return fail(why, "inode geometry");
  // From here on, metadata I/O is served from the two in-memory vectors of disk. That is also
  // where its reads and writes counters are counted.
  meta_io_hook_set(&Disk::io);
  return build(why);
}

void DbImage::uninstall() {
  // The ICB and inode-geometry state is reset before the saved globals are written back.
  icb_reset_for_test();
  binode_geometry_reset_for_test();
  FsBlockSize = saved_bs;
  FsBlockShift = saved_shift;
  meta_sg_index = saved_meta;
  journal_sg_index = saved_journal;
  PioTable = saved_table;
  NumParts = saved_parts;
  PartTable = saved_part_table;
  PerfectFitSize = saved_pfs;
  BufferCacheSize = saved_cache;
  Disk::current = nullptr;
}

void DbImage::put_inode(uint64_t n, const idinode_t& r) {
  // inode_locate maps the number to a stripe group, a file-system block and a byte offset in that
  // block. The record is then encoded straight into the image's memory, bypassing Disk::io, so the
  // reads and writes counters do not move.
  inode_location_t loc = inode_locate(n);
  idinode_to_binode(&r, disk.block(int(loc.sg), loc.fs_block) + loc.byte_offset);
}

void DbImage::put_parti(int group, uint64_t bitmap_inode, const char* name) {
  // Each group's record takes 512 bytes of the block at icb_parti_offs in group 0. Group 1's
  // record therefore starts at byte 512, which is where display_test flips a bit to break its
  // checksum.
  uint8_t* p = disk.block(0, icb.icb_parti_offs) + group * 512;
  std::memset(p, 0, 512);
  std::memcpy(p, "PaRtI$20", 8);
  md::put_be64(p, 8, 0x10);
  // The bitmap inode number at offset 24 is what SHOW SG prints as parti_inode and what ShowAlloc
  // fetches.
  md::put_be64(p, 24, bitmap_inode);
  md::put_be64(p, 32, 1000);
  md::put_be64(p, 40, 1001);
  md::put_be32(p, 64, uint32_t(group));
  std::strcpy(reinterpret_cast<char*>(p + 72), name);
  // The checksum word at 60 is still zero from the memset when the record is summed, and the
  // negation is stored there. resum in display_width_test zeroes the word the same way before
  // re-summing.
  md::put_be32(p, 60, uint32_t(0) - meta_cksum(p, 512));
}

std::vector<uint8_t> DbImage::descriptor() {
  // The 64 bytes are a 20-byte header, a 16-byte owner SID at 20–35 and a 28-byte ACL at 36–63.
  // The ACL is an 8-byte header plus one 20-byte ACE: 4 bytes of header, a 4-byte mask and a
  // 12-byte SID.
  std::vector<uint8_t> sd(64, 0);
  sd[0] = 1;
  sd[2] = 0x04;
  sd[3] = 0x80;  // SE_DACL_PRESENT | SE_SELF_RELATIVE
  sd[4] = 20;    // owner
  sd[16] = 36;   // dacl
  const uint8_t admins[16] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0};
  std::memcpy(&sd[20], admins, 16);
  uint8_t* acl = &sd[36];
  acl[0] = 2;
  acl[2] = 28;  // size
  acl[4] = 1;   // count
  uint8_t* ace = acl + 8;
  ace[0] = 0;
  ace[1] = 0x03;
  ace[2] = 20;
  ace[4] = 0xff;
  ace[5] = 0x01;
  ace[6] = 0x1f;  // mask 0x001F01FF
  const uint8_t everyone[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::memcpy(ace + 8, everyone, 12);
  return sd;
}
uint64_t DbImage::key_of(const std::vector<uint8_t>& sd) {
  // The length goes in the high 32 bits and the CRC-32 of the bytes in the low 32. For the 64-byte
  // descriptor that gives 0x40 << 32 = 0x4000000000, OR'd with the CRC.
  return (uint64_t(sd.size()) << 32) | crc32_compute(sd.data(), int(sd.size()));
}

bool DbImage::build(std::string* why) {
  icb_make(&icb, "fs1", 4096, 12, 2, 0, 0, 0, 0);
  // The encoded ICB is kept as icb_incore and also copied to block 0 of group 0, so code reading
  // the incore copy and code reading the disk see the same bytes.
  auto* incore = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, ICB_SIZE));
  icb_encode(&icb, incore);
  icb_incore = incore;
  std::memcpy(disk.block(0, 0), incore, ICB_SIZE);

  // A file: blocks 0-1 at 500, a hole at 2, block 3 at 600, and through
  // its extender block 4 at 700 (all in group 1).
  idinode_t f = file_inode(5 * 4096, 4);
  // Extent ends are inclusive: base 500 and end 501 cover two blocks. SHOW INODE prints this as "(
  // 0 - 1 = 2 )".
  set_ext(f, 0, EXT_FLAG_DATA, 1, 0, 500, 501);
  set_ext(f, 1, EXT_FLAG_DATA, 1, 3, 600, 600);
  // Slot 10 holds the link to the extender inode rather than data. That is where the displays
  // follow the list into kExtender.
  set_ext(f, 10, EXT_FLAG_LINK, 0, 0, kExtender, 0);
  put_inode(kFile, f);
  idinode_t x = file_inode(0, 0);
  set_ext(x, 0, EXT_FLAG_DATA, 1, 4, 700, 700);
  put_inode(kExtender, x);
  // Each data block is filled with a byte derived from its number, b / 100 + b % 10. Block 500
  // gives 5 + 0 = 5, 501 gives 6, 600 gives 6 and 700 gives 7. The raw-mode test expects rows of
  // 0505 from block 500.
  for (uint64_t b : {500, 501, 600, 700}) std::memset(disk.block(1, b), int(b / 100 + b % 10), 4096);

  idinode_t o = file_inode(21 * 4096, 21);
  // The two extents are stored out of file order, and both claim file block 9 and physical block
  // 1109. The first covers file blocks 9–20 (12 blocks) and the second 0–9 (10 blocks). ShowFrBlk
  // marks this shared block with !> and <!.
  set_ext(o, 0, EXT_FLAG_DATA, 1, 9, 1109, 1120);
  set_ext(o, 1, EXT_FLAG_DATA, 1, 0, 1100, 1109);
  put_inode(kOverlap, o);

  // The allocation bitmap of group 1: 40 bytes in block 1000 of group 1.
  idinode_t bm = file_inode(40, 2);
  set_ext(bm, 0, EXT_FLAG_DATA, 1, 0, 1000, 1001);
  put_inode(kBitmap, bm);
  // Bytes 0–39 hold their own index, so the dump starts "0001 0203". The rest of the two blocks
  // stays zero.
  for (int i = 0; i < 40; ++i) disk.block(1, 1000)[i] = uint8_t(i);
  // Both groups' records name the same bitmap inode.
  put_parti(0, kBitmap, "MetaFiles");
  put_parti(1, kBitmap, "DataFiles");

  // Security descriptors: a good one at data block 0, a damaged one at 1.
  sd = descriptor();
  bad_sd = descriptor();
  bad_sd.resize(68, 0);  // its key below carries the other descriptor's CRC
  idinode_t dat = file_inode(2 * 4096, 2);
  // File blocks 0 and 1 of the data inode are physical blocks 800 and 801. Those file-relative
  // numbers are the 0 and 1 stored as records in the index below, and they are what the NTSD walk
  // prints as BlockAddr.
  set_ext(dat, 0, EXT_FLAG_DATA, 1, 0, 800, 801);
  put_inode(kNtData, dat);
  std::memcpy(disk.block(1, 800), sd.data(), sd.size());
  std::memcpy(disk.block(1, 801), bad_sd.data(), bad_sd.size());
  good_key = key_of(sd);
  // The key carries bad_sd's length (68) in the high word but the CRC of the 64-byte descriptor in
  // the low word. It therefore matches good_key's low word and differs only in the high word.
  bad_key = (uint64_t(bad_sd.size()) << 32) | crc32_compute(sd.data(), int(sd.size()));
  idinode_t idx = file_inode(4096, 1);
  set_ext(idx, 0, EXT_FLAG_DATA, 1, 0, 900, 900);
  put_inode(kNtIndex, idx);
  {
    // An in-memory B-tree of 2048-byte blocks with 8-byte records. Its root is later copied into
    // the first half of physical block 900.
    xrbt_test::MemHost h(XRBT_KIND_PB, 2048, 8);
    int err = 0;
    uint8_t rec[8];
    // The record is the data file's block number, big-endian.
    md::put_be64(rec, 0, 0);
    if (xrbtree_insert(&h.tree, h.fh(), good_key, nullptr, 0, rec, 0, &err) != 0)
      return fail(why, "security index insert");
    md::put_be64(rec, 0, 1);
    if (xrbtree_insert(&h.tree, h.fh(), bad_key, nullptr, 0, rec, 0, &err) != 0)
      return fail(why, "security index insert");
    // One block: the root is file unit 0.
    if (h.blocks.size() != 1) return fail(why, "security index of more than one block");
    std::memcpy(disk.block(1, 900), h.blocks[h.root_addr].data(), 2048);
  }
  // The free-inode list: inodes 5 and 2049 free.
  {
    // The same kind of in-memory tree, sized for free-list records. Both frees must succeed and
    // fit in a single block, or the build fails.
    xrbt_test::MemHost h(XRBT_KIND_PB, 2048, SIZEOF_FLBLOCK_STRUCT);
    int err = 0;
    if (fl_free_inode(&h.tree, h.fh(), 5, FL_LIST_FREE, &err) != 0 ||
        fl_free_inode(&h.tree, h.fh(), 2049, FL_LIST_FREE, &err) != 0 || h.blocks.size() != 1)
      return fail(why, "free-inode list");
    // Only the root's 2048 bytes are copied, into the free-list area of group 0 named by the ICB.
    std::memcpy(disk.block(0, icb.icb_fl_offs), h.blocks[h.root_addr].data(), 2048);
  }
  return true;
}

}  // namespace db_test
