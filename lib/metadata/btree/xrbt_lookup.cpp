// B-tree searches: the descent from the root to a data block (with the
// rescan that reuses held blocks after a split), continuing a search into the
// next children, the lookups by key and by block, the cursor operations that
// end a lookup (update, remove, release) and directory reading.
//
// Descents are bounded by the six levels of a tree and every block they
// fetch is checked first, so a damaged tree ends a search with an error.
// Works on the caller's cursor; no state of its own.
#include <cinttypes>
#include <cstring>
#include <unordered_set>

#include "metadata/btree/xrbt_priv.h"
#include "winsim/status.h"

using md::get_be16;

namespace {

unsigned long fh_word(const xrbt_cursor_t* c) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->fh));
}

bool is_data_type(const xrbt_cursor_t* c, uint16_t type) {
  return type == xrbt_layout(c->tree).type;
}

void reset_for_descent(xrbt_cursor_t* c, bool rescan) {
  c->xrbtf_error = 0;
  c->xrbtf_errno = 0;
  c->record_index = -1;
  c->level = -1;
  if (!rescan) {
    xrbt_rel_all_blocks(c, XRBT_REL_ALL);
    for (auto& l : c->xrbtf_hist) xrbt_level_clear(&l);
    for (auto& l : c->xrbtf_split) xrbt_level_clear(&l);
    return;
  }
  // A rescan keeps what each level holds (and whether it changed).
  auto keep = [](xrbt_level_t* l) {
    l->pend_sep = l->pend_first = l->pend_blockno = 0;
    l->error = 0;
    l->next_index = -1;
    l->flags &= XRBT_LF_CHANGED;
  };
  for (auto& l : c->xrbtf_hist) keep(&l);
  for (auto& l : c->xrbtf_split) keep(&l);
}

void set_fetch_status(xrbt_cursor_t* c, uint64_t blockno, int e) {
  if (blockno == 0 && e == W_ENOENT) {
    c->xrbtf_error = XRBT_ST_NOROOT;
    c->xrbtf_errno = 0;
  } else {
    xrbt_set_errno(c, e);
  }
}

}  // namespace

void xrbt_find_data_block(xrbt_cursor_t* c, bool insert_mode, bool rescan) {
  const xrbt_tree_t* t = c->tree;
  reset_for_descent(c, rescan);
  uint64_t blockno = 0;
  for (int lvl = 0;; ++lvl) {
    if (lvl >= XRBT_MAX_LEVELS) {
      xrbt_trace(t, XRBT_TR_DESC, "xrbt_find_data_block too deep fh/0x%lx level/%d", fh_word(c),
                 lvl);
      xrbt_set_errno(c, W_EINVAL);
      return;
    }
    xrbt_level_t* h = &c->xrbtf_hist[lvl];
    if (rescan) {
      xrbt_level_t* s = &c->xrbtf_split[lvl];
      if (xrbt_held(h) && h->blockno == blockno) {
        // reused as is
      } else if (xrbt_held(s) && s->blockno == blockno) {
        xrbt_level_t tmp = *h;
        *h = *s;
        *s = tmp;
      } else {
        xrbt_trace(t, XRBT_TR_HOST,
                   "xrbt_find_data_block rescan FAILED for fh/0x%lx -restarting find.",
                   fh_word(c));
        rescan = false;
        reset_for_descent(c, false);
        blockno = 0;
        lvl = -1;
        continue;
      }
    } else {
      if (xrbt_held(h)) xrbt_rel_block(c, h);
      int e = xrbt_fetch(c, h, blockno, false);
      if (e != 0) {
        set_fetch_status(c, blockno, e);
        return;
      }
    }
    c->level = lvl;
    uint8_t* b = h->xrbth_pbuff;
    uint16_t type = get_be16(b, 2);
    xrbt_trace(t, XRBT_TR_DESC, "xrbt_find_data_block level/%d blk/0x%" PRIx64 " type/0x%x", lvl,
               blockno, type);
    if (is_data_type(c, type)) {
      const xrbt_dlayout_t& L = xrbt_layout(t);
      h->freebytes = xrbt_d_freebytes(L, b);
      if (insert_mode && h->freebytes < c->bytes_needed) c->xrbtf_error = XRBT_ST_NOSPACE;
      return;
    }
    if (type != XRBT_TYPE_NODE) {
      c->xrbtf_error = XRBT_ST_BADTYPE;
      c->xrbtf_errno = W_EINVAL;
      return;
    }
    uint64_t child = 0;
    if (!xrbt_find_next_block_in_node(c, lvl, &child)) {
      xrbt_set_errno(c, W_ENOENT);
      return;
    }
    // A child that is already on the path would make the walk go round.
    for (int j = 0; j <= lvl; ++j)
      if (c->xrbtf_hist[j].blockno == child) {
        xrbt_error_line(t, "Block 0x%" PRIx64 " is its own ancestor.", child);
        xrbt_set_errno(c, W_EINVAL);
        return;
      }
    blockno = child;
  }
}

