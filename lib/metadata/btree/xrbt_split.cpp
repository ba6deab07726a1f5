// B-tree splits: a full data block is halved, its separator goes into the
// parent, and a parent without room is split in turn, up to the root. A root
// split moves the root's contents into a new block and turns block 0 into a
// node one level higher, so the root never moves. Works on the blocks the
// (exclusive) insert cursor holds.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "metadata/btree/xrbt_priv.h"
#include "winsim/status.h"

using md::get_be16;
using md::get_be64;
using md::put_be16;
using md::put_be32;
using md::put_be64;

namespace {

// Moves every level record of both arrays one level down; level 0 is left
// clear.
void shift_levels_down(xrbt_cursor_t* c) {
  for (int i = XRBT_MAX_LEVELS - 1; i > 0; --i) {
    c->xrbtf_hist[i] = c->xrbtf_hist[i - 1];
    c->xrbtf_split[i] = c->xrbtf_split[i - 1];
  }
  xrbt_level_clear(&c->xrbtf_hist[0]);
  xrbt_level_clear(&c->xrbtf_split[0]);
  c->level++;
}

// Root split: the root's contents move into a new block at level 1 and block
// 0 becomes a node with the one key {XRBT_MAX_KEY, new block}.
int root_split(xrbt_cursor_t* c) {
  const xrbt_tree_t* t = c->tree;
  if (c->level >= XRBT_MAX_LEVELS - 1) {
    char line[128];
    std::snprintf(line, sizeof line, "XrBTree: **ERROR** Split attempt exceeds max. depth of %d.\n",
                  XRBT_MAX_LEVELS);
    if (t->ops->print) t->ops->print(0, line);
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  xrbt_trace(t, XRBT_TR_SPLIT, "xrbt_level_split ROOT SPLIT fh/0x%lx level/%d.",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->fh)), c->level);
  xrbt_level_t root = c->xrbtf_hist[0];
  uint8_t* rb = root.xrbth_pbuff;
  const uint16_t type = get_be16(rb, 2);
  const bool node = type == XRBT_TYPE_NODE;
  if (!node && type != XRBT_TYPE_DIR && type != XRBT_TYPE_PB) {
    char line[128];
    std::snprintf(line, sizeof line, "XrBTree: **ERROR** Unknown data type (0x%x).\n", type);
    if (t->ops->print) t->ops->print(0, line);
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  const uint16_t old_level = node ? get_be16(rb, XRBTN_LEVEL) : 0;
  xrbt_level_t moved;
  xrbt_level_clear(&moved);
  if (xrbt_held(&c->link[0]) && (c->link[0].flags & XRBT_LF_RESERVED)) {
    // Reserved by xrbt_split (a node root): already on the all-blocks chain.
    moved = c->link[0];
    moved.flags &= ~XRBT_LF_RESERVED;
    xrbt_level_clear(&c->link[0]);
  } else {
    int e = xrbt_addblk(c, &moved);
    if (e != 0) {
      xrbt_set_errno(c, e);
      return -1;
    }
  }
  root = c->xrbtf_hist[0];  // allocation may have changed the root's flags
  if (!node && !xrbt_data_blockno_ok(t, moved.blockno)) {
    // Nothing is changed yet; the block the host gave goes back unused.
    int err = 0;
    t->ops->rele_excl(moved.xrbth_bp, &err);
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  uint8_t* mb = moved.xrbth_pbuff;
  const uint64_t moved_own_next = get_be64(mb, 8);
  uint64_t moved_pb = node ? 0 : xrbt_getpb(c, &moved);
  if (!node && moved_pb == 0) {
    int err = 0;
    t->ops->rele_excl(moved.xrbth_bp, &err);
    xrbt_set_errno(c, static_cast<int>(moved.error));
    return -1;
  }
  std::memcpy(mb, rb, t->bsize);
  if (node) {
    // The moved node keeps its own place on the all-blocks chain (behind the
    // root when the allocation was new); only the root keeps the chains.
    put_be64(mb, XRBTN_NEXT, moved_own_next);
    put_be64(mb, XRBTN_DATA, 0);
    put_be64(mb, XRBTN_DATA_TAIL, 0);
    put_be64(mb, XRBTN_FREE, 0);
    put_be16(rb, XRBTN_LEVEL, static_cast<uint16_t>(old_level + 1));
  } else {
    // A data root: the moved block is the whole data-block chain and the
    // first block of the all-blocks chain.
    const xrbt_dlayout_t& L = xrbt_layout(t);
    put_be64(mb, 8, 0);
    xrbt_d_set_prev(L, mb, 0);
    xrbt_d_set_nextdata(L, mb, 0);
    put_be16(rb, XRBTN_SIG, XRBT_SIG);
    put_be64(rb, XRBTN_NEXT, moved_pb);
    put_be64(rb, XRBTN_DATA, moved.blockno);
    put_be64(rb, XRBTN_DATA_TAIL, moved.blockno);
    put_be64(rb, XRBTN_FREE, 0);
    put_be16(rb, XRBTN_LEVEL, 1);
  }
  put_be16(rb, XRBTN_TYPE, XRBT_TYPE_NODE);
  put_be32(rb, XRBTN_BSIZE, t->bsize);
  put_be32(rb, XRBTN_RESERVED, 0);
  std::memset(rb + XRBTN_HDR_SIZE, 0, t->bsize - XRBTN_HDR_SIZE);
  xrbt_node_key_put(rb, 0, {XRBT_MAX_KEY, moved.blockno});
  put_be16(rb, XRBTN_ENTS, 1);

  // The moved block takes over the old root's level record (pending
  // separator included); every level moves one down and block 0 is level 0.
  xrbt_level_t old_root_rec = root;
  moved.pend_sep = old_root_rec.pend_sep;
  moved.pend_first = old_root_rec.pend_first;
  moved.pend_blockno = old_root_rec.pend_blockno;
  moved.next_index = old_root_rec.next_index;
  moved.flags |= XRBT_LF_CHANGED;
  if (node)
    moved.freebytes = xrbt_node_space_left(t, mb);
  else
    moved.freebytes = xrbt_d_freebytes(xrbt_layout(t), mb);
  c->xrbtf_hist[0] = moved;
  shift_levels_down(c);
  xrbt_level_t nr = old_root_rec;
  nr.pend_sep = nr.pend_first = nr.pend_blockno = 0;
  nr.next_index = 0;
  nr.flags |= XRBT_LF_CHANGED;
  nr.freebytes = xrbt_node_space_left(t, rb);
  c->xrbtf_hist[0] = nr;
  return 0;
}

// Splits one level. 0 when the parent took the separator, the level itself
// when the parent must split next (its pending separator is set), -1 on
// failure with the cursor status set.
int xrbt_level_split(xrbt_cursor_t* c, int level) {
  const xrbt_tree_t* t = c->tree;
  if (level == 0) {
    if (root_split(c) != 0) return -1;
    level = 1;
  }
  xrbt_level_t* lv = &c->xrbtf_hist[level];
  uint64_t sep = 0, first = 0, newblk = 0;
  int r;
  if (get_be16(lv->xrbth_pbuff, 2) == XRBT_TYPE_NODE)
    r = xrbt_node_split(c, level, &sep, &first, &newblk);
  else
    r = xrbt_data_split(c, level, &sep, &first, &newblk);
  if (r != 0) {
    uint32_t err = lv->error != 0 ? lv->error : c->xrbtf_split[level].error;
    xrbt_set_errno(c, err != 0 ? static_cast<int>(err) : W_EINVAL);
    return -1;
  }
  xrbt_level_t* parent = &c->xrbtf_hist[level - 1];
  if (xrbt_node_space_left(t, parent->xrbth_pbuff) < XRBTNK_SIZE) {
    parent->pend_sep = sep;
    parent->pend_first = first;
    parent->pend_blockno = newblk;
    return level;
  }
  // The separator names the lower half of the block split here: it goes
  // directly before that block's entry. Placing it by key comparison alone
  // can put it behind an equal key whose child holds only larger records
  // (the first key of a split node says nothing of its first child's
  // smaller keys), where no search reaches it.
  int at = xrbt_node_child_index(parent->xrbth_pbuff, lv->blockno);
  if (at < 0) {
    xrbt_error_line(t, "Node 0x%" PRIx64 " has no key for split child 0x%" PRIx64 ".",
                    parent->blockno, lv->blockno);
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  if (xrbt_node_insert_at(c, parent, at, sep, newblk) != 0) {
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  xrbt_trace(t, XRBT_TR_SPLIT,
             "xrbt_level_split fh/0x%lx level split successful blk0/0x%" PRIx64 " blk1/0x%" PRIx64
             " splitkey/0x%" PRIx64 " splitblk/0x%" PRIx64 ".",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->fh)), lv->blockno,
             c->xrbtf_split[level].blockno, sep, newblk);
  return 0;
}

}  // namespace

namespace {

// Returns every block reserved for this split and not used on the root's
// free list (they are on the all-blocks chain already).
void unreserve(xrbt_cursor_t* c) {
  auto back = [c](xrbt_level_t* l) {
    if (xrbt_held(l) && (l->flags & XRBT_LF_RESERVED)) {
      l->flags &= ~XRBT_LF_RESERVED;
      xrbt_free_block(c, l);
    }
  };
  for (auto& l : c->xrbtf_split) back(&l);
  back(&c->link[0]);
}

void depth_error(xrbt_cursor_t* c) {
  char line[128];
  std::snprintf(line, sizeof line, "XrBTree: **ERROR** Split attempt exceeds max. depth of %d.\n",
                XRBT_MAX_LEVELS);
  if (c->tree->ops->print) c->tree->ops->print(0, line);
  xrbt_set_errno(c, W_EINVAL);
}

}  // namespace

int xrbt_split(xrbt_cursor_t* c) {
  if (!XRBT_ASSERT(c->xrbtf_flags & (1))) {
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  const xrbt_tree_t* t = c->tree;
  int level = c->level;
  if (level > 0 && get_be16(c->xrbtf_hist[0].xrbth_pbuff, 2) == XRBT_TYPE_NODE) {
    // A split whose separator has to wait for a full parent is only safe when
    // the parent's split cannot fail afterwards: find how far up the splits
    // go and take every block they need before changing anything. A refused
    // root split is refused here, before any level has been split.
    int top = level;
    while (top > 0 && xrbt_node_space_left(t, c->xrbtf_hist[top - 1].xrbth_pbuff) < XRBTNK_SIZE)
      --top;
    if (top == 0 && level >= XRBT_MAX_LEVELS - 1) {
      depth_error(c);
      return -1;
    }
    for (int l = top; l <= level + (top == 0 ? 1 : 0); ++l) {
      xrbt_level_t* r = l <= level ? &c->xrbtf_split[l] : &c->link[0];
      if (xrbt_held(r)) xrbt_rel_block(c, r);
      int e = xrbt_addblk(c, r);
      if (e != 0) {
        unreserve(c);
        xrbt_set_errno(c, e);
        return -1;
      }
      r->flags |= XRBT_LF_RESERVED;
    }
  }
  // Each round moves one level up; a chain of splits never passes the root.
  for (int rounds = 0; rounds <= XRBT_MAX_LEVELS; ++rounds) {
    int r = xrbt_level_split(c, level);
    if (r < 0) {
      unreserve(c);
      return -1;
    }
    if (r == 0) {
      unreserve(c);
      return 0;
    }
    level = r - 1;
  }
  unreserve(c);
  xrbt_set_errno(c, W_EINVAL);
  return -1;
}
