// Space management inside B-tree data blocks, shared by the directory and pb
// kinds: field access by layout, block initialisation, the gap / first-fit
// hole / compaction steps of record insertion, the data split with its
// redistribution and chain linking, and record removal with the unlinking of
// an emptied block.
//
// Invariants kept here (and checked on every block read by
// xrbt_block_check): brkbase = header + entries x entry size; every record
// lies at or above brkbase + brksize; freebytes = block size - header - the
// sum of (entry size + record length). Works on blocks the cursor holds.
#include <cinttypes>
#include <cstring>

#include "metadata/btree/xrbt_priv.h"
#include "winsim/status.h"

using md::get_be16;
using md::get_be32;
using md::get_be64;
using md::put_be16;
using md::put_be32;
using md::put_be64;

const xrbt_dlayout_t xrbt_dir_layout = {XRBT_TYPE_DIR, XRBTDD_HDR_SIZE, XRBTDDK_SIZE, 4, false};
const xrbt_dlayout_t xrbt_pb_layout = {XRBT_TYPE_PB, XRBTPB_HDR_SIZE, XRBTPBK_SIZE, 8, true};

const xrbt_dlayout_t& xrbt_layout(const xrbt_tree_t* tree) {
  return tree->kind == XRBT_KIND_PB ? xrbt_pb_layout : xrbt_dir_layout;
}

void xrbt_d_set_ents(const xrbt_dlayout_t&, uint8_t* b, int v) {
  put_be16(b, 4, static_cast<uint16_t>(v));
}

namespace {

uint32_t get_space(const xrbt_dlayout_t& L, const uint8_t* b, size_t dir_off, size_t pb_off) {
  return L.wide ? get_be32(b, pb_off) : get_be16(b, dir_off);
}
void put_space(const xrbt_dlayout_t& L, uint8_t* b, size_t dir_off, size_t pb_off, uint32_t v) {
  if (L.wide)
    put_be32(b, pb_off, v);
  else
    put_be16(b, dir_off, static_cast<uint16_t>(v));
}

}  // namespace

uint32_t xrbt_d_brkbase(const xrbt_dlayout_t& L, const uint8_t* b) {
  return get_space(L, b, XRBTDD_BRKBASE, XRBTPB_BRKBASE);
}
uint32_t xrbt_d_brksize(const xrbt_dlayout_t& L, const uint8_t* b) {
  return get_space(L, b, XRBTDD_BRKSIZE, XRBTPB_BRKSIZE);
}
uint32_t xrbt_d_firsthole(const xrbt_dlayout_t& L, const uint8_t* b) {
  return get_space(L, b, XRBTDD_FIRSTHOLE, XRBTPB_FIRSTHOLE);
}
uint32_t xrbt_d_freebytes(const xrbt_dlayout_t& L, const uint8_t* b) {
  return get_space(L, b, XRBTDD_FREEBYTES, XRBTPB_FREEBYTES);
}
void xrbt_d_set_brkbase(const xrbt_dlayout_t& L, uint8_t* b, uint32_t v) {
  put_space(L, b, XRBTDD_BRKBASE, XRBTPB_BRKBASE, v);
}
void xrbt_d_set_brksize(const xrbt_dlayout_t& L, uint8_t* b, uint32_t v) {
  put_space(L, b, XRBTDD_BRKSIZE, XRBTPB_BRKSIZE, v);
}
void xrbt_d_set_firsthole(const xrbt_dlayout_t& L, uint8_t* b, uint32_t v) {
  put_space(L, b, XRBTDD_FIRSTHOLE, XRBTPB_FIRSTHOLE, v);
}
void xrbt_d_set_freebytes(const xrbt_dlayout_t& L, uint8_t* b, uint32_t v) {
  put_space(L, b, XRBTDD_FREEBYTES, XRBTPB_FREEBYTES, v);
}
uint64_t xrbt_d_prev(const xrbt_dlayout_t& L, const uint8_t* b) {
  return L.wide ? get_be64(b, XRBTPB_DATA_PREV) : get_be32(b, XRBTDD_DATA_PREV);
}
uint64_t xrbt_d_nextdata(const xrbt_dlayout_t& L, const uint8_t* b) {
  return L.wide ? get_be64(b, XRBTPB_DATA_NEXT) : get_be32(b, XRBTDD_DATA_NEXT);
}
void xrbt_d_set_prev(const xrbt_dlayout_t& L, uint8_t* b, uint64_t v) {
  if (L.wide)
    put_be64(b, XRBTPB_DATA_PREV, v);
  else
    put_be32(b, XRBTDD_DATA_PREV, static_cast<uint32_t>(v));
}
void xrbt_d_set_nextdata(const xrbt_dlayout_t& L, uint8_t* b, uint64_t v) {
  if (L.wide)
    put_be64(b, XRBTPB_DATA_NEXT, v);
  else
    put_be32(b, XRBTDD_DATA_NEXT, static_cast<uint32_t>(v));
}

