// B-tree block codec: the header of each block kind to and from its decoded
// form, the key entries by index, and the structural check every block read
// from the host passes before the library follows anything stored in it.
// No state; safe from any thread.
#include <cstring>
#include <memory>

#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/btree/xrbt.h"

using md::get_be16;
using md::get_be32;
using md::get_be64;
using md::put_be16;
using md::put_be32;
using md::put_be64;

int xrbt_block_decode(const uint8_t* b, uint32_t bsize, xrbt_block_t* out) {
  std::memset(out, 0, sizeof(*out));
  if (b == nullptr || bsize < 4) return -1;
  out->sig = get_be16(b, 0);
  out->type = get_be16(b, 2);
  switch (out->type) {
    case XRBT_TYPE_NODE:
      if (bsize < XRBTN_HDR_SIZE) return -1;
      out->ents = get_be16(b, XRBTN_ENTS);
      out->level = get_be16(b, XRBTN_LEVEL);
      out->next = get_be64(b, XRBTN_NEXT);
      out->bsize = get_be32(b, XRBTN_BSIZE);
      out->data = get_be64(b, XRBTN_DATA);
      out->data_tail = get_be64(b, XRBTN_DATA_TAIL);
      out->free = get_be64(b, XRBTN_FREE);
      break;
    case XRBT_TYPE_DIR:
      if (bsize < XRBTDD_HDR_SIZE) return -1;
      out->ents = get_be16(b, XRBTDD_ENTS);
      out->flags = b[XRBTDD_FLAGS];
      out->next = get_be64(b, XRBTDD_NEXT);
      out->data_prev = get_be32(b, XRBTDD_DATA_PREV);
      out->data_next = get_be32(b, XRBTDD_DATA_NEXT);
      out->brkbase = get_be16(b, XRBTDD_BRKBASE);
      out->brksize = get_be16(b, XRBTDD_BRKSIZE);
      out->firsthole = get_be16(b, XRBTDD_FIRSTHOLE);
      out->freebytes = get_be16(b, XRBTDD_FREEBYTES);
      break;
    case XRBT_TYPE_PB:
      if (bsize < XRBTPB_HDR_SIZE) return -1;
      out->ents = get_be16(b, XRBTPB_ENTS);
      out->flags = b[XRBTPB_FLAGS];
      out->next = get_be64(b, XRBTPB_NEXT);
      out->brkbase = get_be32(b, XRBTPB_BRKBASE);
      out->brksize = get_be32(b, XRBTPB_BRKSIZE);
      out->firsthole = get_be32(b, XRBTPB_FIRSTHOLE);
      out->freebytes = get_be32(b, XRBTPB_FREEBYTES);
      out->data_prev = get_be64(b, XRBTPB_DATA_PREV);
      out->data_next = get_be64(b, XRBTPB_DATA_NEXT);
      break;
    case XRBT_TYPE_FREE:
      if (bsize < XRBTFB_HDR_SIZE) return -1;
      out->next = get_be64(b, XRBTFB_NEXT);
      out->free_next = get_be64(b, XRBTFB_FREE_NEXT);
      break;
    default:
      break;
  }
  return 0;
}

