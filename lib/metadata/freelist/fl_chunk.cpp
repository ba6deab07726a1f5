// Free-inode chunk records: bit operations on one chunk and chunk keys.
#include "common/base/log.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/freelist/fl.h"
#include "metadata/freelist/fl_int.h"
#include "winsim/status.h"

// The bitmap starts FLB_BITMAP_OFF bytes into the record, after the big-endian count and the
// reserved word; bit i lives in byte i/8, with the most significant bit first.
static uint8_t* bitmap(void* chunk) { return static_cast<uint8_t*>(chunk) + FLB_BITMAP_OFF; }
static const uint8_t* bitmap(const void* chunk) {
  return static_cast<const uint8_t*>(chunk) + FLB_BITMAP_OFF;
}
static void set_count(void* chunk, uint32_t v) {
  md::put_be32(static_cast<uint8_t*>(chunk), FLB_COUNT_OFF, v);
}
// For example, i = 10 reads byte 1 shifted right by 5, which tests mask 0x20.
static bool bit_is_set(const void* chunk, uint32_t i) {
  return (bitmap(chunk)[i / 8] >> (7 - i % 8)) & 1;
}

uint32_t flb_count(const void* chunk) {
  return md::get_be32(static_cast<const uint8_t*>(chunk), FLB_COUNT_OFF);
}

int fl_set_bit(void* chunk, int bit, int ignored, int* error) {
  (void)ignored;
  // The stored count is trusted here and not recounted. A chunk whose count already reaches
  // FL_BITS is refused with 7 before its bit is looked at.
  uint32_t count = flb_count(chunk);
  if (count >= FL_BITS) {
    *error = W_E2BIG;
    return -1;
  }
  uint32_t byte = (static_cast<uint32_t>(bit) / 8) % FL_BYTES;
  uint8_t mask = static_cast<uint8_t>(0x80u >> (static_cast<uint32_t>(bit) % 8));
  if (bitmap(chunk)[byte] & mask) {
    *error = W_EEXIST;
    return -1;
  }
  bitmap(chunk)[byte] |= mask;
  set_count(chunk, count + 1);
  return 0;
}

int fl_clear_bit(void* chunk, int bit, int ignored, int* error) {
  (void)ignored;
  uint32_t count = flb_count(chunk);
  // A zero count is reported as 22 without reading the bitmap. A bit that is already clear gives 2
  // instead.
  if (count == 0) {
    *error = W_EINVAL;
    return -1;
  }
  uint32_t byte = (static_cast<uint32_t>(bit) / 8) % FL_BYTES;
  uint8_t mask = static_cast<uint8_t>(0x80u >> (static_cast<uint32_t>(bit) % 8));
  if (!(bitmap(chunk)[byte] & mask)) {
    *error = W_ENOENT;
    return -1;
  }
  bitmap(chunk)[byte] &= static_cast<uint8_t>(~mask);
  set_count(chunk, count - 1);
  return 0;
}

static int first_set(const void* chunk, uint32_t start) {
  for (uint32_t i = start; i < FL_BITS; ++i) {
    // A zero byte is skipped whole: i moves to that byte's last bit, and the loop's increment
    // lands on the next byte. A start in the middle of a byte is scanned bit by bit up to the byte
    // boundary.
    if (i % 8 == 0 && bitmap(chunk)[i / 8] == 0) {
      i += 7;
      continue;
    }
    if (bit_is_set(chunk, i)) return static_cast<int>(i);
  }
  return -1;
}

uint64_t flb_take_free(void* chunk, uint64_t key, int start, int* error) {
  FL_ASSERT_TEXT(start >= 0 && static_cast<uint32_t>(start) < FL_BITS, "stindex < FL_BITS");
  uint32_t count = flb_count(chunk);
  // A zero count gives error 2 without a scan, even if bits are set.
  int i = count == 0 ? -1 : first_set(chunk, static_cast<uint32_t>(start));
  if (i < 0) {
    *error = W_ENOENT;
    return 0;
  }
  bitmap(chunk)[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  set_count(chunk, count - 1);
  // The first chunk of stripe group 0 has key 2 (with the Pending list's
  // marker and generation bits, if any); its numbers start at 0.
  uint64_t base = (key & ~(FL_MARKER_BIT | FL_GEN_BITS)) == 2 ? key - 2 : key;
  return base + static_cast<uint64_t>(i);
}

uint64_t flb_find_set(const void* chunk, uint64_t base, int start) {
  // A start outside 0..FL_BITS-1 returns 0, the same value as finding no set bit.
  if (start < 0 || static_cast<uint32_t>(start) >= FL_BITS) return 0;
  int i = first_set(chunk, static_cast<uint32_t>(start));
  return i < 0 ? 0 : base + static_cast<uint64_t>(i);
}

uint32_t flb_bits_set(const void* chunk) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < FL_BYTES; ++i) n += static_cast<uint32_t>(__builtin_popcount(bitmap(chunk)[i]));
  return n;
}

// The chunk part is the inode index rounded down to a multiple of FL_BITS. For Pending, the stripe
// group is raised by 0x100 and the generation field is filled with 0xff.
uint64_t fl_chunk_key(uint64_t n, int list) {
  uint64_t sg = (n >> INODE_SG_SHIFT) & INODE_SG_MASK;
  uint64_t chunk = (n & INODE_INDEX_MASK) / FL_BITS;
  bool pending = list == FL_LIST_PENDING;
  uint64_t key = ((sg + (pending ? 0x100 : 0)) << INODE_SG_SHIFT) |
                 ((pending ? FSMINODE_GEN_MASK : 0) << FSMINODESHIFT) | (chunk * FL_BITS);
  if (chunk == 0 && sg == 0) {
    // The low bits of the first chunk's key depend on how many inodes share a block. A per_block
    // of 1 gives 2&0 = 0, 2 gives 2&1 = 0, and 4 gives 2&3 = 2.
    uint64_t per_block = InodesPerFsBlock > 0 ? uint64_t(InodesPerFsBlock) : 1;
    key |= 2 & (per_block - 1);
  }
  return key;
}

uint64_t fl_first_key() { return fl_chunk_key(0, FL_LIST_FREE); }