void xrbt_d_set_entry(const xrbt_dlayout_t& L, uint8_t* b, int i, uint64_t key, uint32_t recoff,
                      uint32_t len) {
  size_t off = L.hdr + L.esz * static_cast<size_t>(i);
  if (L.wide) {
    put_be64(b, off, key);
    put_be32(b, off + 8, recoff);
    put_be32(b, off + 12, len);
  } else {
    put_be32(b, off, static_cast<uint32_t>(key));
    put_be16(b, off + 4, static_cast<uint16_t>(recoff));
    put_be16(b, off + 6, static_cast<uint16_t>(len));
  }
}

uint32_t xrbt_d_hole_next(const xrbt_dlayout_t& L, const uint8_t* b, uint32_t off) {
  return L.wide ? get_be32(b, off) : get_be16(b, off);
}
uint32_t xrbt_d_hole_len(const xrbt_dlayout_t& L, const uint8_t* b, uint32_t off) {
  return L.wide ? get_be32(b, off + 4) : get_be16(b, off + 2);
}
void xrbt_d_set_hole(const xrbt_dlayout_t& L, uint8_t* b, uint32_t off, uint32_t next,
                     uint32_t len) {
  if (L.wide) {
    put_be32(b, off, next);
    put_be32(b, off + 4, len);
  } else {
    put_be16(b, off, static_cast<uint16_t>(next));
    put_be16(b, off + 2, static_cast<uint16_t>(len));
  }
}

void xrbt_d_init(const xrbt_dlayout_t& L, uint8_t* b, uint32_t bsize) {
  put_be16(b, 0, XRBT_SIG);
  put_be16(b, 2, L.type);
  xrbt_d_set_ents(L, b, 0);
  b[6] = 0;  // reserved
  b[7] = 0;  // flags
  xrbt_d_set_prev(L, b, 0);
  xrbt_d_set_nextdata(L, b, 0);
  xrbt_d_set_brkbase(L, b, L.hdr);
  xrbt_d_set_brksize(L, b, bsize - L.hdr);
  xrbt_d_set_firsthole(L, b, 0);
  xrbt_d_set_freebytes(L, b, bsize - L.hdr);
}

int xrbt_d_new_block(xrbt_cursor_t* c, xrbt_level_t* rec) {
  int e = xrbt_addblk(c, rec);
  if (e != 0) return e;
  xrbt_d_init(xrbt_layout(c->tree), rec->xrbth_pbuff, c->tree->bsize);
  rec->freebytes = c->tree->bsize - xrbt_layout(c->tree).hdr;
  rec->flags |= XRBT_LF_CHANGED;
  return 0;
}