void xrbt_find_next_data_block(xrbt_cursor_t* c) {
  const xrbt_tree_t* t = c->tree;
  c->xrbtf_error = 0;
  c->xrbtf_errno = 0;
  for (;;) {
    int lvl = c->level;
    if (lvl < 0) {
      xrbt_set_errno(c, W_ENOENT);
      return;
    }
    xrbt_level_t* h = &c->xrbtf_hist[lvl];
    uint16_t type = get_be16(h->xrbth_pbuff, 2);
    if (is_data_type(c, type)) return;
    if (type != XRBT_TYPE_NODE) {
      c->xrbtf_error = XRBT_ST_BADTYPE;
      c->xrbtf_errno = W_EINVAL;
      return;
    }
    uint64_t child = 0;
    if (!xrbt_find_next_block_in_node(c, lvl, &child)) {
      if (lvl == 0) {
        xrbt_set_errno(c, W_ENOENT);
        return;
      }
      xrbt_rel_block(c, h);
      c->level = lvl - 1;
      continue;
    }
    if (lvl + 1 > XRBT_MAX_LEVELS - 1) {
      xrbt_trace(t, XRBT_TR_DESC, "Bad level level/%d fh/0x%lx blk/0x%" PRIx64 " error%d", lvl + 1,
                 fh_word(c), child, W_EINVAL);
      xrbt_set_errno(c, W_EINVAL);
      return;
    }
    for (int j = 0; j <= lvl; ++j)
      if (c->xrbtf_hist[j].blockno == child) {
        xrbt_error_line(t, "Block 0x%" PRIx64 " is its own ancestor.", child);
        xrbt_set_errno(c, W_EINVAL);
        return;
      }
    xrbt_level_t* next = &c->xrbtf_hist[lvl + 1];
    if (xrbt_held(next)) xrbt_rel_block(c, next);
    int e = xrbt_fetch(c, next, child, false);
    if (e != 0) {
      set_fetch_status(c, child, e);
      return;
    }
    c->level = lvl + 1;
  }
}

namespace {

// The data blocks one search has come to. In a sound tree each is reached
// once; one reached again means blocks named from several places, and going
// on would go round them. Most searches end in their first block or the one
// after it, so a few numbers are kept inline and a set only past them.
class Reached {
 public:
  bool first_time(uint64_t blockno) {
    for (int i = 0; i < n_; ++i)
      if (few_[i] == blockno) return false;
    if (n_ < kFew) {
      few_[n_++] = blockno;
      return true;
    }
    return more_.insert(blockno).second;
  }

