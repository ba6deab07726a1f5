// B-tree library support: the process-wide values, assertions and traces,
// traced host calls, block release, allocation and freeing, the data-block
// kind dispatchers, and the two walks over the data-block chain
// (xrbtree_get_data_block, xrbtree_find_name).
//
// Everything works on the caller's cursor and the blocks it holds; the
// process-wide values are set once before use and read without locks.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "metadata/btree/xrbt_priv.h"
#include "winsim/status.h"

// Used by xrbt_child_number_ok. When nonzero, every child number below 2^32 in the tree named by
// FlBtTree must be at least this value; zero turns the check off.
uint32_t FlBtMinBlk = 0;
const xrbt_tree_t* FlBtTree = nullptr;
// When set, failed assertions are reported through this hook and do not abort.
xrbt_assert_fn xrbt_assert_hook = nullptr;

namespace {

// Returns the part after the last '/' or '\\', or the whole path when it has neither; for example,
// "a/b\\c.cpp" gives "c.cpp".
const char* base_name(const char* path) {
  const char* s = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') s = p + 1;
  return s;
}

}  // namespace

// Reports a failed assertion with the file's base name. With a hook installed, the hook gets the
// report and the call returns false, so a caller such as xrbt_addblk can fail with W_EINVAL.
// Without a hook, the report goes to stderr and the process aborts, so the call never returns.
bool xrbt_assert_failed(const char* expr, const char* source, int line) {
  const char* name = base_name(source);
  if (xrbt_assert_hook != nullptr) {
    xrbt_assert_hook("ASSERT failed ", expr, 1, name, line);
    return false;
  }
  std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", name, line, expr);
  std::fflush(stderr);
  std::abort();
}

// Prints only when the level's bit is set in the tree's trace_mask and the host supplies a print
// call. Traces go to print level 1 and errors to level 0.
void xrbt_trace_line(const xrbt_tree_t* tree, uint32_t level, const char* format, ...) {
  if (tree == nullptr || (tree->trace_mask & level) == 0 || tree->ops == nullptr ||
      tree->ops->print == nullptr)
    return;
  char text[1024];
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // "XrBTree: %s\n", cut to the line's 1024 bytes.
  size_t n = strnlen(text, sizeof line - 11);
  // With n at most 1013, the prefix, text, newline and terminator fill at most 9 + 1013 + 2 = 1024
  // bytes, which is exactly the size of line.
  std::memcpy(line, "XrBTree: ", 9);
  std::memcpy(line + 9, text, n);
  line[9 + n] = '\n';
  line[10 + n] = 0;
  tree->ops->print(1, line);
}

