// The metadata B-tree library: ordered maps of records in B+trees of
// fixed-size blocks (directories keyed by a 32-bit name hash, pb trees keyed by
// a 64-bit number such as the free-inode list).
//
// The library owns no storage. A host describes each tree with an
// xrbt_tree_t and serves blocks and memory through an xrbt_host_ops_t table;
// the library searches, inserts, updates, removes and walks records, splits
// full blocks up to the root, frees emptied blocks and keeps the all-blocks,
// data-block and free-block chains. Block bytes handed out by the host are
// outside input: every block is checked (xrbt_block_check) before the library
// reads links or offsets from it, and a damaged block ends the operation with
// an error, never a wild access or an endless walk. A host that keeps blocks
// in a cache lets the library check each block once per read from the device
// instead of at every fetch (the checkword slot).
//
// Ownership: a cursor handed out by xrbt_lookup / xrbt_lookup_block is memory
// of the host's malloc and holds every block on its path exclusively until it
// is given to exactly one of xrbtree_update, xrbtree_remove or xrbtree_rele.
// Every other call releases all blocks before it returns.
//
// Locking: the library has no locks and no threads. Exclusion between users
// of one tree comes from the host (changing operations take every block with
// getblk_excl, read-only ones with getblk). The process-wide values
// FlBtMinBlk, FlBtTree and xrbt_assert_hook are set once before use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "metadata/inode/binodecnv_bytes.h"

// ---------------------------------------------------------------------------
// On-disk block formats. Every field is big-endian; offsets are from the start
// of the block, which is exactly the tree's block size long.

constexpr uint16_t XRBT_SIG = 0x5872;        // 'Xr'
constexpr uint16_t XRBT_TYPE_NODE = 0x4E31;  // 'N1'
constexpr uint16_t XRBT_TYPE_DIR = 0x4431;   // 'D1' directory data block
constexpr uint16_t XRBT_TYPE_PB = 0x5031;    // 'P1' pb data block
constexpr uint16_t XRBT_TYPE_FREE = 0x4631;  // 'F1' free block

constexpr uint64_t XRBT_MAX_KEY = ~uint64_t{0};
constexpr int XRBT_MAX_LEVELS = 6;  // root at level 0

// Node block: 48-byte header, then 16-byte keys {u64 key, u64 child block}.
//
// The invariant every change keeps and every walk relies on: a node's keys
// are in non-decreasing order, and each key bounds its child's records from
// above (records of one key may spread over neighbouring children) -- but a
// node's last child holds the records up to the node's own bound, whatever
// the node's last key says. A node's bound is its parent's key for it, or,
// when it is its parent's last entry, the parent's bound; the root's is
// XRBT_MAX_KEY. Removing a parent's last entry raises the new last key to
// XRBT_MAX_KEY, so the node under it keeps a last key below its new bound.
// Hence a separator inserted before a node's last entry raises that entry's
// key to XRBT_MAX_KEY (keeping the node in order), and a search going on
// from child to child passes the last child only by the node's bound.
constexpr size_t XRBTN_SIG = 0, XRBTN_TYPE = 2, XRBTN_ENTS = 4, XRBTN_LEVEL = 6, XRBTN_NEXT = 8,
                 XRBTN_BSIZE = 16, XRBTN_RESERVED = 20, XRBTN_DATA = 24, XRBTN_DATA_TAIL = 32,
                 XRBTN_FREE = 40, XRBTN_HDR_SIZE = 48, XRBTNK_SIZE = 16;

// Directory data block: 32-byte header, then 8-byte keys
// {u32 name hash, u16 record offset, u16 record length}.
constexpr size_t XRBTDD_SIG = 0, XRBTDD_TYPE = 2, XRBTDD_ENTS = 4, XRBTDD_RESERVED = 6,
                 XRBTDD_FLAGS = 7, XRBTDD_NEXT = 8, XRBTDD_DATA_PREV = 16, XRBTDD_DATA_NEXT = 20,
                 XRBTDD_BRKBASE = 24, XRBTDD_BRKSIZE = 26, XRBTDD_FIRSTHOLE = 28,
                 XRBTDD_FREEBYTES = 30, XRBTDD_HDR_SIZE = 32, XRBTDDK_SIZE = 8;