// The first block of a new tree: a data block that the host must hand out as
// block 0, written back at once.
int xrbt_d_create_first(xrbt_cursor_t* c) {
  const xrbt_tree_t* t = c->tree;
  xrbt_level_t rec;
  xrbt_level_clear(&rec);
  int e = xrbt_d_new_block(c, &rec);
  if (e != 0) {
    xrbt_set_errno(c, e);
    return -1;
  }
  int err = 0;
  if (!XRBT_ASSERT(rec.blockno == ((int64_t)0))) {
    t->ops->rele_excl(rec.xrbth_bp, &err);
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  int r = (c->xrbtf_flags & XRBT_CF_EXCL) ? t->ops->putblk_excl(rec.xrbth_bp, &err)
                                          : t->ops->putblk(rec.xrbth_bp, &err);
  if (r != 0 || err != 0) {
    xrbt_set_errno(c, err != 0 ? err : W_EIO);
    return -1;
  }
  return 0;
}

void* xrbt_d_new_data_block(xrbt_cursor_t* c, uint64_t* blockno, int* error) {
  xrbt_level_t rec;
  xrbt_level_clear(&rec);
  int e = xrbt_d_new_block(c, &rec);
  if (e != 0) {
    *error = e;
    return nullptr;
  }
  *blockno = rec.blockno;
  return rec.xrbth_bp;
}

uint32_t xrbt_d_find_hole(const xrbt_dlayout_t& L, uint8_t* b, uint32_t bsize, uint32_t want) {
  uint32_t prev = 0;
  uint32_t h = xrbt_d_firsthole(L, b);
  for (int n = 0; h != 0 && n < 20; ++n) {
    if (h + L.holehdr > bsize) return 0;  // checked on read; never follow out of the block
    uint32_t next = xrbt_d_hole_next(L, b, h);
    if (xrbt_d_hole_len(L, b, h) >= want) {
      if (prev == 0)
        xrbt_d_set_firsthole(L, b, next);
      else
        xrbt_d_set_hole(L, b, prev, next, xrbt_d_hole_len(L, b, prev));
      return h;
    }
    prev = h;
    h = next;
  }
  return 0;
}

namespace {

// Appends entry i of src (key, record) to dst at index ents, packing the
// record just below the lowest packed record.
void repack_entry(const xrbt_dlayout_t& L, const uint8_t* src, int i, uint8_t* dst) {
  uint32_t len = xrbt_d_len(L, src, i);
  uint32_t brkbase = xrbt_d_brkbase(L, dst);
  uint32_t brksize = xrbt_d_brksize(L, dst);
  uint32_t off = brkbase + brksize - len;
  int ents = xrbt_d_ents(L, dst);
  if (len > 0) std::memcpy(dst + off, src + xrbt_d_off(L, src, i), len);
  xrbt_d_set_entry(L, dst, ents, xrbt_d_key(L, src, i), off, len);
  xrbt_d_set_brkbase(L, dst, brkbase + L.esz);
  xrbt_d_set_brksize(L, dst, brksize - L.esz - len);
  xrbt_d_set_freebytes(L, dst, xrbt_d_freebytes(L, dst) - L.esz - len);
  xrbt_d_set_ents(L, dst, ents + 1);
}

// Clears a block for re-packing while keeping its all-blocks and data-chain
// links.
void reinit_keep_links(const xrbt_dlayout_t& L, uint8_t* b, uint32_t bsize) {
  uint64_t prev = xrbt_d_prev(L, b);
  uint64_t next = xrbt_d_nextdata(L, b);
  std::memset(b + L.hdr, 0, bsize - L.hdr);
  xrbt_d_init(L, b, bsize);
  xrbt_d_set_prev(L, b, prev);
  xrbt_d_set_nextdata(L, b, next);
}

}  // namespace

int xrbt_d_reorg(xrbt_cursor_t* c, const xrbt_dlayout_t& L, uint8_t* b) {
  const xrbt_tree_t* t = c->tree;
  uint8_t* scratch = static_cast<uint8_t*>(t->ops->valloc(t->bsize));
  if (scratch == nullptr) return -1;
  std::memcpy(scratch, b, t->bsize);
  reinit_keep_links(L, b, t->bsize);
  int n = xrbt_d_ents(L, scratch);
  for (int i = 0; i < n; ++i) repack_entry(L, scratch, i, b);
  t->ops->free(scratch, t->bsize);
  xrbt_trace(t, XRBT_TR_INNER, "xrbt_reorg_block entries/%d freebytes/%u", n,
             xrbt_d_freebytes(L, b));
  return 0;
}

int xrbt_d_insert(xrbt_cursor_t* c, const xrbt_dlayout_t& L, uint64_t key, const void* record,
                  const char* name, int namelen) {
  const xrbt_tree_t* t = c->tree;
  xrbt_level_t* lv = &c->xrbtf_hist[c->level];
  uint8_t* b = lv->xrbth_pbuff;
  const uint32_t needed = c->bytes_needed;
  const uint32_t reclen = needed - L.esz;
  if (xrbt_d_freebytes(L, b) < needed) return -1;
  uint32_t brksize = xrbt_d_brksize(L, b);
  uint32_t off = 0;
  if (brksize >= needed) {
    off = xrbt_d_brkbase(L, b) + brksize - reclen;
    xrbt_d_set_brksize(L, b, brksize - needed);
  } else if (brksize >= L.esz && (off = xrbt_d_find_hole(L, b, t->bsize, reclen)) != 0) {
    xrbt_d_set_brksize(L, b, brksize - L.esz);
  } else {
    int freebytes = static_cast<int>(xrbt_d_freebytes(L, b));
    int ents = xrbt_d_ents(L, b);
    if (xrbt_d_reorg(c, L, b) != 0) return -1;
    uint32_t bytes_used = needed;
    brksize = xrbt_d_brksize(L, b);
    if (!XRBT_ASSERT(brksize >= bytes_used)) return -1;
    if (!XRBT_ASSERT(freebytes == static_cast<int>(xrbt_d_freebytes(L, b)))) return -1;
    if (!XRBT_ASSERT(ents == xrbt_d_ents(L, b))) return -1;
    off = xrbt_d_brkbase(L, b) + brksize - reclen;
    xrbt_d_set_brksize(L, b, brksize - needed);
  }
  // Key entry after every entry whose key is <= the new one.
  int n = xrbt_d_ents(L, b);
  uint64_t k = L.wide ? key : static_cast<uint32_t>(key);
  int lo = 0, hi = n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (xrbt_d_key(L, b, mid) <= k)
      lo = mid + 1;
    else
      hi = mid;
  }
  uint8_t* kp = b + L.hdr + L.esz * static_cast<size_t>(lo);
  std::memmove(kp + L.esz, kp, L.esz * static_cast<size_t>(n - lo));
  xrbt_d_set_entry(L, b, lo, k, off, reclen);
  const uint32_t rs = t->record_size;
  if (rs > 0) std::memcpy(b + off, record, rs);
  if (!L.wide && namelen > 0) std::memcpy(b + off + rs, name, static_cast<size_t>(namelen));
  xrbt_d_set_freebytes(L, b, xrbt_d_freebytes(L, b) - needed);
  xrbt_d_set_ents(L, b, n + 1);
  xrbt_d_set_brkbase(L, b, xrbt_d_brkbase(L, b) + L.esz);
  lv->freebytes = xrbt_d_freebytes(L, b);
  c->record_index = lo;
  return 0;
}