void xrbt_error_line(const xrbt_tree_t* tree, const char* format, ...) {
  if (tree == nullptr || tree->ops == nullptr || tree->ops->print == nullptr) return;
  // The text is held to 900 bytes so that, after the 19-byte error prefix and the newline, it fits
  // the 1024-byte line; snprintf cuts anything longer.
  char text[900];
  char line[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  std::snprintf(line, sizeof line, "XrBTree: **ERROR** %s\n", text);
  tree->ops->print(0, line);
}

void xrbt_cursor_init(xrbt_cursor_t* c, const xrbt_tree_t* tree, void* fh, uint64_t key,
                      uint32_t lookup_flags, uint32_t cursor_flags) {
  // Zeroing the whole cursor first leaves every flag, error and count at zero before the chosen
  // fields are set.
  std::memset(c, 0, sizeof(*c));
  c->tree = tree;
  c->fh = fh;
  c->xrbtf_key = key;
  c->start_key = key;
  c->lookup_flags = lookup_flags;
  c->xrbtf_flags = cursor_flags;
  // A level of -1 means no level has been entered. xrbt_rel_all_blocks then releases no history
  // level unless both release bits are given.
  c->level = -1;
  c->record_index = -1;
  for (auto& l : c->xrbtf_hist) xrbt_level_clear(&l);
  for (auto& l : c->xrbtf_split) xrbt_level_clear(&l);
  for (auto& l : c->link) xrbt_level_clear(&l);
}

// Maps the cursor's status to a host error: success gives 0 and a missing root gives W_ENOENT. An
// errno status gives the saved errno, or W_EINVAL when none was saved. Every other status gives
// W_EINVAL.
int xrbt_status_error(const xrbt_cursor_t* c) {
  switch (c->xrbtf_error) {
    case 0:
      return 0;
    case XRBT_ST_NOROOT:
      return W_ENOENT;
    case XRBT_ST_ERRNO:
      return c->xrbtf_errno != 0 ? static_cast<int>(c->xrbtf_errno) : W_EINVAL;
    default:
      return W_EINVAL;
  }
}

// The print and checkword host calls are optional, since every use tests them first. The other
// twelve calls listed must all be present.
bool xrbt_tree_usable(const xrbt_tree_t* t) {
  if (t == nullptr || t->ops == nullptr) return false;
  const xrbt_host_ops_t* o = t->ops;
  if (!o->getblk || !o->getblk_excl || !o->getbuff || !o->getpb || !o->rele || !o->rele_excl ||
      !o->putblk || !o->putblk_excl || !o->addblk || !o->malloc || !o->valloc || !o->free)
    return false;
  if (t->kind == XRBT_KIND_DIR) {
    // 16-bit offsets and space words: the end of the key array reaches the
    // block's end when records of 0 bytes fill a 64 KiB block.
    if (t->bsize < 128 || t->bsize > 32768) return false;
  } else if (t->kind == XRBT_KIND_PB) {
    // Entry counts are 16-bit: a larger block could take more keys or
    // records than its count holds (16-byte entries of records of 0 bytes).
    if (t->bsize < 128 || t->bsize > (1u << 20)) return false;
  } else {
    return false;
  }
  // A record may take at most a quarter of a block; for example, a 4096-byte block allows records
  // of up to 1024 bytes.
  return t->record_size <= t->bsize / 4;
}

// Looks first through the history and split records level by level, then through the link records.
// It returns the first held record with that block number, or nullptr. from_level1 skips level 0,
// the root.
xrbt_level_t* xrbt_find_held(xrbt_cursor_t* c, uint64_t blockno, bool from_level1) {
  const bool dir = c->tree->kind == XRBT_KIND_DIR;
  auto same = [&](const xrbt_level_t& l) {
    if (!xrbt_held(&l)) return false;
    // Directory trees compare only the low 32 bits, matching their 32-bit links (see
    // xrbt_data_blockno_ok).
    return dir ? static_cast<uint32_t>(l.blockno) == static_cast<uint32_t>(blockno)
               : l.blockno == blockno;
  };
  for (int i = from_level1 ? 1 : 0; i < XRBT_MAX_LEVELS; ++i) {
    if (same(c->xrbtf_hist[i])) return &c->xrbtf_hist[i];
    if (same(c->xrbtf_split[i])) return &c->xrbtf_split[i];
  }
  for (auto& l : c->link)
    if (same(l)) return &l;
  return nullptr;
}

// True when a held record other than self maps the same buffer. xrbt_fetch uses this to reject a
// block reached twice on one path.
bool xrbt_buffer_held(const xrbt_cursor_t* c, const uint8_t* bytes, const xrbt_level_t* self) {
  auto is = [&](const xrbt_level_t& l) {
    return &l != self && xrbt_held(&l) && l.xrbth_pbuff == bytes;
  };
  for (int i = 0; i < XRBT_MAX_LEVELS; ++i)
    if (is(c->xrbtf_hist[i]) || is(c->xrbtf_split[i])) return true;
  return is(c->link[0]) || is(c->link[1]);
}

namespace {

// Releases a block just fetched (not yet counted as held).
void drop_fetched(xrbt_cursor_t* c, void* bp, bool excl) {
  // Uses the same shared or exclusive release as the fetch. Any error from the release is dropped,
  // because the caller is already failing.
  int err = 0;
  const xrbt_host_ops_t* o = c->tree->ops;
  if (excl)
    o->rele_excl(bp, &err);
  else
    o->rele(bp, &err);
}

}  // namespace

// Reads a block into rec and checks it. On success it returns 0 with rec holding the handle,
// number and bytes. On failure it returns the error, stores it in rec->error, leaves rec's other
// fields as they were and holds nothing. The read is exclusive when forced or when the cursor
// carries XRBT_CF_EXCL.
int xrbt_fetch(xrbt_cursor_t* c, xrbt_level_t* rec, uint64_t blockno, bool force_excl) {
  const xrbt_tree_t* t = c->tree;
  const bool excl = force_excl || (c->xrbtf_flags & XRBT_CF_EXCL) != 0;
  const char* slot = excl ? "getblk(_excl)" : "getblk";
  // The root reached again through a link under its own number is a cycle.
  xrbt_level_t* root = &c->xrbtf_hist[0];
  // Block 0 and the root record itself are exempt. The check runs only while the root is held, and
  // compares against the root's own link number from getpb.
  if (blockno != 0 && rec != root && xrbt_held(root)) {
    int perr = 0;
    if (t->ops->getpb(root->xrbth_bp, 0, &perr) == blockno) {
      xrbt_error_line(t, "Link to the root (0x%" PRIx64 ").", blockno);
      rec->error = W_EINVAL;
      return W_EINVAL;
    }
  }
  xrbt_trace(t, XRBT_TR_HOST, "xrbt_getblk callback \"%s\" fh/0x%lx blk/0x%" PRIx64, slot,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->fh)), blockno);
  int err = 0;
  void* bp = excl ? t->ops->getblk_excl(c->fh, blockno, &err) : t->ops->getblk(c->fh, blockno, &err);
  xrbt_trace(t, XRBT_TR_HOST,
             "xrbt_getblk callback \"%s\" fh-0x%lx returned bp/0x%lx for blk/0x%" PRIx64
             " error-%d",
             slot, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->fh)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bp)), blockno, err);
  // A host that fails without an error code is taken to mean W_EIO.
  if (bp == nullptr) {
    rec->error = static_cast<uint32_t>(err != 0 ? err : W_EIO);
    return static_cast<int>(rec->error);
  }
  err = 0;
  uint8_t* bytes = t->ops->getbuff(bp, &err);
  if (bytes == nullptr) {
    drop_fetched(c, bp, excl);
    rec->error = static_cast<uint32_t>(err != 0 ? err : W_EIO);
    return static_cast<int>(rec->error);
  }
  // A block already on this cursor's path reached again through a link is a
  // cycle in the tree; a block whose structure does not hold is damaged. The
  // whole-block check runs once per read from the device: the host's check
  // word keeps its stamp until the bytes come anew or change outside the
  // library, and the library's own changes keep the block sound.
  std::atomic<uint64_t>* word = t->ops->checkword ? t->ops->checkword(bp) : nullptr;
  // The stamp is computed from the tree's block and record size. A check word already equal to it
  // skips the whole-block check; a word that differs makes the check run, and a sound block then
  // gets the stamp.
  const uint64_t stamp = xrbt_check_stamp(t->bsize, t->record_size);
  int why = XRBT_BLK_OK;
  if (word == nullptr || word->load(std::memory_order_acquire) != stamp) {
    why = xrbt_block_check(bytes, t->bsize, t->record_size);
    if (why == XRBT_BLK_OK && word != nullptr) word->store(stamp, std::memory_order_release);
  }
  // Only the root node is ever left without keys (its last child removed):
  // any other keyless node is damage, and searches that go on from child to
  // child would pass through it again and again when several links name it.
  if (why == XRBT_BLK_OK && blockno != 0 && md::get_be16(bytes, 2) == XRBT_TYPE_NODE &&
      md::get_be16(bytes, XRBTN_ENTS) == 0)
    why = XRBT_BLK_ENTS;
  // A sound block whose buffer another record already holds is still refused, and is reported with
  // the reason XRBT_BLK_CHILD.
  if (why != XRBT_BLK_OK || xrbt_buffer_held(c, bytes, rec)) {
    drop_fetched(c, bp, excl);
    xrbt_error_line(t, "Damaged block 0x%" PRIx64 " (reason %d).", blockno,
                    why != XRBT_BLK_OK ? why : XRBT_BLK_CHILD);
    rec->error = W_EINVAL;
    return W_EINVAL;
  }
  // rec is filled only here, after every check has passed.
  xrbt_level_clear(rec);
  rec->xrbth_bp = bp;
  rec->blockno = blockno;
  rec->xrbth_pbuff = bytes;
  return 0;
}

