// B-tree block printers: dump_xrbtree walks a tree's chains, dump_xrbtree_block
// prints one node, directory, pb or free block. Key counts, record offsets and
// lengths and hole chains are bounded by the block; a chain that comes back
// to a block already shown ends the walk.
#include <cinttypes>
#include <cstring>
#include <set>

#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/inode/inodeprint.h"
#include "metadata/btree/xrbt.h"

using md::get_be16;
using md::get_be32;
using md::get_be64;

namespace {
// Names are copied into a buffer one byte longer than this, so a name longer than this is cut and
// the copy still ends in a zero byte.
constexpr int kNameShown = 255;     // directory names are shown up to this many bytes
constexpr int kRecordShown = 1023;  // pb records are shown up to this many bytes

// Any byte outside 0x20..0x7e becomes '.', so signature text never carries control characters into
// the stream.
char printable(uint8_t c) { return (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.'; }

// Keys that lie inside a block of bsize bytes with this header and key size.
int keys_inside(int ents, uint32_t bsize, size_t hdr, size_t keysize) {
  // This test also keeps bsize - hdr from wrapping below zero. Example: bsize 4096, hdr 32 and
  // keysize 16 give fit 254, so an ents of 300 is cut to 254.
  if (bsize <= hdr) return 0;
  size_t fit = (bsize - hdr) / keysize;
  return ents < static_cast<int>(fit) ? ents : static_cast<int>(fit);
}
}  // namespace

// The high byte is printed first, so raw 0x4142 gives "0x4142 'AB'". Each call overwrites the same
// static buffer, so a single format call may use only one result.
const char* sig_text(uint16_t raw) {
  static char buf[32];
  snprintf(buf, sizeof buf, "0x%x '%c%c'", raw, printable(static_cast<uint8_t>(raw >> 8)),
           printable(static_cast<uint8_t>(raw)));
  return buf;
}

// Example: addr (3 << 55) | 0x2000 with divisor 8 prints "sg:3 blk:0x400". Bits 47..54 appear in
// neither part. The buffer is static like sig_text's, so a later call overwrites it.
const char* blkaddr_text(uint64_t addr, uint32_t divisor) {
  static char buf[80];
  if (divisor == 0)
    snprintf(buf, sizeof buf, "0x%" PRIx64, addr);
  else
    snprintf(buf, sizeof buf, "0x%" PRIx64 " (sg:%d blk:0x%" PRIx64 ")", addr,
             static_cast<int>(addr >> 55), (addr & ((uint64_t{1} << 47) - 1)) / divisor);
  return buf;
}

// Walks a hole chain of a data block; hole headers are {next, length} of
// width bytes each. Stops at 0, after as many steps as the block could hold
// holes, or at a hole whose header would not lie inside the block, which it
// names instead of reading it.
static void print_holes(FILE* out, const uint8_t* b, uint32_t bsize, uint32_t first, int width) {
  fprintf(out, "    hole = [offset, len] ");
  uint32_t off = first;
  // Each hole needs at least 2 * width bytes, so a longer chain must revisit a hole. For bsize
  // 4096 and width 2 the cap is 1024 steps.
  uint32_t max_steps = bsize / (2 * width);
  for (uint32_t i = 0; off != 0 && i < max_steps; ++i) {
    // Written so that a hole offset near 2^32 cannot wrap past the test.
    if (off > bsize || bsize - off < 2u * uint32_t(width)) {
      fprintf(out, "(hole %u outside the block) ", off);
      break;
    }
    // With width 2 the length is read 2 bytes after the link, and with width 4 it is read 4 bytes
    // after it.
    uint32_t next = width == 2 ? get_be16(b, off) : get_be32(b, off);
    uint32_t len = width == 2 ? get_be16(b, off + 2) : get_be32(b, off + 4);
    fprintf(out, "%u:[%u,%u] ", i, next, len);
    off = next;
  }
}

// Prints a node header and its keys, and sets *next to the sibling link. For the root it also
// prints the tree-wide fields; in free or data mode it sends the walk down that chain instead.
static int print_node(FILE* out, const uint8_t* b, uint32_t bsize, uint64_t root, uint64_t blk,
                      uint64_t* next, int mode, uint32_t divisor) {
  bool is_root = blk == root;
  fprintf(out, "Block %s: (NODE%s)\n", blkaddr_text(blk, divisor), is_root ? " - ROOT" : "");
  int ents = get_be16(b, XRBTN_ENTS);
  fprintf(out, "  xrbtn_sig        = %s\n", sig_text(get_be16(b, XRBTN_SIG)));
  fprintf(out, "  xrbtn_type       = %s\n", sig_text(get_be16(b, XRBTN_TYPE)));
  fprintf(out, "  xrbtn_ents       = %d\n", ents);
  fprintf(out, "  xrbtn_next       = %s\n", blkaddr_text(get_be64(b, XRBTN_NEXT), divisor));
  *next = get_be64(b, XRBTN_NEXT);
  if (is_root) {
    fprintf(out, "  xrbtn_level      = %d\n", get_be16(b, XRBTN_LEVEL));
    fprintf(out, "  xrbtn_bsize      = %u\n", get_be32(b, XRBTN_BSIZE));
    fprintf(out, "  xrbtn_data       = %s\n", blkaddr_text(get_be64(b, XRBTN_DATA), divisor));
    fprintf(out, "  xrbtn_data_tail  = %s\n", blkaddr_text(get_be64(b, XRBTN_DATA_TAIL), divisor));
    fprintf(out, "  xrbtn_free       = %s\n", blkaddr_text(get_be64(b, XRBTN_FREE), divisor));
    if (mode == XRBT_DUMP_FREE) *next = get_be64(b, XRBTN_FREE);
    if (mode == XRBT_DUMP_DATA) *next = get_be64(b, XRBTN_DATA);
  }
  int n = keys_inside(ents, bsize, XRBTN_HDR_SIZE, XRBTNK_SIZE);
  // The range comes from the stored count, not the clamped one, so ents 0 prints "[0--1]" and a
  // damaged count can name more keys than are listed.
  fprintf(out, "    node keys[0-%d] = [hash, blockno]\n", ents - 1);
  for (int i = 0; i < n; ++i) {
    size_t k = XRBTN_HDR_SIZE + XRBTNK_SIZE * i;
    fprintf(out, "\t\t\t%d:[0x%016" PRIx64 ", %s]\n", i, get_be64(b, k),
            blkaddr_text(get_be64(b, k + 8), divisor));
  }
  fprintf(out, "\n\n");
  // In free and data modes a node is shown but returns 1, so dump_xrbtree does not count it.
  return (mode == XRBT_DUMP_ALL || mode == XRBT_DUMP_SEQ) ? 0 : 1;
}

// Directory blocks always return 0, and *next always follows XRBTDD_NEXT whatever the mode. The
// hole link and offsets here are 16-bit.
static int print_dir(FILE* out, const uint8_t* b, uint32_t bsize, uint64_t root, uint64_t blk,
                     uint64_t* next, uint32_t divisor) {
  fprintf(out, "Block %s: (DATA DIR%s)\n", blkaddr_text(blk, divisor), blk == root ? " - ROOT" : "");
  int ents = get_be16(b, XRBTDD_ENTS);
  uint32_t hole = get_be16(b, XRBTDD_FIRSTHOLE);
  fprintf(out, "  xrbtdd_sig       = %s\n", sig_text(get_be16(b, XRBTDD_SIG)));
  fprintf(out, "  xrbtdd_type      = %s\n", sig_text(get_be16(b, XRBTDD_TYPE)));
  fprintf(out, "  xrbtdd_ents      = %d\n", ents);
  fprintf(out, "  xrbtdd_flags     = 0x%x\n", b[XRBTDD_FLAGS]);
  *next = get_be64(b, XRBTDD_NEXT);
  fprintf(out, "  xrbtdd_next      = 0x%" PRIx64 "\n", *next);
  fprintf(out, "  xrbtdd_data_prev = 0x%x\n", get_be32(b, XRBTDD_DATA_PREV));
  fprintf(out, "  xrbtdd_data_next = 0x%x\n", get_be32(b, XRBTDD_DATA_NEXT));
  fprintf(out, "  xrbtdd_brkbase   = %d\n", get_be16(b, XRBTDD_BRKBASE));
  fprintf(out, "  xrbtdd_brksize   = %d\n", get_be16(b, XRBTDD_BRKSIZE));
  fprintf(out, "  xrbtdd_firsthole = %d\n", hole);
  fprintf(out, "  xrbtdd_freebytes = %d\n", get_be16(b, XRBTDD_FREEBYTES));
  if (hole != 0) print_holes(out, b, bsize, hole, 2);
  fprintf(out, "\n\n");
  // n is also what bounds the entry listing below, so a block with ents 0 lists nothing in either
  // loop.
  int n = keys_inside(ents, bsize, XRBTDD_HDR_SIZE, XRBTDDK_SIZE);
  if (ents > 0) {
    fprintf(out, "    keys[0-%d] = [hash, base, len]\n", ents - 1);
    for (int i = 0; i < n; ++i) {
      size_t k = XRBTDD_HDR_SIZE + XRBTDDK_SIZE * i;
      fprintf(out, "\t\t\t%d:[0x%08x,%d,%d]\n", i, get_be32(b, k), get_be16(b, k + 4),
              get_be16(b, k + 6));
    }
  }
  fprintf(out, "\n\n");
  for (int i = 0; i < n; ++i) {
    size_t k = XRBTDD_HDR_SIZE + XRBTDDK_SIZE * i;
    uint32_t hash = get_be32(b, k), base = get_be16(b, k + 4), len = get_be16(b, k + 6);
    char data[24] = "?";
    char name[kNameShown + 1] = "";
    // A record at base holds 8 bytes of data followed by the name in len - 8 bytes. It is decoded
    // only when the whole record lies in the block; otherwise data stays "?" and the name stays
    // empty. Because base and len are 16-bit, base + len cannot wrap. Example: base 100, len 13
    // reads data at 100 and a 5-byte name at 108.
    if (len >= 8 && base + len <= bsize) {
      snprintf(data, sizeof data, "0x%" PRIx64, get_be64(b, base));
      size_t nl = len - 8 > kNameShown ? kNameShown : len - 8;
      std::memcpy(name, b + base + 8, nl);
      name[nl] = 0;
    }
    fprintf(out, "entry[%3d] hash-0x%08x data-[%s] string-[%s]\n", i, hash, data, name);
  }
  fprintf(out, "\n");
  return 0;
}

// Physical blocks use 32-bit hole and record fields. In data mode the walk follows
// xrbtpb_data_next instead of xrbtpb_next.
static int print_pb(FILE* out, const uint8_t* b, uint32_t bsize, uint64_t root, uint64_t blk,
                    uint64_t* next, int mode, uint32_t divisor) {
  bool is_root = blk == root;
  fprintf(out, "Block %s: (PHYS BLOCK%s)\n", blkaddr_text(blk, divisor), is_root ? " - ROOT" : "");
  int ents = get_be16(b, XRBTPB_ENTS);
  uint32_t hole = get_be32(b, XRBTPB_FIRSTHOLE);
  fprintf(out, "  xrbtpb_sig       = %s\n", sig_text(get_be16(b, XRBTPB_SIG)));
  fprintf(out, "  xrbtpb_type      = %s\n", sig_text(get_be16(b, XRBTPB_TYPE)));
  fprintf(out, "  xrbtpb_ents      = %d\n", ents);
  fprintf(out, "  xrbtpb_flags     = 0x%x\n", b[XRBTPB_FLAGS]);
  *next = get_be64(b, XRBTPB_NEXT);
  fprintf(out, "  xrbtpb_next      = %s\n", blkaddr_text(*next, divisor));
  fprintf(out, "  xrbtpb_data_prev = %s\n", blkaddr_text(get_be64(b, XRBTPB_DATA_PREV), divisor));
  fprintf(out, "  xrbtpb_data_next = %s\n", blkaddr_text(get_be64(b, XRBTPB_DATA_NEXT), divisor));
  if (mode == XRBT_DUMP_DATA) *next = get_be64(b, XRBTPB_DATA_NEXT);
  // The 32-bit fields in decimal without a sign, whatever they hold.
  fprintf(out, "  xrbtpb_brkbase   = %u\n", get_be32(b, XRBTPB_BRKBASE));
  fprintf(out, "  xrbtpb_brksize   = %u\n", get_be32(b, XRBTPB_BRKSIZE));
  fprintf(out, "  xrbtpb_firsthole = %u\n", hole);
  fprintf(out, "  xrbtpb_freebytes = %u\n", get_be32(b, XRBTPB_FREEBYTES));
  if (hole != 0) print_holes(out, b, bsize, hole, 4);
  fprintf(out, "\n\n");
  int n = keys_inside(ents, bsize, XRBTPB_HDR_SIZE, XRBTPBK_SIZE);
  fprintf(out, "    keys[0-%d] = [key, offs, len]\n", ents - 1);
  for (int i = 0; i < n; ++i) {
    size_t k = XRBTPB_HDR_SIZE + XRBTPBK_SIZE * i;
    fprintf(out, "\t\t\t%d:[0x%016" PRIx64 ",%u,%u]\n", i, get_be64(b, k), get_be32(b, k + 8),
            get_be32(b, k + 12));
  }
  fprintf(out, "\n\n");
  // The buffer holds "0x", two hex digits for each of up to kRecordShown bytes, and a terminator.
  // Because it is static, it is shared by all calls.
  static char data[2 + 2 * kRecordShown + 1];
  for (int i = 0; i < n; ++i) {
    size_t k = XRBTPB_HDR_SIZE + XRBTPBK_SIZE * i;
    uint32_t offs = get_be32(b, k + 8), len = get_be32(b, k + 12);
    data[0] = 0;
    // offs is checked against bsize first so that bsize - offs cannot wrap. A record of length 0
    // prints empty data, and a record reaching past the block prints "?".
    if (len > 0 && offs <= bsize && len <= bsize - offs) {
      uint32_t shown = len > kRecordShown ? kRecordShown : len;
      std::strcpy(data, "0x");
      // Each snprintf writes two digits and a zero byte, and the next pair overwrites that zero.
      // With shown 1023 the last zero lands at index 2048, the buffer's final byte.
      for (uint32_t j = 0; j < shown; ++j) snprintf(data + 2 + 2 * j, 3, "%02x", b[offs + j]);
    } else if (len > 0) {
      std::strcpy(data, "?");
    }
    fprintf(out, "entry[%3d] key-0x%016" PRIx64 " data-[%s] \n", i, get_be64(b, k), data);
  }
  fprintf(out, "\n");
  // Only the root in free mode is left out of the count. That root's free chain is taken from
  // xrbtpb_next, because no override is made for this mode.
  return (is_root && mode == XRBT_DUMP_FREE) ? 1 : 0;
}

int dump_xrbtree_block(FILE* out, uint64_t root, uint64_t blk, uint64_t* next, const void* buffer,
                       uint32_t bsize, int mode, uint32_t divisor) {
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  *next = 0;
  // The free-block header is the smallest checked here. Node and pb blocks also test their own
  // larger headers below.
  if (bsize < XRBTFB_HDR_SIZE || get_be16(b, 0) != XRBT_SIG) return -1;
  switch (get_be16(b, 2)) {
    case XRBT_TYPE_NODE:
      // A node too short for its header falls through to the unknown-type line and returns 0.
      if (bsize < XRBTN_HDR_SIZE) break;
      return print_node(out, b, bsize, root, blk, next, mode, divisor);
    case XRBT_TYPE_DIR:
      return print_dir(out, b, bsize, root, blk, next, divisor);
    case XRBT_TYPE_PB:
      if (bsize < XRBTPB_HDR_SIZE) break;
      return print_pb(out, b, bsize, root, blk, next, mode, divisor);
    case XRBT_TYPE_FREE:
      fprintf(out, "Block %s: (DATA FREE%s)\n", blkaddr_text(blk, divisor),
              blk == root ? " - ROOT" : "");
      fprintf(out, "  xrbtfb_sig       = %s\n", sig_text(get_be16(b, XRBTFB_SIG)));
      fprintf(out, "  xrbtfb_type      = %s\n", sig_text(get_be16(b, XRBTFB_TYPE)));
      *next = get_be64(b, XRBTFB_NEXT);
      fprintf(out, "  xrbtfb_next      = %s\n", blkaddr_text(*next, divisor));
      fprintf(out, "  xrbtfb_free_next = %s\n",
              blkaddr_text(get_be64(b, XRBTFB_FREE_NEXT), divisor));
      if (mode == XRBT_DUMP_FREE) *next = get_be64(b, XRBTFB_FREE_NEXT);
      fprintf(out, "\n");
      return 0;
    default:
      break;
  }
  // An unknown type still returns 0 and is counted. Since *next stays 0, only SEQ mode goes on
  // past it.
  fprintf(out, "Unknown data block type = %s\n", sig_text(get_be16(b, 2)));
  return 0;
}

int dump_xrbtree(FILE* out, xrbt_dump_read_fn read, uint64_t start, void* ctx, void* buffer,
                 uint64_t arg, uint64_t limit, uint32_t bsize, uint32_t fsbsize, int mode) {
  // Example: fsbsize 4096 and bsize 512 give divisor 8. If either size is 0 the divisor is 0, and
  // addresses print without the split.
  uint32_t divisor = (fsbsize && bsize) ? fsbsize / bsize : 0;
  int count = 0;
  // Every block visited is kept, so a chain that loops back ends here. In SEQ mode the numbers
  // only rise, so the set just grows.
  std::set<uint64_t> seen;
  uint64_t blk = start;
  for (;;) {
    if (!seen.insert(blk).second) {
      fprintf(stderr, "dump_xrbtree: block 0x%" PRIx64 " seen before, walk ends\n", blk);
      break;
    }
    // A short read, a long read or a negative result all end the walk.
    int64_t got = read(ctx, blk, buffer, arg, bsize, 0);
    if (got != static_cast<int64_t>(bsize)) {
      fprintf(stderr, "dump_xrbtree: error reading block 0x%" PRIx64 "\n", blk);
      break;
    }
    uint64_t next = 0;
    // start is passed as the root, so the first block read is the one marked ROOT and given the
    // tree-wide fields.
    int r = dump_xrbtree_block(out, start, blk, &next, buffer, bsize, mode, divisor);
    if (r < 0) break;
    if (r == 0) ++count;
    if (mode == XRBT_DUMP_SEQ) {
      ++blk;
      // blk == 0 catches the counter wrapping. limit is in bytes: with bsize 512 and limit 2048,
      // starting at 0 shows blocks 0 to 3.
      if (blk == 0 || blk * uint64_t{bsize} >= limit) break;
    } else {
      if (next == 0) break;
      blk = next;
    }
  }
  return count;
}