namespace {

// Appends the new data block at split record `level` to the data-block chain:
// root tail := new, old tail's data_next := new, new's data_prev := old tail.
int link_new_block(xrbt_cursor_t* c, const xrbt_dlayout_t& L, int level) {
  if (!XRBT_ASSERT(c->xrbtf_flags & (1))) return -1;
  if (!XRBT_ASSERT(level != 0)) return -1;
  xrbt_level_t* root = &c->xrbtf_hist[0];
  xrbt_level_t* nw = &c->xrbtf_split[level];
  uint8_t* rb = root->xrbth_pbuff;
  if (!xrbt_data_blockno_ok(c->tree, nw->blockno)) {
    nw->error = W_EINVAL;
    return -1;
  }
  uint64_t tail = get_be64(rb, XRBTN_DATA_TAIL);
  if (tail == 0) {
    // An empty chain: the new block is its head and tail.
    put_be64(rb, XRBTN_DATA, nw->blockno);
    put_be64(rb, XRBTN_DATA_TAIL, nw->blockno);
    xrbt_d_set_prev(L, nw->xrbth_pbuff, 0);
    root->flags |= XRBT_LF_CHANGED;
    nw->flags |= XRBT_LF_CHANGED;
    return 0;
  }
  xrbt_level_t* tl = xrbt_find_held(c, tail, true);
  if (tl == nw) {
    nw->error = W_EINVAL;
    return -1;
  }
  if (tl == nullptr) {
    // A second split in one insert finds the link record still holding the
    // tail it linked before (the tail has moved on to that split's block,
    // which the second split released): that block is done with, so it is
    // written back and the record takes the current tail.
    tl = &c->link[1];
    if (xrbt_held(tl)) {
      int e = xrbt_rel_block(c, tl);
      if (e != 0) {
        nw->error = static_cast<uint32_t>(e);
        return -1;
      }
    }
    int e = xrbt_fetch(c, tl, tail, true);
    if (e != 0) {
      nw->error = static_cast<uint32_t>(e);
      return -1;
    }
  }
  if (get_be16(tl->xrbth_pbuff, 2) != L.type) {
    xrbt_error_line(c->tree, "Data chain tail 0x%" PRIx64 " is not a data block.", tail);
    nw->error = W_EINVAL;
    return -1;
  }
  put_be64(rb, XRBTN_DATA_TAIL, nw->blockno);
  xrbt_d_set_nextdata(L, tl->xrbth_pbuff, nw->blockno);
  xrbt_d_set_prev(L, nw->xrbth_pbuff, tail);
  root->flags |= XRBT_LF_CHANGED;
  tl->flags |= XRBT_LF_CHANGED;
  nw->flags |= XRBT_LF_CHANGED;
  return 0;
}

}  // namespace