// Returns the block's link number as reported by the host. Zero means failure, and rec->error is
// then set, to W_EIO when the host gave no code.
uint64_t xrbt_getpb(xrbt_cursor_t* c, xrbt_level_t* rec) {
  int err = 0;
  xrbt_trace(c->tree, XRBT_TR_HOST, "xrbt_getpb callback \"getpb\" bp/0x%lx blk/0x%" PRIx64,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rec->xrbth_bp)), rec->blockno);
  uint64_t pb = c->tree->ops->getpb(rec->xrbth_bp, rec->blockno, &err);
  xrbt_trace(c->tree, XRBT_TR_HOST, "xrbt_getpb callback \"getpb\" returned 0x%" PRIx64 " error-%d",
             pb, err);
  if (pb == 0) rec->error = static_cast<uint32_t>(err != 0 ? err : W_EIO);
  return pb;
}

// A changed block is written back with putblk or putblk_excl, and an unchanged one is released.
// rec is cleared either way, so a failed write still drops the hold, and the write error is
// returned.
int xrbt_rel_block(xrbt_cursor_t* c, xrbt_level_t* rec) {
  int result = 0;
  if (xrbt_held(rec)) {
    const xrbt_host_ops_t* o = c->tree->ops;
    const bool excl = (c->xrbtf_flags & XRBT_CF_EXCL) != 0;
    int err = 0;
    if (rec->flags & XRBT_LF_CHANGED) {
      XRBT_ASSERT(c->xrbtf_flags & (1));
      xrbt_trace(c->tree, XRBT_TR_HOST, "xrbt_rel_block callback \"putblk_excl\" blk/0x%" PRIx64,
                 rec->blockno);
      int r = excl ? o->putblk_excl(rec->xrbth_bp, &err) : o->putblk(rec->xrbth_bp, &err);
      if (r != 0 || err != 0) {
        result = err != 0 ? err : W_EIO;
        xrbt_error_line(c->tree, "Write back of block 0x%" PRIx64 " failed, error %d.",
                        rec->blockno, result);
      }
    } else {
      xrbt_trace(c->tree, XRBT_TR_HOST, "xrbt_rel_block callback \"%s\" blk/0x%" PRIx64,
                 excl ? "rele_excl" : "rele", rec->blockno);
      if (excl)
        o->rele_excl(rec->xrbth_bp, &err);
      else
        o->rele(rec->xrbth_bp, &err);
    }
  }
  xrbt_level_clear(rec);
  return result;
}

