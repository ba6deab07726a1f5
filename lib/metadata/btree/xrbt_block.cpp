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
// once over, so a whole check stays linear in the block size. The bitmap is
// cleared once a check and never allocated then: blocks up to 64 KiB use one
// on the stack, larger ones a scratch bitmap of the thread's, made at the
// first check of a block that large and kept.
class ByteClaims {
 public:
  explicit ByteClaims(uint32_t bsize) : words_((uint64_t{bsize} + 63) / 64) {
    bits_ = words_ <= kInline ? inline_ : scratch(words_);
    std::memset(bits_, 0, words_ * sizeof(uint64_t));
  }
  // Claims [off, off + len), inside the block (checked by the caller).
  // False when a byte of it was claimed before.
  bool claim(uint64_t off, uint64_t len) {
    if (len == 0) return true;
    const uint64_t last = off + len - 1;
    uint64_t w = off / 64;
    const uint64_t lw = last / 64;
    const uint64_t from = ~uint64_t{0} << (off % 64);  // bits from off's on
    const uint64_t upto = ~uint64_t{0} >> (63 - last % 64);  // bits up to last's
    if (w == lw) return take(w, from & upto);
    if (!take(w, from)) return false;
    while (++w < lw)
      if (!take(w, ~uint64_t{0})) return false;
    return take(lw, upto);
  }

 private:
  static constexpr uint64_t kInline = 1024;  // blocks up to 64 KiB
  // The thread's scratch bitmap of at least words words (not cleared).
  static uint64_t* scratch(uint64_t words) {
    thread_local std::unique_ptr<uint64_t[]> bits;
    thread_local uint64_t have = 0;
    if (have < words) {
      bits.reset(new uint64_t[words]);
      have = words;
    }
    return bits.get();
  }
  bool take(uint64_t w, uint64_t mask) {
    if (bits_[w] & mask) return false;
    bits_[w] |= mask;
    return true;
  }
  uint64_t words_;
  uint64_t inline_[kInline];
  uint64_t* bits_;
};

// One key entry of a data block: key, record offset and record length.
struct DataEntry {
  uint64_t key, off, len;
};
template <bool PB>
DataEntry data_entry(const uint8_t* e) {
  if constexpr (PB) {
    const uint64_t w = get_be64(e, 8);  // record offset, then record length
    return {get_be64(e, 0), w >> 32, w & 0xFFFFFFFFu};
  } else {
    return {get_be32(e, 0), get_be16(e, 4), get_be16(e, 6)};
  }
}

// Data blocks: the key array ends at brkbase, the gap follows, every record
// lies between the gap's end and the block's end, the free-byte word agrees
// with the entries, the keys are in order, and the hole chain stays inside
// the packed area without looping. Records and holes share no byte: a
// record over another would be changed by every write to that one, and a
// hole over a record would be handed to the next insert, which writes over
// the record. Bytes neither a record nor a listed hole are allowed: a hole
// taken by a shorter record, and a removed record too short for a hole
// header, leave such bytes behind.
template <bool PB>
int check_data(const uint8_t* b, uint32_t bsize, uint32_t rs) {
  xrbt_block_t h;
  if (xrbt_block_decode(b, bsize, &h) != 0) return XRBT_BLK_SPACE;
  constexpr uint64_t hdr = PB ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE;
  constexpr uint64_t esz = PB ? XRBTPBK_SIZE : XRBTDDK_SIZE;
  constexpr uint64_t holehdr = PB ? 8 : 4;
  const uint64_t maxlen = PB ? ~uint64_t{0} : uint64_t{rs} + XRBT_DIR_NAME_MAX;
  if (hdr + esz * h.ents > bsize) return XRBT_BLK_ENTS;
  if (h.brkbase != hdr + esz * h.ents) return XRBT_BLK_SPACE;
  const uint64_t packed = uint64_t{h.brkbase} + h.brksize;
  if (packed > bsize) return XRBT_BLK_SPACE;
  // One pass over the entries: bounds, order and space are gathered without
  // branching on them, and each record inside the block claims its bytes as
  // it is met. The reasons are given in this order: a record out of bounds,
  // keys out of order, space words, then records over each other.
  ByteClaims claims(bsize);
  uint64_t used = esz * h.ents;
  bool bad = false, disorder = false, shared = false;
  uint64_t prev = 0;
  const uint8_t* e = b + hdr;
  for (int i = 0; i < h.ents; ++i, e += esz) {
    const DataEntry d = data_entry<PB>(e);
    const bool outside = (d.len > 0) & ((d.off < packed) | (d.off + d.len > bsize));
    bad |= (d.len < rs) | (d.len > maxlen) | outside;
    disorder |= d.key < prev;
    prev = d.key;
    used += d.len;
    if (!outside && !shared) shared = !claims.claim(d.off, d.len);
  }
  if (bad) return XRBT_BLK_RECORD;
  if (disorder) return XRBT_BLK_ORDER;
  if (used > bsize - hdr || h.freebytes != bsize - hdr - used) return XRBT_BLK_SPACE;
  if (h.brksize > h.freebytes) return XRBT_BLK_SPACE;
  if (shared) return XRBT_BLK_RECORD;
  uint64_t hole = h.firsthole;
  uint64_t steps = 0, holebytes = 0;
  while (hole != 0) {
    if (hole < packed || hole + holehdr > bsize) return XRBT_BLK_HOLE;
    uint64_t next = PB ? get_be32(b, hole) : get_be16(b, hole);
    uint64_t len = PB ? get_be32(b, hole + 4) : get_be16(b, hole + 2);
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

#ifdef XRFS_TESTING
namespace {
thread_local uint64_t checks_run = 0;
}  // namespace
uint64_t xrbt_block_checks_for_tests() { return checks_run; }
#endif

int xrbt_block_check(const uint8_t* b, uint32_t bsize, uint32_t rs) {
#ifdef XRFS_TESTING
  ++checks_run;
#endif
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
      return check_data<false>(b, bsize, rs);
    case XRBT_TYPE_PB:
      return check_data<true>(b, bsize, rs);
    case XRBT_TYPE_FREE:
      return XRBT_BLK_OK;
    default:
      return XRBT_BLK_TYPE;
  }
}