int xrbt_block_encode(const xrbt_block_t* k, uint8_t* b, uint32_t bsize) {
  if (k == nullptr || b == nullptr || bsize < 4) return -1;
  switch (k->type) {
    case XRBT_TYPE_NODE:
      if (bsize < XRBTN_HDR_SIZE) return -1;
      put_be16(b, XRBTN_SIG, k->sig);
      put_be16(b, XRBTN_TYPE, k->type);
      put_be16(b, XRBTN_ENTS, k->ents);
      put_be16(b, XRBTN_LEVEL, k->level);
      put_be64(b, XRBTN_NEXT, k->next);
      put_be32(b, XRBTN_BSIZE, k->bsize);
      put_be32(b, XRBTN_RESERVED, 0);
      put_be64(b, XRBTN_DATA, k->data);
      put_be64(b, XRBTN_DATA_TAIL, k->data_tail);
      put_be64(b, XRBTN_FREE, k->free);
      return 0;
    case XRBT_TYPE_DIR:
      if (bsize < XRBTDD_HDR_SIZE) return -1;
      put_be16(b, XRBTDD_SIG, k->sig);
      put_be16(b, XRBTDD_TYPE, k->type);
      put_be16(b, XRBTDD_ENTS, k->ents);
      b[XRBTDD_RESERVED] = 0;
      b[XRBTDD_FLAGS] = k->flags;
      put_be64(b, XRBTDD_NEXT, k->next);
      put_be32(b, XRBTDD_DATA_PREV, static_cast<uint32_t>(k->data_prev));
      put_be32(b, XRBTDD_DATA_NEXT, static_cast<uint32_t>(k->data_next));
      put_be16(b, XRBTDD_BRKBASE, static_cast<uint16_t>(k->brkbase));
      put_be16(b, XRBTDD_BRKSIZE, static_cast<uint16_t>(k->brksize));
      put_be16(b, XRBTDD_FIRSTHOLE, static_cast<uint16_t>(k->firsthole));
      put_be16(b, XRBTDD_FREEBYTES, static_cast<uint16_t>(k->freebytes));
      return 0;
    case XRBT_TYPE_PB:
      if (bsize < XRBTPB_HDR_SIZE) return -1;
      put_be16(b, XRBTPB_SIG, k->sig);
      put_be16(b, XRBTPB_TYPE, k->type);
      put_be16(b, XRBTPB_ENTS, k->ents);
      b[XRBTPB_RESERVED] = 0;
      b[XRBTPB_FLAGS] = k->flags;
      put_be64(b, XRBTPB_NEXT, k->next);
      put_be32(b, XRBTPB_BRKBASE, k->brkbase);
      put_be32(b, XRBTPB_BRKSIZE, k->brksize);
      put_be32(b, XRBTPB_FIRSTHOLE, k->firsthole);
      put_be32(b, XRBTPB_FREEBYTES, k->freebytes);
      put_be64(b, XRBTPB_DATA_PREV, k->data_prev);
      put_be64(b, XRBTPB_DATA_NEXT, k->data_next);
      return 0;
    case XRBT_TYPE_FREE:
      if (bsize < XRBTFB_HDR_SIZE) return -1;
      put_be16(b, XRBTFB_SIG, k->sig);
      put_be16(b, XRBTFB_TYPE, k->type);
      put_be32(b, XRBTFB_RESERVED, 0);
      put_be64(b, XRBTFB_NEXT, k->next);
      put_be64(b, XRBTFB_FREE_NEXT, k->free_next);
      return 0;
    default:
      return -1;
  }
}

namespace {

// The bytes of a data block that records and holes take, one bit a byte:
// each claim must find its bytes unclaimed, so that no two of them share a
// byte. A claim costs one step per 64 bytes; a block is claimed at most
// once over, so a whole check stays linear in the block size.
class ByteClaims {
 public:
  explicit ByteClaims(uint32_t bsize) : words_((uint64_t{bsize} + 63) / 64) {
    bits_ = words_ <= kInline ? inline_ : (heap_ = std::make_unique<uint64_t[]>(words_)).get();
    std::memset(bits_, 0, words_ * sizeof(uint64_t));
  }
  // Claims [off, off + len), inside the block (checked by the caller).
  // False when a byte of it was claimed before.
  bool claim(uint64_t off, uint64_t len) {
    if (len == 0) return true;
    const uint64_t end = off + len;
    for (uint64_t w = off / 64; w <= (end - 1) / 64; ++w) {
      const uint64_t lo = w * 64 > off ? 0 : off % 64;
      const uint64_t hi = (w + 1) * 64 <= end ? 64 : end % 64;
      const uint64_t upto = hi == 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
      const uint64_t mask = upto & ~((uint64_t{1} << lo) - 1);
      if (bits_[w] & mask) return false;
      bits_[w] |= mask;
    }
    return true;
  }