// Releases the link records only with XRBT_REL_FROM_CUR, then the split and history records from
// start down to end. For example, with level 3 and only XRBT_REL_FROM_CUR, it releases split[3]
// and then hist[3], and the level becomes 2. It returns the first error met, but keeps releasing
// after it.
int xrbt_rel_all_blocks(xrbt_cursor_t* c, int which) {
  int first_error = 0;
  auto rel = [&](xrbt_level_t* l) {
    if (!xrbt_held(l)) {  // most of the fourteen records hold nothing
      xrbt_level_clear(l);
      return;
    }
    if (l->flags & XRBT_LF_CHANGED) XRBT_ASSERT((which & (1 << 2)) == 0);
    int e = xrbt_rel_block(c, l);
    if (e != 0 && first_error == 0) first_error = e;
  };
  if (which & XRBT_REL_FROM_CUR) {
    rel(&c->link[0]);
    rel(&c->link[1]);
  }
  int start = (which & XRBT_REL_FROM_CUR) ? c->level : c->level - 1;
  // A full release also takes whatever a split left below the cursor level,
  // so that no block stays held after an operation.
  if ((which & XRBT_REL_FROM_CUR) && (which & XRBT_REL_TO_ROOT)) start = XRBT_MAX_LEVELS - 1;
  if (start >= XRBT_MAX_LEVELS) start = XRBT_MAX_LEVELS - 1;
  // Without XRBT_REL_TO_ROOT only the single level start is released; with it, every level from
  // start down to 0 is.
  int end = (which & XRBT_REL_TO_ROOT) ? 0 : start;
  if (start >= 0) {
    for (int i = start; i >= end; --i) rel(&c->xrbtf_split[i]);
    for (int i = start; i >= end; --i) rel(&c->xrbtf_hist[i]);
  }
  if (which & XRBT_REL_TO_ROOT)
    c->level = -1;
  else if (start >= 0)
    c->level = start - 1;
  // With XRBT_REL_TO_ROOT the level is reset to -1.
  return first_error;
}