int xrbt_d_split(xrbt_cursor_t* c, const xrbt_dlayout_t& L, int level, uint64_t* sep,
                 uint64_t* first, uint64_t* newblk) {
  const xrbt_tree_t* t = c->tree;
  xrbt_level_t* old = &c->xrbtf_hist[level];
  xrbt_level_t* nw = &c->xrbtf_split[level];
  uint8_t* ob = old->xrbth_pbuff;
  int n = xrbt_d_ents(L, ob);
  if (!XRBT_ASSERT(n >= 1)) return -1;
  if (n < 2) {
    // Halving needs two entries; a single record that cannot share a block
    // with the new one is refused at insert time.
    old->error = W_EINVAL;
    return -1;
  }
  // The scratch buffer first: once the new block is linked nothing may fail.
  uint8_t* scratch = static_cast<uint8_t*>(t->ops->valloc(t->bsize));
  if (scratch == nullptr) {
    old->error = W_ENOMEM;
    return -1;
  }
  if (xrbt_held(nw) && (nw->flags & XRBT_LF_RESERVED)) {
    xrbt_d_init(L, nw->xrbth_pbuff, t->bsize);
    nw->flags = (nw->flags & ~XRBT_LF_RESERVED) | XRBT_LF_CHANGED;
  } else {
    if (xrbt_held(nw)) xrbt_rel_block(c, nw);  // left from an earlier split
    int e = xrbt_d_new_block(c, nw);
    if (e != 0) {
      nw->error = static_cast<uint32_t>(e);
      t->ops->free(scratch, t->bsize);
      return -1;
    }
  }
  if (level != 0 && link_new_block(c, L, level) != 0) {
    // Not linked anywhere: the block goes back on the free list.
    t->ops->free(scratch, t->bsize);
    xrbt_free_block(c, nw);
    return -1;
  }
  int half = n / 2;
  *sep = xrbt_d_key(L, ob, half - 1);
  *first = xrbt_d_key(L, ob, 0);
  *newblk = nw->blockno;
  std::memcpy(scratch, ob, t->bsize);
  reinit_keep_links(L, ob, t->bsize);
  for (int i = half; i < n; ++i) repack_entry(L, scratch, i, ob);
  for (int i = 0; i < half; ++i) repack_entry(L, scratch, i, nw->xrbth_pbuff);
  t->ops->free(scratch, t->bsize);
  old->freebytes = xrbt_d_freebytes(L, ob);
  nw->freebytes = xrbt_d_freebytes(L, nw->xrbth_pbuff);
  old->flags |= XRBT_LF_CHANGED;
  nw->flags |= XRBT_LF_CHANGED;
  xrbt_trace(t, XRBT_TR_INNER,
             "xrbt_move_records level/%d entries/%d sep/0x%" PRIx64 " newblk/0x%" PRIx64, level,
             n, *sep, *newblk);
  return 0;
}

bool xrbt_d_index_ok(xrbt_cursor_t* c, const xrbt_dlayout_t& L) {
  if (c->level < 0 || c->level >= XRBT_MAX_LEVELS) return false;
  const xrbt_level_t* lv = &c->xrbtf_hist[c->level];
  if (!xrbt_held(lv) || get_be16(lv->xrbth_pbuff, 2) != L.type) return false;
  return c->record_index >= 0 && c->record_index < xrbt_d_ents(L, lv->xrbth_pbuff);
}

