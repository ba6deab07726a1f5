// B-tree insertion: descend in insert mode, create the first block of an
// empty tree, split until the data block has room, then insert the record.
// Every block is taken exclusively and every changed block written back
// before the call returns, also on failure. Works on a cursor of its own.
#include <cinttypes>

#include "metadata/btree/xrbt_priv.h"
#include "winsim/status.h"

namespace {

// Largest record (with its key entry) the tree accepts: two of them must fit
// an empty data block, or halving a full block could not make room.
uint32_t max_needed(const xrbt_tree_t* t) { return (t->bsize - xrbt_layout(t).hdr) / 2; }

int finish(xrbt_cursor_t* c, int err, int* error) {
  int wb = xrbt_rel_all_blocks(c, XRBT_REL_ALL);
  if (err == 0 && wb != 0) err = wb;
  *error = err;
  return err == 0 ? 0 : -1;
}

// Gives a keyless root node one empty data block {XRBT_MAX_KEY, block} at
// the head and tail of the data-block chain.
int regrow_empty_root(xrbt_cursor_t* c) {
  xrbt_level_t* nw = &c->xrbtf_split[1];
  int e = xrbt_d_new_block(c, nw);
  if (e != 0) {
    xrbt_set_errno(c, e);
    return -1;
  }
  uint8_t* rb = c->xrbtf_hist[0].xrbth_pbuff;
  if (!xrbt_data_blockno_ok(c->tree, nw->blockno)) {
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  md::put_be64(rb, XRBTN_DATA, nw->blockno);
  md::put_be64(rb, XRBTN_DATA_TAIL, nw->blockno);
  c->xrbtf_hist[0].flags |= XRBT_LF_CHANGED;
  if (xrbt_node_insert_key(c, &c->xrbtf_hist[0], XRBT_MAX_KEY, 0, nw->blockno) != 0) {
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  return 0;
}

}  // namespace

int xrbtree_insert(const xrbt_tree_t* tree, void* fh, uint64_t key, const char* name, int namelen,
                   const void* record, uint32_t flags, int* error) {
  if (!xrbt_tree_usable(tree) || namelen < 0 || (namelen > 0 && name == nullptr) ||
      (record == nullptr && tree->record_size != 0) ||
      (tree->kind == XRBT_KIND_DIR && namelen > XRBT_DIR_NAME_MAX)) {
    *error = W_EINVAL;
    return -1;
  }
  xrbt_cursor_t c;
  xrbt_cursor_init(&c, tree, fh, key, flags, XRBT_CF_EXCL);
  c.bytes_needed = static_cast<uint32_t>(namelen) + tree->record_size +
                   static_cast<uint32_t>(xrbt_entry_size(tree));
  if (c.bytes_needed > max_needed(tree)) {
    *error = W_EINVAL;
    return -1;
  }
  xrbt_trace(tree, XRBT_TR_ENTRY, "xrbtree_insert fh/0x%lx key/0x%" PRIx64 " namelen/%d",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fh)), key, namelen);
  xrbt_find_data_block(&c, true, false);
  for (int tries = 0; c.xrbtf_error == XRBT_ST_NOROOT; ++tries) {
    xrbt_trace(tree, XRBT_TR_HOST,
               "xrbtree_insert: xrbt_find_data_block found no root - must create");
    if (tries > 0 || xrbt_create_first_data_block(&c) != 0) {
      if (c.xrbtf_error == XRBT_ST_NOROOT) xrbt_set_errno(&c, W_EIO);
      break;
    }
    xrbt_find_data_block(&c, true, false);
  }
  // A root node whose last child was removed has no keys; give it a fresh
  // data block so that the tree takes records again.
  if (c.xrbtf_error == XRBT_ST_ERRNO && c.xrbtf_errno == W_ENOENT && c.level == 0 &&
      md::get_be16(c.xrbtf_hist[0].xrbth_pbuff, 2) == XRBT_TYPE_NODE &&
      xrbt_node_ents(c.xrbtf_hist[0].xrbth_pbuff) == 0) {
    if (regrow_empty_root(&c) != 0) return finish(&c, xrbt_status_error(&c), error);
    xrbt_rel_all_blocks(&c, XRBT_REL_ALL);
    xrbt_find_data_block(&c, true, false);
  }
  // Each split at least halves the target block, so a handful suffice; the
  // bound only keeps a misbehaving host from looping us.
  for (int splits = 0; c.xrbtf_error == XRBT_ST_NOSPACE; ++splits) {
    xrbt_trace(tree, XRBT_TR_HOST,
               "xrbtree_insert: xrbt_find_data_block found no space - must split");
    if (splits >= 64 || xrbt_split(&c) != 0) {
      int err = c.xrbtf_error == XRBT_ST_ERRNO ? xrbt_status_error(&c) : W_EINVAL;
      xrbt_trace(tree, XRBT_TR_HOST, "xrbtree_insert: xrbt_split FAILED returned ERROR %d", err);
      return finish(&c, err, error);
    }
    xrbt_find_data_block(&c, true, true);
  }
  if (c.xrbtf_error != 0) {
    int err = xrbt_status_error(&c);
    xrbt_trace(tree, XRBT_TR_HOST, "xrbtree_insert: xrbt_find_data_block FAILED returned ERROR %d",
               err);
    return finish(&c, err, error);
  }
  xrbt_trace(tree, XRBT_TR_HOST, "xrbtree_insert: xrbt_find_data_block returned %d", 0);
  if (xrbt_insert_record(&c, record, name, namelen) != 0) return finish(&c, W_EINVAL, error);
  return finish(&c, 0, error);
}