namespace {

// The type word at byte offset 2 tells a node from the other block types.
bool root_is_node(const xrbt_cursor_t* c) {
  const xrbt_level_t& r = c->xrbtf_hist[0];
  return xrbt_held(&r) && md::get_be16(r.xrbth_pbuff, 2) == XRBT_TYPE_NODE;
}

}  // namespace

// Gives rec a block for the caller to build. While the root is a node, the head of the root's free
// list is reused first; otherwise the host adds a block, which is zeroed. A fresh block is then
// put on the all-blocks chain whenever the root is a node. The root is flagged changed whenever
// its free head or chain link moves.
int xrbt_addblk(xrbt_cursor_t* c, xrbt_level_t* rec) {
  const xrbt_tree_t* t = c->tree;
  if (!XRBT_ASSERT(c->xrbtf_flags & (1))) return W_EINVAL;
  xrbt_level_t* root = &c->xrbtf_hist[0];
  if (root_is_node(c)) {
    uint64_t head = md::get_be64(root->xrbth_pbuff, XRBTN_FREE);
    if (head != 0) {
      // Reuse the head of the free list. It must really be a free block not
      // already on this cursor's path, or the list is damaged.
      if (xrbt_find_held(c, head, false) != nullptr) {
        xrbt_error_line(t, "Free list names a block in use (0x%" PRIx64 ").", head);
        rec->error = W_EINVAL;
        return W_EINVAL;
      }
      // Fetched exclusively because the caller will rewrite it. A reused block keeps its old bytes
      // and its place on the all-blocks chain.
      int e = xrbt_fetch(c, rec, head, true);
      if (e != 0) return e;
      if (md::get_be16(rec->xrbth_pbuff, 2) != XRBT_TYPE_FREE) {
        xrbt_error_line(t, "Free list names a block in use (0x%" PRIx64 ").", head);
        int err = 0;
        // Released with rele_excl because the fetch above forced exclusive access.
        t->ops->rele_excl(rec->xrbth_bp, &err);
        xrbt_level_clear(rec);
        rec->error = W_EINVAL;
        return W_EINVAL;
      }
      // Pops the list: the root's free head takes the free block's next link.
      md::put_be64(root->xrbth_pbuff, XRBTN_FREE,
                   md::get_be64(rec->xrbth_pbuff, XRBTFB_FREE_NEXT));
      root->flags |= XRBT_LF_CHANGED;
      return 0;
    }
  }
  int err = 0;
  uint64_t blockno = 0;
  xrbt_trace(t, XRBT_TR_HOST, "xrbt_addblk callback \"addblk\" fh/0x%lx",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->fh)));
  void* bp = t->ops->addblk(c->fh, &blockno, &err);
  xrbt_trace(t, XRBT_TR_HOST,
             "xrbt_addblk callback \"addblk\" returned bp/0x%lx blk/0x%" PRIx64 " error-%d",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bp)), blockno, err);
  if (bp == nullptr) {
    rec->error = static_cast<uint32_t>(err != 0 ? err : W_ENOMEM);
    return static_cast<int>(rec->error);
  }
  err = 0;
  uint8_t* bytes = t->ops->getbuff(bp, &err);
  if (bytes == nullptr) {
    // The host block was added exclusively, so it is released the same way.
    t->ops->rele_excl(bp, &err);
    rec->error = static_cast<uint32_t>(err != 0 ? err : W_EIO);
    return static_cast<int>(rec->error);
  }
  xrbt_level_clear(rec);
  rec->xrbth_bp = bp;
  rec->blockno = blockno;
  rec->xrbth_pbuff = bytes;
  // The zeroed block is no block until its caller makes it one: whatever
  // stamp its bytes carried before goes with them.
  if (std::atomic<uint64_t>* word = t->ops->checkword ? t->ops->checkword(bp) : nullptr)
    word->store(0, std::memory_order_release);
  // Zeroing comes after the stamp is reset, so no check word ever vouches for the zeroed bytes.
  std::memset(bytes, 0, t->bsize);
  if (root_is_node(c)) {
    // Putting the block on the chain needs its link number. On failure the block is released and
    // rec is cleared, but the error is kept across the clear and returned.
    uint64_t pb = xrbt_getpb(c, rec);
    if (pb == 0) {
      int e = static_cast<int>(rec->error);
      t->ops->rele_excl(bp, &err);
      xrbt_level_clear(rec);
      rec->error = static_cast<uint32_t>(e);
      return e;
    }
    // Pushes the block onto the head of the chain. For example, with the root's next link at 0x40
    // and the new block's link at 0x90, offset 8 of the new block gets 0x40 and the root's next
    // link becomes 0x90.
    md::put_be64(bytes, 8, md::get_be64(root->xrbth_pbuff, XRBTN_NEXT));
    md::put_be64(root->xrbth_pbuff, XRBTN_NEXT, pb);
    root->flags |= XRBT_LF_CHANGED;
  }
  return 0;
}