 private:
  static constexpr uint64_t kInline = 1024;  // blocks up to 64 KiB
  uint64_t words_;
  uint64_t inline_[kInline];
  std::unique_ptr<uint64_t[]> heap_;
  uint64_t* bits_;
};

// Data blocks: the key array ends at brkbase, the gap follows, every record
// lies between the gap's end and the block's end, the free-byte word agrees
// with the entries, the keys are in order, and the hole chain stays inside
// the packed area without looping. Records and holes share no byte: a
// record over another would be changed by every write to that one, and a
// hole over a record would be handed to the next insert, which writes over
// the record. Bytes neither a record nor a listed hole are allowed: a hole
// taken by a shorter record, and a removed record too short for a hole
// header, leave such bytes behind.
int check_data(const uint8_t* b, uint32_t bsize, uint32_t rs, bool pb) {
  xrbt_block_t h;
  if (xrbt_block_decode(b, bsize, &h) != 0) return XRBT_BLK_SPACE;
  const uint64_t hdr = pb ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE;
  const uint64_t esz = pb ? XRBTPBK_SIZE : XRBTDDK_SIZE;
  const uint64_t holehdr = pb ? 8 : 4;
  if (hdr + esz * h.ents > bsize) return XRBT_BLK_ENTS;
  if (h.brkbase != hdr + esz * h.ents) return XRBT_BLK_SPACE;
  const uint64_t packed = uint64_t{h.brkbase} + h.brksize;
  if (packed > bsize) return XRBT_BLK_SPACE;
  // Every record is looked at on every read of the block: the loop decodes
  // the entries in place and tests their bounds without branching per
  // entry; the claims of their bytes follow once the bounds hold.
  uint64_t used = esz * h.ents;
  bool bad = false, disorder = false;
  uint64_t prev = 0;
  const uint8_t* e = b + hdr;
  if (pb) {
    for (int i = 0; i < h.ents; ++i, e += XRBTPBK_SIZE) {
      const uint64_t key = get_be64(e, 0);
      const uint64_t w = get_be64(e, 8);  // record offset, then record length
      const uint64_t off = w >> 32, len = w & 0xFFFFFFFFu;
      bad |= (len < rs) | ((len > 0) & ((off < packed) | (off + len > bsize)));
      disorder |= key < prev;
      prev = key;
      used += len;
    }
  } else {
    for (int i = 0; i < h.ents; ++i, e += XRBTDDK_SIZE) {
      const uint64_t key = get_be32(e, 0);
      const uint64_t off = get_be16(e, 4), len = get_be16(e, 6);
      bad |= (len < rs) | (len > rs + XRBT_DIR_NAME_MAX) |
             ((len > 0) & ((off < packed) | (off + len > bsize)));
      disorder |= key < prev;
      prev = key;
      used += len;
    }
  }
  if (bad) return XRBT_BLK_RECORD;
  if (disorder) return XRBT_BLK_ORDER;
  if (used > bsize - hdr || h.freebytes != bsize - hdr - used) return XRBT_BLK_SPACE;
  if (h.brksize > h.freebytes) return XRBT_BLK_SPACE;
  ByteClaims claims(bsize);
  e = b + hdr;
  for (int i = 0; i < h.ents; ++i, e += esz) {
    const uint64_t off = pb ? get_be32(e, 8) : get_be16(e, 4);
    const uint64_t len = pb ? get_be32(e, 12) : get_be16(e, 6);
    if (!claims.claim(off, len)) return XRBT_BLK_RECORD;
  }
  uint64_t hole = h.firsthole;
  uint64_t steps = 0, holebytes = 0;
  while (hole != 0) {
    if (hole < packed || hole + holehdr > bsize) return XRBT_BLK_HOLE;
    uint64_t next = pb ? get_be32(b, hole) : get_be16(b, hole);
    uint64_t len = pb ? get_be32(b, hole + 4) : get_be16(b, hole + 2);
    if (len < holehdr || hole + len > bsize) return XRBT_BLK_HOLE;
    holebytes += len;
    if (++steps > bsize / holehdr || holebytes > h.freebytes) return XRBT_BLK_HOLE;
    // A hole over a record or another hole (a chain that comes back to a
    // hole included).
    if (!claims.claim(hole, len)) return XRBT_BLK_HOLE;
    hole = next;
  }
  return XRBT_BLK_OK;
}

}  // namespace

int xrbt_block_check(const uint8_t* b, uint32_t bsize, uint32_t rs) {
  if (b == nullptr || bsize < XRBTN_HDR_SIZE) return XRBT_BLK_SPACE;
  if (get_be16(b, 0) != XRBT_SIG) return XRBT_BLK_SIG;
  switch (get_be16(b, 2)) {
    case XRBT_TYPE_NODE: {
      int n = get_be16(b, XRBTN_ENTS);
      if (n > xrbt_node_max_keys(bsize)) return XRBT_BLK_ENTS;
      bool root_named = false, disorder = false;
      uint64_t prev = 0;
      const uint8_t* k = b + XRBTN_HDR_SIZE;
      for (int i = 0; i < n; ++i, k += XRBTNK_SIZE) {
        const uint64_t key = get_be64(k, 0);
        root_named |= get_be64(k, 8) == 0;
        disorder |= key < prev;
        prev = key;
      }
      return root_named ? XRBT_BLK_CHILD : disorder ? XRBT_BLK_ORDER : XRBT_BLK_OK;
    }
    case XRBT_TYPE_DIR:
      return check_data(b, bsize, rs, false);
    case XRBT_TYPE_PB:
      return check_data(b, bsize, rs, true);
    case XRBT_TYPE_FREE:
      return XRBT_BLK_OK;
    default:
      return XRBT_BLK_TYPE;
  }
}