 private:
  static constexpr int kFew = 8;
  uint64_t few_[kFew];
  int n_ = 0;
  std::unordered_set<uint64_t> more_;
};

// The lookup loop of xrbt_lookup (by_block false) and xrbt_lookup_block.
int lookup_common(const xrbt_tree_t* tree, void* fh, uint64_t* key, char* name, int namelen,
                  void* record, uint32_t flags, xrbt_cursor_t** cursor, int* error, bool by_block,
                  uint64_t want_block, int want_index) {
  if (!xrbt_tree_usable(tree) || key == nullptr || namelen < 0 ||
      (namelen > 0 && name == nullptr) ||
      (!by_block && record == nullptr && tree->record_size != 0)) {
    *error = W_EINVAL;
    return -W_EINVAL;
  }
  xrbt_cursor_t c;
  xrbt_cursor_init(&c, tree, fh, *key, flags, cursor != nullptr ? XRBT_CF_EXCL : 0);
  xrbt_trace(tree, XRBT_TR_ENTRY, "xrbt_lookup fh/0x%lx key/0x%" PRIx64 " flags/0x%x",
             fh_word(&c), *key, flags);
  xrbt_find_data_block(&c, false, false);
  if (c.xrbtf_error != 0)
    xrbt_trace(tree, XRBT_TR_ENTRY, "xrbt_lookup find_data_block ferr/%d errno/%d",
               static_cast<int>(c.xrbtf_error), static_cast<int>(c.xrbtf_errno));
  int err = 0;
  Reached reached;
  for (;;) {
    if (c.xrbtf_error != 0) {
      err = xrbt_status_error(&c);
      break;
    }
    const int level = c.level;
    xrbt_level_t* h = &c.xrbtf_hist[level];
    if (!reached.first_time(h->blockno)) {
      xrbt_error_line(tree, "Block 0x%" PRIx64 " reached twice in one search.", h->blockno);
      err = W_EINVAL;
      break;
    }
    bool found;
    if (by_block) {
      found = h->blockno == want_block;
    } else {
      found = xrbt_lookup_record(&c, h->xrbth_pbuff, c.xrbtf_key, name, namelen, record) == 0;
    }
    if (found) {
      if (by_block) {
        const xrbt_dlayout_t& L = xrbt_layout(tree);
        if (want_index < 0 || want_index >= xrbt_d_ents(L, h->xrbth_pbuff)) {
          err = W_EINVAL;
          break;
        }
        c.record_index = want_index;
      }
      if (cursor != nullptr) {
        auto* out = static_cast<xrbt_cursor_t*>(tree->ops->malloc(sizeof(xrbt_cursor_t)));
        if (out == nullptr) {
          err = W_ENOMEM;
          break;
        }
        std::memcpy(out, &c, sizeof c);
        *cursor = out;
      } else {
        xrbt_rel_all_blocks(&c, XRBT_REL_ALL);
      }
      if (!by_block && (flags & XRBT_LOOKUP_NEXT)) *key = c.xrbtf_key;
      *error = 0;
      return 0;
    }
    if (level == 0) {
      xrbt_trace(tree, XRBT_TR_ENTRY, "xrbt_lookup no levels left");
      err = W_ENOENT;
      break;
    }
    xrbt_rel_block(&c, h);
    c.level = level - 1;
    if (flags & XRBT_LOOKUP_NEXT) {
      // The next key lies in the following data blocks in tree order. Their
      // keys are at least this block's separator and may equal it (records
      // of one key spread over neighbouring children), so the search goes on
      // child by child rather than starting again past the separator, which
      // would pass over those records.
      c.lookup_flags = flags | XRBT_LOOKUP_WALK;
      xrbt_find_next_data_block(&c);
      c.lookup_flags = flags;
      if (c.xrbtf_error == XRBT_ST_ERRNO && c.xrbtf_errno == W_ENOENT)
        xrbt_trace(tree, XRBT_TR_ENTRY, "xrbt_lookup no find errno/%d", W_ENOENT);
      continue;
    }
    xrbt_find_next_data_block(&c);
    if (c.xrbtf_error != 0)
      xrbt_trace(tree, XRBT_TR_ENTRY, "xrbt_lookup find_next_data_block ferr/%d errno/%d",
                 static_cast<int>(c.xrbtf_error), static_cast<int>(c.xrbtf_errno));
  }
  xrbt_rel_all_blocks(&c, XRBT_REL_ALL);
  *error = err;
  return -err;
}

}  // namespace

int xrbt_lookup(const xrbt_tree_t* tree, void* fh, uint64_t* key, char* name, int namelen,
                void* record, uint32_t flags, xrbt_cursor_t** cursor, int* error) {
  return lookup_common(tree, fh, key, name, namelen, record, flags, cursor, error, false, 0, 0);
}

int xrbt_lookup_block(const xrbt_tree_t* tree, void* fh, uint64_t* key, uint64_t blockno,
                      int record_index, uint32_t flags, xrbt_cursor_t** cursor, int* error) {
  uint64_t k = key != nullptr ? *key : 0;
  return lookup_common(tree, fh, &k, nullptr, 0, nullptr, flags, cursor, error, true, blockno,
                       record_index);
}