// Does nothing unless the root is a node and rec holds a block. Otherwise the block is rewritten
// as a free block and flagged changed, so its release writes it back. It is then pushed onto the
// root's free list by its link number, while staying on the all-blocks chain.
void xrbt_free_block(xrbt_cursor_t* c, xrbt_level_t* rec) {
  if (!root_is_node(c) || !xrbt_held(rec)) return;
  xrbt_level_t* root = &c->xrbtf_hist[0];
  uint64_t pb = xrbt_getpb(c, rec);
  uint8_t* b = rec->xrbth_pbuff;
  md::put_be16(b, XRBTFB_SIG, XRBT_SIG);
  md::put_be16(b, XRBTFB_TYPE, XRBT_TYPE_FREE);
  md::put_be32(b, XRBTFB_RESERVED, 0);
  rec->flags |= XRBT_LF_CHANGED;
  if (pb == 0) {
    // Without its link number the block cannot go on the free list; it stays
    // marked free and on the all-blocks chain.
    md::put_be64(b, XRBTFB_FREE_NEXT, 0);
    xrbt_error_line(c->tree, "Cannot free block 0x%" PRIx64 ", error %u.", rec->blockno,
                    rec->error);
    return;
  }
  md::put_be64(b, XRBTFB_FREE_NEXT, md::get_be64(root->xrbth_pbuff, XRBTN_FREE));
  md::put_be64(root->xrbth_pbuff, XRBTN_FREE, pb);
  root->flags |= XRBT_LF_CHANGED;
}

// Any other kind of tree accepts every number. A directory block number at or above 2^32, such as
// 0x100000000, is refused with an error line.
bool xrbt_data_blockno_ok(const xrbt_tree_t* tree, uint64_t blockno) {
  if (tree->kind != XRBT_KIND_DIR || (blockno >> 32) == 0) return true;
  xrbt_error_line(tree, "Block 0x%" PRIx64 " cannot be a directory data block (32-bit links).",
                  blockno);
  return false;
}

// ---------------------------------------------------------------------------
// Dispatchers.

const xrbt_dataops_t* xrbt_dataops(const xrbt_tree_t* tree) {
  // Every kind other than XRBT_KIND_PB takes the directory operations; xrbt_tree_usable refuses
  // kinds other than these two.
  return tree->kind == XRBT_KIND_PB ? &xrbt_pb_dataops : &xrbt_dir_dataops;
}

int xrbt_entry_size(const xrbt_tree_t* tree) { return xrbt_dataops(tree)->entry_size(); }

int xrbtree_is_valid_data_block(const xrbt_tree_t* tree, const uint8_t* bytes) {
  return xrbt_dataops(tree)->is_valid(tree, bytes);
}

int xrbt_create_first_data_block(xrbt_cursor_t* c) {
  xrbt_trace(c->tree, XRBT_TR_ENTRY, "xrbt_create_first_data_block fh/0x%lx",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->fh)));
  return xrbt_dataops(c->tree)->create_first(c);
}

