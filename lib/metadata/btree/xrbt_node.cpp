// B-tree node blocks: the child choice of a descent, node split, separator
// insertion, and taking a freed child out of its parents.
//
// A node's keys are upper bounds of their children's subtrees, searched by
// bisection; equal keys may stand in neighbouring entries, and a search goes
// on from one such child to the next. A node's last child is bounded by the
// node's own bound, not by its key (see xrbt.h). Works on blocks the cursor
// holds.
#include <cinttypes>
#include <cstring>

#include "metadata/btree/xrbt_priv.h"
#include "winsim/status.h"

using md::get_be16;
using md::get_be64;
using md::put_be16;
using md::put_be64;

bool xrbt_child_number_ok(const xrbt_tree_t* tree, uint64_t blockno) {
  if (FlBtMinBlk == 0 || tree != FlBtTree || (blockno >> 32) != 0) return true;
  return XRBT_ASSERT(blockno >= FlBtMinBlk);
}

uint64_t xrbt_node_bound(const xrbt_cursor_t* c, int level) {
  for (int l = level - 1; l >= 0; --l) {
    const xrbt_level_t* p = &c->xrbtf_hist[l];
    if (p->xrbth_pbuff == nullptr) break;
    const int n = xrbt_node_ents(p->xrbth_pbuff);
    const int i = p->next_index - 1;  // the entry the search took down
    if (i < 0 || i >= n) break;
    if (i < n - 1) return xrbt_node_key_get(p->xrbth_pbuff, i).key;
  }
  return XRBT_MAX_KEY;
}

bool xrbt_find_next_block_in_node(xrbt_cursor_t* c, int level, uint64_t* child) {
  xrbt_level_t* lv = &c->xrbtf_hist[level];
  const uint8_t* b = lv->xrbth_pbuff;
  const int n = xrbt_node_ents(b);
  const uint64_t key = c->xrbtf_key;
  lv->freebytes = xrbt_node_space_left(c->tree, b);
  if (n == 0) return false;
  int idx = lv->next_index;
  if (idx < 0) {
    // First visit: the first key >= the search key (the last key when none is).
    int lo = 0, hi = n;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (xrbt_node_key_get(b, mid).key < key)
        lo = mid + 1;
      else
        hi = mid;
    }
    idx = lo < n ? lo : n - 1;
  } else {
    // A child's upper bound is its key, but the last child's is the node's
    // bound: removals leave nodes whose last key is below it.
    auto upper = [c, b, n, level](int i) {
      return i < n - 1 ? xrbt_node_key_get(b, i).key : xrbt_node_bound(c, level);
    };
    // A next-key search going on child by child passes the children whose
    // upper bound is not above the key it started from.
    if ((c->lookup_flags & (XRBT_LOOKUP_WALK | XRBT_LOOKUP_NEXT)) ==
        (XRBT_LOOKUP_WALK | XRBT_LOOKUP_NEXT))
      while (idx < n && upper(idx) <= c->start_key) ++idx;
    if (idx >= n) return false;
    if ((c->lookup_flags & XRBT_LOOKUP_WALK) == 0) {
      uint64_t before = idx > 0 ? xrbt_node_key_get(b, idx - 1).key : 0;
      if (!(before <= key && key <= upper(idx))) return false;
    }
  }
  lv->next_index = idx + 1;
  *child = xrbt_node_key_get(b, idx).blockno;
  xrbt_trace(c->tree, XRBT_TR_DESC,
             "xrbt_find_next_block_in_node level/%d index/%d child/0x%" PRIx64, level, idx,
             *child);
  return xrbt_child_number_ok(c->tree, *child);
}

namespace {

void init_empty_node(uint8_t* b) {
  // A fresh node keeps its all-blocks link, level and size words.
  put_be16(b, XRBTN_SIG, XRBT_SIG);
  put_be16(b, XRBTN_TYPE, XRBT_TYPE_NODE);
  put_be16(b, XRBTN_ENTS, 0);
  put_be64(b, XRBTN_DATA, 0);
  put_be64(b, XRBTN_DATA_TAIL, 0);
  put_be64(b, XRBTN_FREE, 0);
}

}  // namespace