namespace {

// Fetches (or finds held) the data-chain neighbour blockno into link record
// `slot`; null with *error on failure.
xrbt_level_t* neighbour(xrbt_cursor_t* c, const xrbt_dlayout_t& L, uint64_t blockno, int slot,
                        const xrbt_level_t* self, int* error) {
  xrbt_level_t* l = xrbt_find_held(c, blockno, true);
  if (l == self) {
    *error = W_EINVAL;
    return nullptr;
  }
  if (l == nullptr) {
    l = &c->link[slot];
    if (xrbt_held(l)) xrbt_rel_block(c, l);
    int e = xrbt_fetch(c, l, blockno, true);
    if (e != 0) {
      *error = e;
      return nullptr;
    }
  }
  if (get_be16(l->xrbth_pbuff, 2) != L.type) {
    *error = W_EINVAL;
    return nullptr;
  }
  return l;
}

// Removes key entry i and its record space from the block (steps 3 to 5).
void remove_in_place(const xrbt_dlayout_t& L, uint8_t* b, int i) {
  int n = xrbt_d_ents(L, b);
  uint32_t off = xrbt_d_off(L, b, i);
  uint32_t len = xrbt_d_len(L, b, i);
  uint8_t* kp = b + L.hdr + L.esz * static_cast<size_t>(i);
  std::memmove(kp, kp + L.esz, L.esz * static_cast<size_t>(n - 1 - i));
  std::memset(b + L.hdr + L.esz * static_cast<size_t>(n - 1), 0, L.esz);
  xrbt_d_set_ents(L, b, n - 1);
  xrbt_d_set_freebytes(L, b, xrbt_d_freebytes(L, b) + L.esz + len);
  uint32_t brkbase = xrbt_d_brkbase(L, b);
  uint32_t brksize = xrbt_d_brksize(L, b);
  if (off == brkbase + brksize) {
    brksize += len;
  } else if (len >= L.holehdr) {
    xrbt_d_set_hole(L, b, off, xrbt_d_firsthole(L, b), len);
    xrbt_d_set_firsthole(L, b, off);
  }
  // A record shorter than a hole header cannot carry one; its bytes come
  // back at the next compaction.
  xrbt_d_set_brkbase(L, b, brkbase - L.esz);
  xrbt_d_set_brksize(L, b, brksize + L.esz);
}

}  // namespace

void xrbt_d_remove(xrbt_cursor_t* c, const xrbt_dlayout_t& L) {
  const xrbt_tree_t* t = c->tree;
  const int level = c->level;
  xrbt_level_t* lv = &c->xrbtf_hist[level];
  uint8_t* b = lv->xrbth_pbuff;
  const int i = c->record_index;
  const int n = xrbt_d_ents(L, b);
  uint32_t off = xrbt_d_off(L, b, i);
  uint32_t len = xrbt_d_len(L, b, i);
  lv->flags |= XRBT_LF_CHANGED;
  c->record_index = -1;
  if (n < 2 && level != 0) {
    // The block empties: unlink it from the data-block chain, free it and
    // take its key out of the parents. Neighbours are fetched first so that
    // a failed fetch leaves the tree whole (the entry is then removed in
    // place and the empty block stays).
    uint64_t prev = xrbt_d_prev(L, b);
    uint64_t next = xrbt_d_nextdata(L, b);
    int err = 0;
    xrbt_level_t* pl = prev != 0 ? neighbour(c, L, prev, 0, lv, &err) : nullptr;
    xrbt_level_t* nl = (err == 0 && next != 0) ? neighbour(c, L, next, 1, lv, &err) : nullptr;
    if (err == 0) {
      if (len > 0) std::memset(b + off, 0, len);
      uint8_t* rb = c->xrbtf_hist[0].xrbth_pbuff;
      if (pl != nullptr) {
        xrbt_d_set_nextdata(L, pl->xrbth_pbuff, next);
        pl->flags |= XRBT_LF_CHANGED;
      } else {
        put_be64(rb, XRBTN_DATA, next);
      }
      if (nl != nullptr) {
        xrbt_d_set_prev(L, nl->xrbth_pbuff, prev);
        nl->flags |= XRBT_LF_CHANGED;
      } else {
        put_be64(rb, XRBTN_DATA_TAIL, prev);
      }
      c->xrbtf_hist[0].flags |= XRBT_LF_CHANGED;
      uint64_t blockno = lv->blockno;
      xrbt_free_block(c, lv);
      xrbt_node_unlink_child(c, level, blockno);
      return;
    }
    xrbt_set_errno(c, err);
    xrbt_error_line(t, "Cannot unlink emptied block 0x%" PRIx64 ", error %d.", lv->blockno, err);
  }
  if (len > 0) std::memset(b + off, 0, len);
  remove_in_place(L, b, i);
  lv->freebytes = xrbt_d_freebytes(L, b);
}