// pb data block: 48-byte header, then 16-byte keys
// {u64 key, u32 record offset, u32 record length}.
constexpr size_t XRBTPB_SIG = 0, XRBTPB_TYPE = 2, XRBTPB_ENTS = 4, XRBTPB_RESERVED = 6,
                 XRBTPB_FLAGS = 7, XRBTPB_NEXT = 8, XRBTPB_BRKBASE = 16, XRBTPB_BRKSIZE = 20,
                 XRBTPB_FIRSTHOLE = 24, XRBTPB_FREEBYTES = 28, XRBTPB_DATA_PREV = 32,
                 XRBTPB_DATA_NEXT = 40, XRBTPB_HDR_SIZE = 48, XRBTPBK_SIZE = 16;

// Free block: signature, type, 4 reserved bytes, the all-blocks link and the
// free-list link; bytes from 24 on keep what the block held before.
constexpr size_t XRBTFB_SIG = 0, XRBTFB_TYPE = 2, XRBTFB_RESERVED = 4, XRBTFB_NEXT = 8,
                 XRBTFB_FREE_NEXT = 16, XRBTFB_HDR_SIZE = 24;

// A stored directory record may carry at most this many name bytes after the
// fixed record part; a longer one marks a damaged block.
constexpr int XRBT_DIR_NAME_MAX = 258;

// Decoded header of any of the four block kinds (host byte order). Only the
// fields of the kind named by `type` are meaningful; the others are 0.
struct xrbt_block_t {
  uint16_t sig;
  uint16_t type;
  uint16_t ents;      // node, directory and pb blocks
  uint16_t level;     // node
  uint8_t flags;      // directory and pb data blocks
  uint64_t next;      // all-blocks chain (every kind)
  uint32_t bsize;     // node
  uint64_t data;      // node (root only): data-block chain head
  uint64_t data_tail; // node (root only): data-block chain tail
  uint64_t free;      // node (root only): free-block list head
  uint64_t data_prev; // data blocks (directory blocks store 32 bits)
  uint64_t data_next; // data blocks (directory blocks store 32 bits)
  uint32_t brkbase;   // data blocks (directory blocks store 16 bits)
  uint32_t brksize;
  uint32_t firsthole;
  uint32_t freebytes;
  uint64_t free_next; // free block
};

// Key entries of the three keyed kinds, decoded.
struct xrbt_node_key_t {
  uint64_t key;
  uint64_t blockno;
};
struct xrbt_dir_key_t {
  uint32_t hash;
  uint16_t base;
  uint16_t len;
};
struct xrbt_pb_key_t {
  uint64_t key;
  uint32_t offs;
  uint32_t len;
};

// Reasons xrbt_block_check gives for a damaged block (0 = sound).
enum : int {
  XRBT_BLK_OK = 0,
  XRBT_BLK_SIG,        // not the B-tree signature
  XRBT_BLK_TYPE,       // unknown block type
  XRBT_BLK_ENTS,       // more keys than the block holds
  XRBT_BLK_SPACE,      // brkbase/brksize/freebytes inconsistent with the keys
  XRBT_BLK_RECORD,     // a record outside the packed area, too short/long, or over another
  XRBT_BLK_HOLE,       // hole chain leaves the block, loops, or lies over a record or hole
  XRBT_BLK_CHILD,      // node key naming block 0 (the root) as a child
  XRBT_BLK_ORDER,      // keys out of order
};

// Header codec. decode reads the header of the block's kind (signature and
// type decide it; an unknown type decodes signature and type only) and
// returns 0, or -1 when bsize is too small for the header. encode writes the
// header fields of the kind named by blk->type and leaves keys and records.
int xrbt_block_decode(const uint8_t* bytes, uint32_t bsize, xrbt_block_t* out);
int xrbt_block_encode(const xrbt_block_t* blk, uint8_t* bytes, uint32_t bsize);