namespace {

// Releases the cursor's blocks and frees it; the first write-back error.
int end_cursor(xrbt_cursor_t** cursor, int mode) {
  xrbt_cursor_t* c = *cursor;
  int wb = xrbt_rel_all_blocks(c, mode);
  c->tree->ops->free(c, sizeof(xrbt_cursor_t));
  *cursor = nullptr;
  return wb;
}

// Runs one changing slot on the record the cursor designates and ends the
// cursor. A slot that takes the record clears the record index; one that
// finds it not to be the record the lookup found leaves it, and changes
// nothing. The caller learns of both, and of a change not written back.
template <typename Change>
int change_and_end(xrbt_cursor_t** cursor, bool usable, Change change) {
  if (cursor == nullptr || *cursor == nullptr) return -W_EINVAL;
  xrbt_cursor_t* c = *cursor;
  int err = 0;
  if (!XRBT_ASSERT(c->xrbtf_flags & (1)) || !usable || !xrbt_d_index_ok(c, xrbt_layout(c->tree))) {
    err = W_EINVAL;
  } else {
    change(c);
    if (c->record_index != -1) err = W_EINVAL;
  }
  int wb = end_cursor(cursor, XRBT_REL_ALL);
  if (err == 0) err = wb;
  return -err;
}

}  // namespace

int xrbtree_update(xrbt_cursor_t** cursor, const void* record) {
  const bool usable = cursor == nullptr || *cursor == nullptr || record != nullptr ||
                      (*cursor)->tree->record_size == 0;
  return change_and_end(cursor, usable,
                        [record](xrbt_cursor_t* c) { xrbt_update_record(c, record); });
}

int xrbtree_remove(xrbt_cursor_t** cursor) {
  return change_and_end(cursor, true, [](xrbt_cursor_t* c) { xrbt_remove_record(c); });
}

void xrbtree_rele(xrbt_cursor_t** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return;
  end_cursor(cursor, XRBT_REL_CHECK);
}

// ---------------------------------------------------------------------------
// Directory reading.

namespace {

// Why a directory walk's descent or continuation stopped: 0 when it ran out
// of blocks (a tree without a root, a root without keys, no child after the
// last one), else the error of the block that could not be read or was found
// damaged.
int walk_failure(const xrbt_cursor_t* c) {
  if (c->xrbtf_error == XRBT_ST_NOROOT) return 0;
  if (c->xrbtf_error == XRBT_ST_ERRNO && c->xrbtf_errno == W_ENOENT) return 0;
  return c->xrbtf_error != 0 ? xrbt_status_error(c) : W_EINVAL;
}

}  // namespace