int xrbt_node_insert_key(xrbt_cursor_t* c, xrbt_level_t* rec, uint64_t sep, uint64_t first,
                         uint64_t blk) {
  const xrbt_tree_t* pxrbt = c->tree;
  uint8_t* pbuff = rec->xrbth_pbuff;
  if (!XRBT_ASSERT(xrbt_node_space_left(pxrbt, pbuff) >= XRBTNK_SIZE)) return -1;
  if (!xrbt_child_number_ok(pxrbt, blk)) return -1;
  const int n = xrbt_node_ents(pbuff);
  if (n > 0) {
    xrbt_node_key_t last = xrbt_node_key_get(pbuff, n - 1);
    last.key = XRBT_MAX_KEY;
    xrbt_node_key_put(pbuff, n - 1, last);
  }
  // Before all keys >= sep; after all keys equal to it when the lower half
  // holds nothing but that key.
  const bool after_equal = first == sep;
  int lo = 0, hi = n;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    uint64_t k = xrbt_node_key_get(pbuff, mid).key;
    if (after_equal ? k <= sep : k < sep)
      lo = mid + 1;
    else
      hi = mid;
  }
  return xrbt_node_insert_at(c, rec, lo, sep, blk);
}

int xrbt_node_child_index(const uint8_t* b, uint64_t child) {
  const int n = xrbt_node_ents(b);
  for (int i = 0; i < n; ++i)
    if (xrbt_node_key_get(b, i).blockno == child) return i;
  return -1;
}

int xrbt_node_insert_at(xrbt_cursor_t* c, xrbt_level_t* rec, int at, uint64_t key, uint64_t blk) {
  uint8_t* b = rec->xrbth_pbuff;
  const int n = xrbt_node_ents(b);
  if (!XRBT_ASSERT(xrbt_node_space_left(c->tree, b) >= XRBTNK_SIZE)) return -1;
  if (at < 0 || at > n || !xrbt_child_number_ok(c->tree, blk)) return -1;
  uint8_t* kp = b + XRBTN_HDR_SIZE + XRBTNK_SIZE * static_cast<size_t>(at);
  std::memmove(kp + XRBTNK_SIZE, kp, XRBTNK_SIZE * static_cast<size_t>(n - at));
  xrbt_node_key_put(b, at, {key, blk});
  if (at == n - 1) {
    // Before the last entry: that child holds the records up to the node's
    // bound, which may be above its key and the new one; its key becomes
    // MAX, so the node stays in order.
    xrbt_node_key_t last = xrbt_node_key_get(b, n);
    last.key = XRBT_MAX_KEY;
    xrbt_node_key_put(b, n, last);
  }
  put_be16(b, XRBTN_ENTS, static_cast<uint16_t>(n + 1));
  rec->freebytes = xrbt_node_space_left(c->tree, b);
  rec->flags |= XRBT_LF_CHANGED;
  xrbt_trace(c->tree, XRBT_TR_KEYS,
             "xrbt_node_insert_key blk/0x%" PRIx64 " index/%d key/0x%" PRIx64 " child/0x%" PRIx64,
             rec->blockno, at, key, blk);
  return 0;
}

