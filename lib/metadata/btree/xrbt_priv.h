// Internals shared by the B-tree library's sources: assertion and trace
// front-ends, traced host calls, block release and allocation, node-key
// handling, the data-block kind dispatchers and the generic data-block space
// management (gap, holes, compaction) that both data-block kinds share.
//
// Everything here works on one cursor and the blocks it holds; no state
// outside the cursor and the process-wide values of xrbt.h. Private to the
// metadata library.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/btree/xrbt.h"

// ---------------------------------------------------------------------------
// Assertions. A broken invariant goes to xrbt_assert_hook ("ASSERT failed ",
// expression, fatal 1, source, line) or, without a hook, to the standard
// assertion failure, which ends the process. When a hook returns, the macro
// yields false and the caller takes its failure road.
bool xrbt_assert_failed(const char* expr, const char* source, int line);
#define XRBT_ASSERT(expr) ((expr) ? true : xrbt_assert_failed(#expr, __FILE__, __LINE__))

// Trace levels of the tree's trace mask.
constexpr uint32_t XRBT_TR_HOST = 0x1;   // host calls, rescans, insert progress
constexpr uint32_t XRBT_TR_ENTRY = 0x2;  // entry points, lookups, readdir
constexpr uint32_t XRBT_TR_DESC = 0x4;   // descents
constexpr uint32_t XRBT_TR_INNER = 0x8;  // node and data-block internals
constexpr uint32_t XRBT_TR_SPLIT = 0x10; // level splits
constexpr uint32_t XRBT_TR_KEYS = 0x20;  // node key insertion and removal