// A negative result from the kind's insert sets the cursor's errno to W_EINVAL and returns -1.
// Otherwise the block at the cursor's current level is flagged changed, so this needs a level of 0
// or above.
int xrbt_insert_record(xrbt_cursor_t* c, const void* record, const char* name, int namelen) {
  xrbt_trace(c->tree, XRBT_TR_ENTRY, "xrbt_insert_record key/0x%" PRIx64 " namelen/%d",
             c->xrbtf_key, namelen);
  int r = xrbt_dataops(c->tree)->insert_record(c, record, name, namelen);
  if (r < 0) {
    xrbt_set_errno(c, W_EINVAL);
    return -1;
  }
  c->xrbtf_hist[c->level].flags |= XRBT_LF_CHANGED;
  return 0;
}

int xrbt_data_split(xrbt_cursor_t* c, int level, uint64_t* sep, uint64_t* first,
                    uint64_t* newblk) {
  xrbt_trace(c->tree, XRBT_TR_ENTRY, "xrbt_data_split level/%d", level);
  return xrbt_dataops(c->tree)->data_split(c, level, sep, first, newblk);
}

void* xrbt_new_data_block(xrbt_cursor_t* c, uint64_t* blockno, int* error) {
  xrbt_trace(c->tree, XRBT_TR_ENTRY, "xrbt_new_data_block fh/0x%lx",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(c->fh)));
  return xrbt_dataops(c->tree)->new_data_block(c, blockno, error);
}

int xrbt_lookup_record(xrbt_cursor_t* c, uint8_t* bytes, uint64_t key, char* name, int namelen,
                       void* record) {
  xrbt_trace(c->tree, XRBT_TR_ENTRY, "xrbt_lookup_record key/0x%" PRIx64, key);
  return xrbt_dataops(c->tree)->lookup_record(c, bytes, key, name, namelen, record);
}

int xrbtree_data_scan(const xrbt_tree_t* tree, const uint8_t* bytes, int* position,
                      void* name_or_key, void* record) {
  xrbt_trace(tree, XRBT_TR_ENTRY, "xrbtree_data_scan position/%d", *position);
  return xrbt_dataops(tree)->data_scan(tree, bytes, position, name_or_key, record);
}

void xrbt_remove_record(xrbt_cursor_t* c) {
  xrbt_trace(c->tree, XRBT_TR_ENTRY, "xrbt_remove_record index/%d", c->record_index);
  xrbt_dataops(c->tree)->remove_record(c);
}

void xrbt_update_record(xrbt_cursor_t* c, const void* record) {
  xrbt_trace(c->tree, XRBT_TR_ENTRY, "xrbt_update_record index/%d", c->record_index);
  xrbt_dataops(c->tree)->update_record(c, record);
}

// ---------------------------------------------------------------------------
// Data-block chain walks.

void* xrbtree_get_data_block(const xrbt_tree_t* tree, void* fh, uint64_t* blockno, uint64_t* next,
                             uint8_t** bytes, int* error) {
  *error = 0;
  // Given *blockno 0, reads block 0 and, when it is a node, follows its first-data-block link
  // once. Given any other number, reads that block. On success it returns the host handle, held
  // shared, with the block's number, next link and bytes filled in. The caller releases it with
  // xrbtree_rele_data_block.
  if (!xrbt_tree_usable(tree)) {
    *error = W_EINVAL;
    return nullptr;
  }
  xrbt_cursor_t c;
  // A private cursor with no flags: fetches are shared, and its records hold nothing, so the
  // root-link and held-buffer checks find nothing to compare.
  xrbt_cursor_init(&c, tree, fh, 0, 0, 0);
  uint64_t want = *blockno;
  for (int round = 0; round < 2; ++round) {
    xrbt_level_t rec;
    xrbt_level_clear(&rec);
    int e = xrbt_fetch(&c, &rec, want, false);
    if (e != 0) {
      *error = e;
      return nullptr;
    }
    uint16_t type = md::get_be16(rec.xrbth_pbuff, 2);
    // Only block 0, read in the first round, is followed to the data chain. A node met in the
    // second round fails the data-block check below.
    if (type == XRBT_TYPE_NODE && want == 0 && round == 0) {
      uint64_t d = md::get_be64(rec.xrbth_pbuff, XRBTN_DATA);
      xrbt_rel_block(&c, &rec);
      // A root with no data block yet ends with W_ENOENT.
      if (d == 0) {
        *error = W_ENOENT;
        return nullptr;
      }
      want = d;
      continue;
    }
    if (!xrbtree_is_valid_data_block(tree, rec.xrbth_pbuff)) {
      xrbt_rel_block(&c, &rec);
      *error = W_EINVAL;
      return nullptr;
    }
    const xrbt_dlayout_t& L = xrbt_layout(tree);
    *blockno = want;
    *next = xrbt_d_nextdata(L, rec.xrbth_pbuff);
    *bytes = rec.xrbth_pbuff;
    return rec.xrbth_bp;
  }
  *error = W_EINVAL;
  return nullptr;
}