int xrbt_node_split(xrbt_cursor_t* c, int level, uint64_t* sep, uint64_t* first,
                    uint64_t* newblk) {
  const xrbt_tree_t* t = c->tree;
  xrbt_level_t* old = &c->xrbtf_hist[level];
  xrbt_level_t* nw = &c->xrbtf_split[level];
  uint8_t* ob = old->xrbth_pbuff;
  const int n = xrbt_node_ents(ob);
  if (n < 2) {
    old->error = W_EINVAL;
    return -1;
  }
  // Where the child that split one level down stands before this node is
  // halved (its lower half is the pending separator's block).
  int child_at = -1;
  if (old->pend_blockno != 0) {
    const uint64_t child = level + 1 < XRBT_MAX_LEVELS ? c->xrbtf_hist[level + 1].blockno : 0;
    child_at = xrbt_node_child_index(ob, child);
    if (child_at < 0) {
      xrbt_error_line(t, "Node 0x%" PRIx64 " has no key for split child 0x%" PRIx64 ".",
                      old->blockno, child);
      old->error = W_EINVAL;
      return -1;
    }
  }
  if (xrbt_held(nw) && (nw->flags & XRBT_LF_RESERVED)) {
    nw->flags &= ~XRBT_LF_RESERVED;
  } else {
    if (xrbt_held(nw)) xrbt_rel_block(c, nw);  // left from an earlier split
    int e = xrbt_addblk(c, nw);
    if (e != 0) {
      nw->error = static_cast<uint32_t>(e);
      return -1;
    }
  }
  uint8_t* nb = nw->xrbth_pbuff;
  init_empty_node(nb);
  const int half = n / 2;
  std::memcpy(nb + XRBTN_HDR_SIZE, ob + XRBTN_HDR_SIZE, XRBTNK_SIZE * static_cast<size_t>(half));
  put_be16(nb, XRBTN_ENTS, static_cast<uint16_t>(half));
  std::memmove(ob + XRBTN_HDR_SIZE, ob + XRBTN_HDR_SIZE + XRBTNK_SIZE * half,
               XRBTNK_SIZE * static_cast<size_t>(n - half));
  std::memset(ob + XRBTN_HDR_SIZE + XRBTNK_SIZE * static_cast<size_t>(n - half), 0,
              XRBTNK_SIZE * static_cast<size_t>(half));
  put_be16(ob, XRBTN_ENTS, static_cast<uint16_t>(n - half));
  put_be64(ob, XRBTN_DATA, 0);
  put_be64(ob, XRBTN_DATA_TAIL, 0);
  put_be64(ob, XRBTN_FREE, 0);
  *sep = xrbt_node_key_get(nb, half - 1).key;
  *newblk = nw->blockno;
  old->flags |= XRBT_LF_CHANGED;
  nw->flags |= XRBT_LF_CHANGED;
  if (old->pend_blockno != 0) {
    // The pending separator names the lower half of that child: it goes
    // directly before the child's entry, in whichever half the entry now
    // is. Chosen by position: with equal keys a comparison of keys can put
    // it behind a larger separator, where no search reaches it.
    const bool lower = child_at < half;
    int r = xrbt_node_insert_at(c, lower ? nw : old, lower ? child_at : child_at - half,
                                old->pend_sep, old->pend_blockno);
    old->pend_sep = old->pend_first = old->pend_blockno = 0;
    if (r != 0) {
      old->error = W_EINVAL;
      return -1;
    }
  }
  // The new block's first key after it may have taken the separator.
  *first = xrbt_node_key_get(nb, 0).key;
  old->freebytes = xrbt_node_space_left(t, ob);
  nw->freebytes = xrbt_node_space_left(t, nb);
  xrbt_trace(t, XRBT_TR_SPLIT,
             "xrbt_node_split level/%d keys/%d sep/0x%" PRIx64 " newblk/0x%" PRIx64, level, n,
             *sep, *newblk);
  return 0;
}

void xrbt_node_unlink_child(xrbt_cursor_t* c, int level, uint64_t blockno) {
  for (int L = level - 1; L >= 0; --L) {
    xrbt_level_t* lv = &c->xrbtf_hist[L];
    if (!xrbt_held(lv) || get_be16(lv->xrbth_pbuff, 2) != XRBT_TYPE_NODE) return;
    uint8_t* b = lv->xrbth_pbuff;
    const int n = xrbt_node_ents(b);
    // The child we descended through is usually the one before next_index.
    int j = -1;
    int hint = lv->next_index - 1;
    if (hint >= 0 && hint < n && xrbt_node_key_get(b, hint).blockno == blockno) {
      j = hint;
    } else {
      for (int i = 0; i < n; ++i)
        if (xrbt_node_key_get(b, i).blockno == blockno) {
          j = i;
          break;
        }
    }
    if (j < 0) {
      xrbt_error_line(c->tree, "Node 0x%" PRIx64 " has no key for freed block 0x%" PRIx64 ".",
                      lv->blockno, blockno);
      return;
    }
    uint8_t* kp = b + XRBTN_HDR_SIZE + XRBTNK_SIZE * static_cast<size_t>(j);
    std::memmove(kp, kp + XRBTNK_SIZE, XRBTNK_SIZE * static_cast<size_t>(n - 1 - j));
    std::memset(b + XRBTN_HDR_SIZE + XRBTNK_SIZE * static_cast<size_t>(n - 1), 0, XRBTNK_SIZE);
    put_be16(b, XRBTN_ENTS, static_cast<uint16_t>(n - 1));
    if (j == n - 1 && n - 1 > 0) {
      xrbt_node_key_t last = xrbt_node_key_get(b, n - 2);
      last.key = XRBT_MAX_KEY;
      xrbt_node_key_put(b, n - 2, last);
    }
    if (lv->next_index > j) lv->next_index--;
    lv->freebytes = xrbt_node_space_left(c->tree, b);
    lv->flags |= XRBT_LF_CHANGED;
    xrbt_trace(c->tree, XRBT_TR_KEYS,
               "xrbt_node_remove_key blk/0x%" PRIx64 " index/%d child/0x%" PRIx64, lv->blockno, j,
               blockno);
    if (n - 1 > 0) return;
    lv->flags |= XRBT_LF_EMPTY;
    if (L == 0) return;
    blockno = lv->blockno;
    xrbt_free_block(c, lv);
  }
}