// "XrBTree: <text>\n" to the host's print at level 1 when the tree's trace
// mask shares a bit with level. xrbt_trace tests the mask before anything is
// formatted or passed (every host call is traced twice).
void xrbt_trace_line(const xrbt_tree_t* tree, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
#define xrbt_trace(tree, level, ...)                                             \
  do {                                                                           \
    const xrbt_tree_t* xrbt_trace_tree_ = (tree);                                \
    if (xrbt_trace_tree_ != nullptr && (xrbt_trace_tree_->trace_mask & (level))) \
      xrbt_trace_line(xrbt_trace_tree_, (level), __VA_ARGS__);                   \
  } while (0)
// One error line "XrBTree: **ERROR** <text>\n" to the host's print at level 0.
void xrbt_error_line(const xrbt_tree_t* tree, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Level flag of a block reserved for a split that has not used it yet.
constexpr uint32_t XRBT_LF_RESERVED = 0x100;

// Release modes of xrbt_rel_all_blocks.
constexpr int XRBT_REL_TO_ROOT = 0x1;   // walk up to level 0
constexpr int XRBT_REL_FROM_CUR = 0x2;  // start at the cursor level (and the link records)
constexpr int XRBT_REL_UNCHANGED = 0x4; // nothing released may be changed
constexpr int XRBT_REL_ALL = 3;
constexpr int XRBT_REL_CHECK = 7;

// ---------------------------------------------------------------------------
// Cursor and level records.
// Every operation clears its cursor's fourteen level records and releases
// them again: inline.
inline void xrbt_level_clear(xrbt_level_t* l) {
  *l = xrbt_level_t{};
  l->blockno = XRBT_NO_BLOCK;
  l->next_index = -1;
}
// Fresh cursor for one operation.
void xrbt_cursor_init(xrbt_cursor_t* c, const xrbt_tree_t* tree, void* fh, uint64_t key,
                      uint32_t lookup_flags, uint32_t cursor_flags);
// Sets status 0xBAD4 with an error number.
inline void xrbt_set_errno(xrbt_cursor_t* c, int error) {
  c->xrbtf_error = XRBT_ST_ERRNO;
  c->xrbtf_errno = static_cast<uint32_t>(error);
}
// The caller's error number for a non-zero find status.
int xrbt_status_error(const xrbt_cursor_t* c);
// 1 when the tree descriptor is usable (kind, block size, host slots).
bool xrbt_tree_usable(const xrbt_tree_t* tree);
// Whether a record holds a block.
inline bool xrbt_held(const xrbt_level_t* l) { return l->xrbth_bp != nullptr; }
// The level record (history, split or link) that holds blockno, or null.
// Directory trees compare the low 32 bits only (their chain links are 32-bit).
xrbt_level_t* xrbt_find_held(xrbt_cursor_t* c, uint64_t blockno, bool from_level1);
// True when bytes are already held by some level record other than self.
bool xrbt_buffer_held(const xrbt_cursor_t* c, const uint8_t* bytes, const xrbt_level_t* self);

// ---------------------------------------------------------------------------
// Traced host calls. Each records the host's error in the level record.
// Fetch blockno into rec (exclusive when the cursor may change blocks, or
// when excl is forced) and take its bytes; the block is then checked with
// xrbt_block_check, unless the host's check word says it passed since its
// bytes last came from the device. 0, or the error number (22 for a damaged
// block, which is released again).
int xrbt_fetch(xrbt_cursor_t* c, xrbt_level_t* rec, uint64_t blockno, bool force_excl);
// The host's link number of a held block (0 on failure).
uint64_t xrbt_getpb(xrbt_cursor_t* c, xrbt_level_t* rec);
// Releases one level record: a changed block is written back with
// putblk_excl, any other released with rele_excl or rele. Returns the host's
// error of a failed write-back, else 0. The record is cleared.
int xrbt_rel_block(xrbt_cursor_t* c, xrbt_level_t* rec);
// Releases the cursor's blocks according to mode; returns the first
// write-back error (0 when every changed block was written).
int xrbt_rel_all_blocks(xrbt_cursor_t* c, int mode);

// Block allocation (cursor must be exclusive): the head of the root's free
// list when the root is a node with one, else a zeroed block from the host,
// linked into the all-blocks chain when the root is a node. The block goes
// into rec. 0 or an error number.
int xrbt_addblk(xrbt_cursor_t* c, xrbt_level_t* rec);
// Pushes a held block on the root's free list (root must be a node).
void xrbt_free_block(xrbt_cursor_t* c, xrbt_level_t* rec);
// Whether blockno can be a data block of the tree: directory blocks are
// named by 32-bit chain links (and readdir's block number), so a larger
// number would be cut where it is stored. Says why on the host's print when
// it cannot.
bool xrbt_data_blockno_ok(const xrbt_tree_t* tree, uint64_t blockno);

// ---------------------------------------------------------------------------
// Descent (xrbt_lookup.cpp).
void xrbt_find_data_block(xrbt_cursor_t* c, bool insert_mode, bool rescan);
void xrbt_find_next_data_block(xrbt_cursor_t* c);

// Nodes (xrbt_node.cpp).
inline int xrbt_node_ents(const uint8_t* b) { return md::get_be16(b, XRBTN_ENTS); }
inline uint32_t xrbt_node_space_left(const xrbt_tree_t* t, const uint8_t* b) {
  int64_t v = static_cast<int64_t>(t->bsize) - static_cast<int64_t>(XRBTN_HDR_SIZE) -
              static_cast<int64_t>(XRBTNK_SIZE) * xrbt_node_ents(b);
  return v > 0 ? static_cast<uint32_t>(v) : 0;
}
// The bound of the node at level: the key of the entry the search took in
// its parent, or, when that is the parent's last entry, the parent's bound
// (MAX for the root, and MAX when the path does not tell).
uint64_t xrbt_node_bound(const xrbt_cursor_t* c, int level);
// Next child of the node at level (first or later visit). true with *child.
bool xrbt_find_next_block_in_node(xrbt_cursor_t* c, int level, uint64_t* child);
int xrbt_node_split(xrbt_cursor_t* c, int level, uint64_t* sep, uint64_t* first,
                    uint64_t* newblk);
// Inserts {sep, blk} into the node held by rec by key (16 free bytes needed).
int xrbt_node_insert_key(xrbt_cursor_t* c, xrbt_level_t* rec, uint64_t sep, uint64_t first,
                         uint64_t blk);
// Index of the entry naming child in a node, -1 when none does.
int xrbt_node_child_index(const uint8_t* b, uint64_t child);
// Inserts {key, blk} as entry `at` of the node held by rec, the entries from
// `at` on moving up one (16 free bytes needed). Inserted before the last
// entry, it raises that entry's key to MAX. 0 or -1.
int xrbt_node_insert_at(xrbt_cursor_t* c, xrbt_level_t* rec, int at, uint64_t key, uint64_t blk);
// Removes the freed block from its parents, freeing emptied non-root nodes.
void xrbt_node_unlink_child(xrbt_cursor_t* c, int level, uint64_t blockno);
// Child numbers of the free-inode list tree must be at least FlBtMinBlk.
bool xrbt_child_number_ok(const xrbt_tree_t* tree, uint64_t blockno);

// Splits (xrbt_split.cpp): splits the cursor's data block and upward as
// needed. 0, or -1 with the cursor status set.
int xrbt_split(xrbt_cursor_t* c);

// ---------------------------------------------------------------------------
// Dispatchers over the tree's xrbt_dataops_t.
const xrbt_dataops_t* xrbt_dataops(const xrbt_tree_t* tree);
int xrbt_entry_size(const xrbt_tree_t* tree);
int xrbtree_is_valid_data_block(const xrbt_tree_t* tree, const uint8_t* bytes);
int xrbt_create_first_data_block(xrbt_cursor_t* c);
int xrbt_insert_record(xrbt_cursor_t* c, const void* record, const char* name, int namelen);
int xrbt_data_split(xrbt_cursor_t* c, int level, uint64_t* sep, uint64_t* first,
                    uint64_t* newblk);
void* xrbt_new_data_block(xrbt_cursor_t* c, uint64_t* blockno, int* error);
int xrbt_lookup_record(xrbt_cursor_t* c, uint8_t* bytes, uint64_t key, char* name, int namelen,
                       void* record);
int xrbtree_data_scan(const xrbt_tree_t* tree, const uint8_t* bytes, int* position,
                      void* name_or_key, void* record);
void xrbt_remove_record(xrbt_cursor_t* c);
void xrbt_update_record(xrbt_cursor_t* c, const void* record);

// ---------------------------------------------------------------------------
// Generic data-block layout: both kinds share the space rules and differ in
// the header size, key-entry size and the width of their space words.
struct xrbt_dlayout_t {
  uint16_t type;
  uint32_t hdr;       // header size
  uint32_t esz;       // key-entry size
  uint32_t holehdr;   // hole header size
  bool wide;          // pb: 32-bit space words, 64-bit keys and chain links
};
extern const xrbt_dlayout_t xrbt_dir_layout;
extern const xrbt_dlayout_t xrbt_pb_layout;
const xrbt_dlayout_t& xrbt_layout(const xrbt_tree_t* tree);

inline int xrbt_d_ents(const xrbt_dlayout_t&, const uint8_t* b) { return md::get_be16(b, 4); }
void xrbt_d_set_ents(const xrbt_dlayout_t& L, uint8_t* b, int v);
uint32_t xrbt_d_brkbase(const xrbt_dlayout_t& L, const uint8_t* b);
uint32_t xrbt_d_brksize(const xrbt_dlayout_t& L, const uint8_t* b);
uint32_t xrbt_d_firsthole(const xrbt_dlayout_t& L, const uint8_t* b);
uint32_t xrbt_d_freebytes(const xrbt_dlayout_t& L, const uint8_t* b);
void xrbt_d_set_brkbase(const xrbt_dlayout_t& L, uint8_t* b, uint32_t v);
void xrbt_d_set_brksize(const xrbt_dlayout_t& L, uint8_t* b, uint32_t v);
void xrbt_d_set_firsthole(const xrbt_dlayout_t& L, uint8_t* b, uint32_t v);
void xrbt_d_set_freebytes(const xrbt_dlayout_t& L, uint8_t* b, uint32_t v);
uint64_t xrbt_d_prev(const xrbt_dlayout_t& L, const uint8_t* b);
uint64_t xrbt_d_nextdata(const xrbt_dlayout_t& L, const uint8_t* b);
void xrbt_d_set_prev(const xrbt_dlayout_t& L, uint8_t* b, uint64_t v);
void xrbt_d_set_nextdata(const xrbt_dlayout_t& L, uint8_t* b, uint64_t v);
// Key entry i: key, record offset and record length (inline: every search
// step decodes one).
inline uint64_t xrbt_d_key(const xrbt_dlayout_t& L, const uint8_t* b, int i) {
  const size_t off = L.hdr + L.esz * static_cast<size_t>(i);
  return L.wide ? md::get_be64(b, off) : md::get_be32(b, off);
}
inline uint32_t xrbt_d_off(const xrbt_dlayout_t& L, const uint8_t* b, int i) {
  const size_t off = L.hdr + L.esz * static_cast<size_t>(i);
  return L.wide ? md::get_be32(b, off + 8) : md::get_be16(b, off + 4);
}
inline uint32_t xrbt_d_len(const xrbt_dlayout_t& L, const uint8_t* b, int i) {
  const size_t off = L.hdr + L.esz * static_cast<size_t>(i);
  return L.wide ? md::get_be32(b, off + 12) : md::get_be16(b, off + 6);
}
void xrbt_d_set_entry(const xrbt_dlayout_t& L, uint8_t* b, int i, uint64_t key, uint32_t off,
                      uint32_t len);
// Hole header at off: next hole and length.
uint32_t xrbt_d_hole_next(const xrbt_dlayout_t& L, const uint8_t* b, uint32_t off);
uint32_t xrbt_d_hole_len(const xrbt_dlayout_t& L, const uint8_t* b, uint32_t off);
void xrbt_d_set_hole(const xrbt_dlayout_t& L, uint8_t* b, uint32_t off, uint32_t next,
                     uint32_t len);

// Initialises a data block (keeps its all-blocks link).
void xrbt_d_init(const xrbt_dlayout_t& L, uint8_t* b, uint32_t bsize);
// Allocates a block (xrbt_addblk) into rec and initialises it as a data block
// of the tree's kind. 0 or an error number.
int xrbt_d_new_block(xrbt_cursor_t* c, xrbt_level_t* rec);
// Slot 5 for both kinds: a new initialised data block, its number, its host
// handle (held exclusively); null with *error.
void* xrbt_d_new_data_block(xrbt_cursor_t* c, uint64_t* blockno, int* error);
// Slot 2 for both kinds: the first block of a new tree, which the host must
// hand out as block 0, written back at once. 0, or -1 with the cursor status.
int xrbt_d_create_first(xrbt_cursor_t* c);
// First-fit hole of at least want bytes (at most 20 examined), taken off the
// list; 0 when none qualifies.
uint32_t xrbt_d_find_hole(const xrbt_dlayout_t& L, uint8_t* b, uint32_t bsize, uint32_t want);
// Re-packs every entry of the block into itself (no holes left). 0, or -1
// when the scratch buffer cannot be had.
int xrbt_d_reorg(xrbt_cursor_t* c, const xrbt_dlayout_t& L, uint8_t* b);
// Generic record insertion at the cursor's data block (key entry, record part
// and, when name is given, the name bytes after it). 0 or -1.
int xrbt_d_insert(xrbt_cursor_t* c, const xrbt_dlayout_t& L, uint64_t key, const void* record,
                  const char* name, int namelen);
// Data split (slot 4) for both kinds.
int xrbt_d_split(xrbt_cursor_t* c, const xrbt_dlayout_t& L, int level, uint64_t* sep,
                 uint64_t* first, uint64_t* newblk);
// Removal of the cursor's record (slot 8) for both kinds.
void xrbt_d_remove(xrbt_cursor_t* c, const xrbt_dlayout_t& L);
// Whether the cursor's record index designates an entry of its data block.
bool xrbt_d_index_ok(xrbt_cursor_t* c, const xrbt_dlayout_t& L);