int xrbtree_readdir(const xrbt_tree_t* tree, void* fh, uint32_t key, const char* keyname,
                    uint32_t* next_key, int* next_namelen, char* next_name, uint32_t* blockno,
                    uint32_t* flags, void* buffer, int* copied) {
  *next_key = 0;
  *next_namelen = 0;
  if (next_name != nullptr) next_name[0] = 0;
  *blockno = 0;
  *copied = 0;
  if (!xrbt_tree_usable(tree) || tree->kind != XRBT_KIND_DIR) {
    *next_key = 1;
    *flags |= XRBT_RD_END;
    return -W_EINVAL;
  }
  xrbt_cursor_t c;
  xrbt_cursor_init(&c, tree, fh, key, XRBT_LOOKUP_WALK, 0);
  int iter = 1;
  int bytes = 0;
  int failure = 0;  // why the walk could not go on (0: the directory ended)
  int hitkey = 0;
  const char* kn = keyname;
  uint32_t last = 0;
  // A start-over forgets the key name, after which a hit always matches, so
  // a second start-over cannot be asked for; the bound only guards that.
  for (int starts = 0; starts < 3; ++starts) {
    // A walk over a sound tree comes to each data block once and in key
    // order. A block met again, or one whose keys go back, is named from
    // several places: going on would list blocks again, and resume points
    // taken from such a walk would send the caller's listing round for ever.
    Reached reached;
    bool have_last = false;
    uint32_t walk_last = 0;
    c.xrbtf_key = key;
    xrbt_find_data_block(&c, false, false);
    bool restart = false;
    while (!restart) {
      if (c.xrbtf_error != 0 || c.level < 0) {
        failure = walk_failure(&c);
        goto end;
      }
      xrbt_level_t* h = &c.xrbtf_hist[c.level];
      const uint8_t* hb = h->xrbth_pbuff;
      const int ents = md::get_be16(hb, XRBTDD_ENTS);
      if (!reached.first_time(h->blockno) ||
          (have_last && ents > 0 && xrbt_dir_key_get(hb, 0).hash < walk_last)) {
        xrbt_error_line(tree, "Block 0x%" PRIx64 " out of place in a directory walk.",
                        h->blockno);
        failure = W_EINVAL;
        goto end;
      }
      if (ents > 0) {
        have_last = true;
        walk_last = xrbt_dir_key_get(hb, ents - 1).hash;
      }
      if (iter == 2) {
        xrbt_readdir_record_set_next(tree, h->xrbth_pbuff, next_key, next_namelen, next_name,
                                     last, flags, tree->record_size);
        xrbt_rel_all_blocks(&c, XRBT_REL_ALL);
        xrbt_trace(tree, XRBT_TR_ENTRY, "xrbtree_readdir done: key/0x%x copied/%d iter/%d flags/0x%x",
                   key, bytes, iter, *flags);
        *copied = bytes;
        return bytes;
      }
      uint32_t first = 0;
      int hit = 0, got = 0, resume_at = -1;
      int r = xrbt_readdir_record(&c, h->xrbth_pbuff, key, kn, *flags, buffer, &first, &last,
                                  &hit, &got, &resume_at);
      if (hit) hitkey = 1;
      // The name has gone when a block still holding entries of the key
      // lacks it and a larger key follows (-2), and also when those entries
      // ended an earlier block and this one starts above the key: going on
      // here would pass over the key's entries that came after the name.
      if (r == -2 || (r == 0 && kn != nullptr && hitkey && !hit)) {
        kn = nullptr;
        *flags |= XRBT_RD_RESTARTED;
        xrbt_rel_all_blocks(&c, XRBT_REL_ALL);
        restart = true;
        break;
      }
      if (r == 0) {
        *blockno = static_cast<uint32_t>(h->blockno);
        bytes = got;
        c.xrbtf_key = last;
        iter = 2;
        if (resume_at >= 0) {
          // The image could not take the whole rest of this block: the
          // listing resumes at the first entry it left out.
          xrbt_readdir_record_set_next(tree, h->xrbth_pbuff, next_key, next_namelen, next_name,
                                       last, flags, tree->record_size, resume_at);
          xrbt_rel_all_blocks(&c, XRBT_REL_ALL);
          xrbt_trace(tree, XRBT_TR_ENTRY,
                     "xrbtree_readdir done: key/0x%x copied/%d iter/%d flags/0x%x", key, bytes,
                     iter, *flags);
          *copied = bytes;
          return bytes;
        }
      }
      // On to the next data block in tree order.
      if (c.level == 0) {
        if (iter == 1 && hitkey && kn != nullptr) {
          kn = nullptr;
          *flags |= XRBT_RD_RESTARTED;
          xrbt_rel_all_blocks(&c, XRBT_REL_ALL);
          restart = true;
          break;
        }
        goto end;
      }
      xrbt_rel_block(&c, h);
      c.level--;
      xrbt_find_next_data_block(&c);
      if (c.xrbtf_error != 0) {
        if (iter == 1 && hitkey && kn != nullptr) {
          kn = nullptr;
          *flags |= XRBT_RD_RESTARTED;
          xrbt_rel_all_blocks(&c, XRBT_REL_ALL);
          restart = true;
          break;
        }
        failure = walk_failure(&c);
        goto end;
      }
    }
    if (!restart) break;
  }
end:
  xrbt_rel_all_blocks(&c, XRBT_REL_ALL);
  *next_key = 1;
  *flags |= XRBT_RD_END;
  // A walk that could not go on is not the end of the directory: the caller
  // learns why (the end flag keeps a caller that looks only at the flags from
  // asking again and again), and an image taken before it is not handed out
  // as the last one.
  if (failure != 0) bytes = 0;
  *copied = bytes;
  xrbt_trace(tree, XRBT_TR_ENTRY, "xrbtree_readdir done: key/0x%x copied/%d iter/%d flags/0x%x",
             key, bytes, iter, *flags);
  return failure != 0 ? -failure : bytes;
}