// Key codecs by index; the caller has checked index against the block.
// Inline: searches decode a key at every step.
inline xrbt_node_key_t xrbt_node_key_get(const uint8_t* b, int i) {
  const size_t off = XRBTN_HDR_SIZE + XRBTNK_SIZE * static_cast<size_t>(i);
  return {md::get_be64(b, off), md::get_be64(b, off + 8)};
}
inline void xrbt_node_key_put(uint8_t* b, int i, const xrbt_node_key_t& k) {
  const size_t off = XRBTN_HDR_SIZE + XRBTNK_SIZE * static_cast<size_t>(i);
  md::put_be64(b, off, k.key);
  md::put_be64(b, off + 8, k.blockno);
}
inline xrbt_dir_key_t xrbt_dir_key_get(const uint8_t* b, int i) {
  const size_t off = XRBTDD_HDR_SIZE + XRBTDDK_SIZE * static_cast<size_t>(i);
  return {md::get_be32(b, off), md::get_be16(b, off + 4), md::get_be16(b, off + 6)};
}
inline void xrbt_dir_key_put(uint8_t* b, int i, const xrbt_dir_key_t& k) {
  const size_t off = XRBTDD_HDR_SIZE + XRBTDDK_SIZE * static_cast<size_t>(i);
  md::put_be32(b, off, k.hash);
  md::put_be16(b, off + 4, k.base);
  md::put_be16(b, off + 6, k.len);
}
inline xrbt_pb_key_t xrbt_pb_key_get(const uint8_t* b, int i) {
  const size_t off = XRBTPB_HDR_SIZE + XRBTPBK_SIZE * static_cast<size_t>(i);
  return {md::get_be64(b, off), md::get_be32(b, off + 8), md::get_be32(b, off + 12)};
}
inline void xrbt_pb_key_put(uint8_t* b, int i, const xrbt_pb_key_t& k) {
  const size_t off = XRBTPB_HDR_SIZE + XRBTPBK_SIZE * static_cast<size_t>(i);
  md::put_be64(b, off, k.key);
  md::put_be32(b, off + 8, k.offs);
  md::put_be32(b, off + 12, k.len);
}

// Largest number of keys a node of this size holds.
inline int xrbt_node_max_keys(uint32_t bsize) {
  return bsize > XRBTN_HDR_SIZE ? static_cast<int>((bsize - XRBTN_HDR_SIZE) / XRBTNK_SIZE) : 0;
}

// Full structural check of one block of a tree with this block size and
// record size: everything the library later follows (key count, space words,
// every record's offset and length, the hole chain, node children) lies
// inside the block, no two records or holes share a byte, and its keys are
// in order (a bisection over keys out of order misses records, and a walk
// over them goes back). Returns XRBT_BLK_OK or the first reason found.
// Linear in the block size; allocates nothing (blocks over 64 KiB use a
// scratch bitmap kept per thread, made once for the largest size seen).
int xrbt_block_check(const uint8_t* bytes, uint32_t bsize, uint32_t record_size);

// What the library writes in a host's check word (see checkword below) once
// a block has passed xrbt_block_check for this block size and record size;
// never 0.
inline uint64_t xrbt_check_stamp(uint32_t bsize, uint32_t record_size) {
  return uint64_t{bsize} << 32 | record_size | uint64_t{1} << 63;
}

#ifdef XRFS_TESTING
// Whole-block checks this thread has run (xrbt_block_check calls).
uint64_t xrbt_block_checks_for_tests();
#endif

// ---------------------------------------------------------------------------
// Tree descriptor, host operations, cursor.

struct xrbt_host_ops_t;