// Uses the shared release, matching the shared fetch in xrbtree_get_data_block.
void xrbtree_rele_data_block(const xrbt_tree_t* tree, void* fh, void* bp) {
  if (tree == nullptr || tree->ops == nullptr || bp == nullptr) return;
  int err = 0;
  tree->ops->rele(bp, &err);
}

// Walks the data chain from the root's first data block and compares each record byte for byte
// with record. On a match, the name or key stored with it is copied to name and 0 is returned.
// Otherwise it returns -1 with *error set: W_ENOENT when the chain ends without a match, W_EINVAL
// for a looping chain, or the fetch error.
int xrbtree_find_name(const xrbt_tree_t* tree, void* fh, char* name, const void* record,
                      int* error) {
  if (!xrbt_tree_usable(tree)) {
    *error = W_EINVAL;
    return -1;
  }
  const size_t rs = tree->record_size;
  // At least one byte is asked for, and the same size is given back to free at the end.
  void* mine = tree->ops->malloc(rs > 0 ? rs : 1);
  if (mine == nullptr) {
    *error = W_ENOMEM;
    return -1;
  }
  // Room for the longest stored name and its terminator, or an 8-byte key.
  alignas(8) char found[XRBT_DIR_NAME_MAX + 8];
  // Holds every block left behind. For example, for a chain 5 -> 7 -> 5, leaving 5 gives {5} and 7
  // is new; leaving 7 gives {5, 7}, and the next link 5 is found, giving W_EINVAL.
  std::unordered_set<uint64_t> seen;
  uint64_t blk = 0;
  int result = -1;
  int err = W_ENOENT;
  for (;;) {
    uint64_t next = 0;
    uint8_t* bytes = nullptr;
    int e = 0;
    // The call replaces blk with the number actually read, so after the first call blk holds the
    // first data block rather than 0.
    void* bp = xrbtree_get_data_block(tree, fh, &blk, &next, &bytes, &e);
    if (bp == nullptr) {
      err = e == W_ENOENT ? W_ENOENT : e;
      break;
    }
    bool match = false;
    int pos = 0;
    int r;
    // Each positive result leaves the stored name or key in found and the record in mine; the scan
    // stops at the first result that is not positive.
    while ((r = xrbtree_data_scan(tree, bytes, &pos, found, mine)) > 0) {
      if (std::memcmp(mine, record, rs) == 0) {
        match = true;
        break;
      }
    }
    // The block is released before name is filled, because found is a local copy.
    xrbtree_rele_data_block(tree, fh, bp);
    if (match) {
      // A PB tree gives the 8-byte key; a directory tree gives the name with its terminator, so
      // name must have room for whichever applies.
      if (tree->kind == XRBT_KIND_PB)
        std::memcpy(name, found, 8);
      else
        std::memcpy(name, found, std::strlen(found) + 1);
      result = 0;
      break;
    }
    // The end of the chain, or a negative scan result, leaves the result at -1 with the error
    // W_ENOENT.
    if (r < 0 || next == 0) break;
    // A chain that comes back to a block already seen is damaged.
    seen.insert(blk);
    if (seen.count(next) != 0) {
      err = W_EINVAL;
      break;
    }
    blk = next;
  }
  tree->ops->free(mine, rs > 0 ? rs : 1);
  if (result != 0) *error = err;
  return result;
}
