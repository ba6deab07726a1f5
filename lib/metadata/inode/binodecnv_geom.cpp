// Inode geometry, slot validation, inode location and marker_text, the
// printers' bracketed marker text (meta_cksum is in meta_cksum.cpp).
#include <cstring>

#include "common/base/log.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/inode/binodecnv_int.h"

// Holds the inode geometry as shared globals. binode_set_geometry or binode_set_geometry_fs sets
// them from the superblock's inode block size, and inode_locate, binode_validate and the printers
// read them afterwards. inode_locate relies on InodesPerFsBlock and InodeFsBlockShift, and
// binode_validate uses big_inodes to choose between the 512-byte marker check and the container
// magic check.
uint32_t binodeblksize = 0;
int big_inodes = 0;
uint32_t xattr_base_length = 128;
uint32_t xattr_chain_length = 392;
uint32_t maxinodes = 1024;
uint32_t maxinodeshift = 10;
uint64_t maxinodemask = 0x3ff;

static uint32_t log2_u32(uint32_t v) {
  uint32_t n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

// Only 512, 1024, 2048 or 4096 pass, and 0 means 512; any other value returns BINODE_EAGAIN and
// leaves every global as it was. For example, 1024 on a 4096-byte block gives big_inodes 1,
// maxinodes 0x80000/1024 = 512, mask 511, shift 9, and 4 inodes per block with shift 2.
int binode_set_geometry_fs(int sb_binodeblksize, uint32_t fs_block_size) {
  uint32_t want = sb_binodeblksize == 0 ? 512u : static_cast<uint32_t>(sb_binodeblksize);
  if (sb_binodeblksize < 0) return BINODE_EAGAIN;
  uint32_t cand = 512;
  while (cand <= 4096 && cand < want) cand <<= 1;
  if (cand > 4096 || cand != want) return BINODE_EAGAIN;
  binodeblksize = want;
  big_inodes = want > 512 ? 1 : 0;
  xattr_base_length = big_inodes ? 352 : 128;
  xattr_chain_length = big_inodes ? 704 : 392;
  maxinodes = 0x80000 / want;
  maxinodemask = maxinodes - 1;
  maxinodeshift = log2_u32(maxinodes);
  // A file-system block smaller than an inode block holds no whole inode; the
  // chunk arithmetic then treats each inode as one block of its own.
  uint32_t per_block = fs_block_size >= want ? fs_block_size / want : 1;
  InodesPerFsBlock = static_cast<int32_t>(per_block);
  InodeFsBlockShift = static_cast<int32_t>(log2_u32(per_block));
  return 0;
}

int binode_set_geometry(int sb_binodeblksize) {
  return binode_set_geometry_fs(sb_binodeblksize, FsBlockSize > 0 ? uint32_t(FsBlockSize) : 0u);
}

// Before the geometry is set, 512 bytes and one inode per block are used. With 4 inodes of 1024
// bytes per block, index bits ending in 6 give slot 6&3 = 2 at byte 2048.
inode_location_t inode_locate(uint64_t n) {
  inode_location_t loc{};
  loc.sg = static_cast<uint32_t>((n >> INODE_SG_SHIFT) & INODE_SG_MASK);
  uint64_t index = n & INODE_INDEX_MASK;
  uint64_t key = index >> IEL_BASE;
  loc.fs_block = key + ((index & IEL_IDX_MASK) >> InodeFsBlockShift);
  uint32_t blk = binodeblksize ? binodeblksize : 512;
  uint64_t per_block = InodesPerFsBlock > 0 ? uint64_t(InodesPerFsBlock) : 1;
  loc.byte_offset = static_cast<uint32_t>(index & (per_block - 1)) * blk;
  return loc;
}

int md_validate_512(const uint8_t* b) {
  uint16_t st = md::get_be16(b, DI_MARKER_ST_OFF);
  uint16_t en = md::get_be16(b, DI_MARKER_EN_OFF);
  if (st == 0 && en == 0) return 1;
  if (st == DI_MARKER_ST && en == DI_MARKER_EN) return 0;
  return -1;
}

// Returns 1 for an empty slot (zero magic), -1 for a wrong magic, -2 for a bottom outside the
// block and -3 for a wrong bottom magic. The bottom is a multiple of 8 below the block size, so
// its 4-byte read stays inside the block.
int binode_validate(const void* slot) {
  BINODE_ASSERT(binodeblksize != 0);
  const uint8_t* b = static_cast<const uint8_t*>(slot);
  if (!big_inodes) return md_validate_512(b);
  uint32_t magic = md::get_be32(b, MC_MAGIC_OFF);
  if (magic != MC_MAGIC) return magic == 0 ? 1 : -1;
  uint32_t bottom = uint32_t{md::get_be16(b, MC_DWSCOPE_OFF)} * 8;
  if (bottom >= binodeblksize) return -2;
  if (md::get_be32(b, bottom) != MC_BOT_MAGIC) return -3;
  return 0;
}

// out needs n + 3 bytes: '[', up to n marker bytes stopping at a NUL, ']', then zeros through
// index n + 2. For n = 2 and "No" it holds "[No]" and one NUL.
char* marker_text(const void* marker, int n, char* out) {
  const char* m = static_cast<const char*>(marker);
  if (n < 0) n = 0;
  if (n == 0 || m[0] == 0) {
    std::strcpy(out, "[]");
    return out;
  }
  out[0] = '[';
  int i = 0;
  for (; i < n && m[i] != 0; ++i) out[1 + i] = m[i];
  out[1 + i] = ']';
  for (int j = i + 2; j < n + 3; ++j) out[j] = 0;
  return out;
}

#ifdef XRFS_TESTING
void binode_geometry_reset_for_test() {
  binodeblksize = 0;
  big_inodes = 0;
  xattr_base_length = 128;
  xattr_chain_length = 392;
  maxinodes = 1024;
  maxinodeshift = 10;
  maxinodemask = 0x3ff;
  InodesPerFsBlock = 8;
  InodeFsBlockShift = 3;
}
#endif