// Filled by the host, read-only for the library.
struct xrbt_tree_t {
  uint32_t kind;         // 0 directory data blocks, 1 pb data blocks
  uint32_t bsize;        // bytes per block
  uint32_t trace_mask;   // trace levels to print (0 none)
  uint32_t record_size;  // bytes of the fixed record part of every entry
  const xrbt_host_ops_t* ops;
};
constexpr uint32_t XRBT_KIND_DIR = 0;
constexpr uint32_t XRBT_KIND_PB = 1;

// The host's operations, 14 slots in this order and an optional fifteenth.
// fh is the host's handle for the tree (passed through from the caller), bp
// its handle for one held block.
struct xrbt_host_ops_t {
  // A new block held exclusively and its number; null with *error.
  void* (*addblk)(void* fh, uint64_t* blockno, int* error);
  void* (*unused)();  // never called
  // The block held shared; block 0 is the root; *error 2 for block 0 means
  // that the tree has no root yet.
  void* (*getblk)(void* fh, uint64_t blockno, int* error);
  // The block's bytes (block size long, writable under an exclusive hold).
  uint8_t* (*getbuff)(void* bp, int* error);
  // The number under which the tree's links name this block (0 = failure).
  uint64_t (*getpb)(void* bp, uint64_t blockno, int* error);
  int (*rele)(void* bp, int* error);
  int (*putblk)(void* bp, int* error);  // write back and release a shared hold
  void* (*getblk_excl)(void* fh, uint64_t blockno, int* error);
  int (*rele_excl)(void* bp, int* error);
  int (*putblk_excl)(void* bp, int* error);
  void (*print)(int level, const char* text);  // 0 errors, 1 trace lines
  void* (*malloc)(size_t size);
  void* (*valloc)(size_t size);
  void (*free)(void* mem, size_t size);
  // Optional (null, or a null result: every fetch of the block is checked).
  // The check word of a held block: a word the host keeps with the block's
  // bytes for as long as it keeps those bytes, and sets to 0 whenever the
  // bytes come anew from the device, come new from addblk, or are changed
  // by anyone but the library through a hold. The library stores
  // xrbt_check_stamp there once the block has passed its check and skips
  // the check while the word holds that stamp; its own changes under an
  // exclusive hold keep the block sound, and the stamp. So a block is
  // checked once per read from the device, not at every fetch. Readers
  // under shared holds may store the stamp at the same time: hence atomic.
  std::atomic<uint64_t>* (*checkword)(void* bp) = nullptr;
};

// One level of a cursor's path.
struct xrbt_level_t {
  void* xrbth_bp;             // host handle (null = none)
  uint64_t blockno;           // XRBT_NO_BLOCK = none
  uint8_t* xrbth_pbuff;       // the block's bytes
  uint64_t pend_sep;          // pending separator key this node still has to take
  uint64_t pend_first;        // pending first key
  uint64_t pend_blockno;      // pending block number (0 = none)
  uint32_t freebytes;
  uint32_t flags;             // XRBT_LF_*
  uint32_t error;             // error number of the last host call for this level
  int32_t next_index;         // next key index for the node search (-1 not searched)
};
constexpr uint64_t XRBT_NO_BLOCK = ~uint64_t{0};
constexpr uint32_t XRBT_LF_CHANGED = 0x1;  // write back on release
constexpr uint32_t XRBT_LF_EMPTY = 0x2;    // node became empty

// Lookup flags.
constexpr uint32_t XRBT_LOOKUP_CASE = 0x2;  // names compare case-insensitively
constexpr uint32_t XRBT_LOOKUP_NEXT = 0x4;  // next-key search
constexpr uint32_t XRBT_LOOKUP_WALK = 0x8;  // walk children in order (readdir)
constexpr uint32_t XRBT_LOOKUP_COPY = 0x10; // copy the stored name back

// Cursor flag: the cursor may change blocks (exclusive holds).
constexpr uint32_t XRBT_CF_EXCL = 0x1;

// Find statuses (xrbtf_error).
constexpr uint32_t XRBT_ST_NOROOT = 0xBAD0;   // the tree has no root
constexpr uint32_t XRBT_ST_NOSPACE = 0xBAD1;  // the data block lacks the bytes needed
constexpr uint32_t XRBT_ST_BADTYPE = 0xBAD3;  // unrecognised or damaged block
constexpr uint32_t XRBT_ST_ERRNO = 0xBAD4;    // failure, error number in xrbtf_errno

struct xrbt_cursor_t {
  const xrbt_tree_t* tree;
  void* fh;
  uint64_t xrbtf_key;       // current search key
  uint64_t start_key;       // the key the caller asked for
  uint32_t lookup_flags;    // XRBT_LOOKUP_*
  uint32_t bytes_needed;    // insert only: name + record + key-entry size
  uint32_t xrbtf_flags;     // XRBT_CF_EXCL
  int32_t level;            // deepest level held (-1 none)
  uint32_t xrbtf_error;     // XRBT_ST_* or 0
  uint32_t xrbtf_errno;
  int32_t record_index;     // entry found in the current data block (-1 none)
  xrbt_level_t xrbtf_hist[XRBT_MAX_LEVELS];
  xrbt_level_t xrbtf_split[XRBT_MAX_LEVELS];
  xrbt_level_t link[2];
};

// ---------------------------------------------------------------------------
// Data-block operations: one table per data-block kind.

struct xrbt_dataops_t {
  int (*entry_size)();
  int (*is_valid)(const xrbt_tree_t* tree, const uint8_t* bytes);
  int (*create_first)(xrbt_cursor_t* c);
  int (*insert_record)(xrbt_cursor_t* c, const void* record, const char* name, int namelen);
  int (*data_split)(xrbt_cursor_t* c, int level, uint64_t* sep, uint64_t* first,
                    uint64_t* newblk);
  void* (*new_data_block)(xrbt_cursor_t* c, uint64_t* blockno, int* error);
  int (*lookup_record)(xrbt_cursor_t* c, uint8_t* bytes, uint64_t key, char* name, int namelen,
                       void* record);
  int (*data_scan)(const xrbt_tree_t* tree, const uint8_t* bytes, int* position, void* name_or_key,
                   void* record);
  void (*remove_record)(xrbt_cursor_t* c);
  void (*update_record)(xrbt_cursor_t* c, const void* record);
};
extern const xrbt_dataops_t xrbt_dir_dataops;
extern const xrbt_dataops_t xrbt_pb_dataops;

// Directory-only helpers.
struct xrbt_dir_keyinfo_t {
  uint32_t hash;
  uint16_t base;
  uint16_t len;
};
// 0, or -1 when the block is not a directory block, the index is out of
// range, or the entry's record does not lie between the key array and the
// block's end with a length from record size to record size + 258. Only
// that entry is checked, not the whole block.
int xrbt_dir_get_key(const xrbt_tree_t* tree, const uint8_t* bytes, int index,
                     xrbt_dir_keyinfo_t* out);
// Name length of a stored directory entry: record length - record size,
// less 2 when that is over 2 and the byte at index L - 2 is 0.
int xrbt_dir_name_len(int reclen, int record_size, const uint8_t* name);
// One readdir step on a directory block: 0 copied, -1 the block cannot
// answer, -2 the key name has gone. A block of up to 2048 bytes is copied
// as it stands; a larger one as a 2048-byte directory block image holding,
// re-packed, the entries from the position on that fit, and *resume_at (when
// given) becomes the index of the first entry left out, -1 when none was.
int xrbt_readdir_record(xrbt_cursor_t* c, const uint8_t* bytes, uint32_t key, const char* keyname,
                        uint32_t flags, void* out, uint32_t* first_key, uint32_t* last_key,
                        int* hit, int* copied, int* resume_at = nullptr);
// The resume point at entry from of a block (0: the next block's first).
void xrbt_readdir_record_set_next(const xrbt_tree_t* tree, const uint8_t* bytes,
                                  uint32_t* next_key, int* next_namelen, char* next_name,
                                  uint32_t last_key, uint32_t* flags, uint32_t record_size,
                                  int from = 0);

// ---------------------------------------------------------------------------
// Public operations. Errors are the C runtime numbers (2 no entry, 12 no
// memory, 22 invalid or damaged) or a host error.

// Finds the record of key (and name, for directories). 0 found, else -error
// with *error set. With XRBT_LOOKUP_NEXT *key becomes the key found. With a
// cursor out the blocks stay held and a new cursor comes back.
int xrbt_lookup(const xrbt_tree_t* tree, void* fh, uint64_t* key, char* name, int namelen,
                void* record, uint32_t flags, xrbt_cursor_t** cursor, int* error);
// As xrbt_lookup, but a data block matches when its number is blockno; the
// cursor then designates the given record index of that block.
int xrbt_lookup_block(const xrbt_tree_t* tree, void* fh, uint64_t* key, uint64_t blockno,
                      int record_index, uint32_t flags, xrbt_cursor_t** cursor, int* error);
// Inserts a record (no check for an existing equal key or name). 0 or -1.
int xrbtree_insert(const xrbt_tree_t* tree, void* fh, uint64_t key, const char* name, int namelen,
                   const void* record, uint32_t flags, int* error);
// Change or remove the record a cursor designates, write back every changed
// block, release the rest and free the cursor (*cursor becomes null), also
// on failure. 0, or -error: 22 when the cursor designates no record it may
// change (nothing is changed then), or the host's error of a block whose
// write-back failed (that block's change is lost).
int xrbtree_update(xrbt_cursor_t** cursor, const void* record);
int xrbtree_remove(xrbt_cursor_t** cursor);
// Release every block unchanged and free the cursor.
void xrbtree_rele(xrbt_cursor_t** cursor);
// Image of one directory data block and where to resume. buffer holds 2048
// bytes; a larger block comes as 2048-byte directory block images of its
// entries, the resume point then inside the block when one image cannot
// take them all. Returns the bytes copied, also in *copied; XRBT_RD_END in
// *flags once the directory has ended. A walk that cannot go on (a block the
// host cannot give, a damaged block, an unusable tree descriptor) returns
// -error with nothing copied and XRBT_RD_END set, so that no walk goes on.
int xrbtree_readdir(const xrbt_tree_t* tree, void* fh, uint32_t key, const char* keyname,
                    uint32_t* next_key, int* next_namelen, char* next_name, uint32_t* blockno,
                    uint32_t* flags, void* buffer, int* copied);
constexpr uint32_t XRBT_RD_END = 0x1;
constexpr uint32_t XRBT_RD_RESTARTED = 0x8;
constexpr uint32_t XRBT_RD_SHARED = 0x20;
constexpr uint32_t XRBT_RD_LASTKEY = 0x22;
constexpr int XRBT_READDIR_COPY = 2048;
// A data block by number, held shared (block 0: the first data block of a
// node root). *next is its data-chain successor. Null with *error.
void* xrbtree_get_data_block(const xrbt_tree_t* tree, void* fh, uint64_t* blockno, uint64_t* next,
                             uint8_t** bytes, int* error);
void xrbtree_rele_data_block(const xrbt_tree_t* tree, void* fh, void* bp);
// The name of the first entry whose record equals record (record-size
// bytes). name must hold XRBT_DIR_NAME_MAX + 1 bytes. 0, or -1 with *error.
int xrbtree_find_name(const xrbt_tree_t* tree, void* fh, char* name, const void* record,
                      int* error);

// ---------------------------------------------------------------------------
// Process-wide state.

// Smallest valid child block number of the free-inode list tree (0 = no check).
extern uint32_t FlBtMinBlk;
// The free-inode list's tree descriptor, for the check above.
extern const xrbt_tree_t* FlBtTree;
// Assertion hook (prefix, expression, fatal, source, line); null = the
// standard assertion failure, which ends the process.
using xrbt_assert_fn = int (*)(const char* prefix, const char* expr, int fatal, const char* source,
                               int line);
extern xrbt_assert_fn xrbt_assert_hook;
