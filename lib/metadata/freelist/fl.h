// Free-inode list: which inode numbers are free, kept in a pb B-tree
// (metadata/btree/xrbt.h) with one record, a chunk, per run of FL_BITS consecutive
// inode numbers that has free members: a big-endian free count and a bitmap
// (1 = free, most significant bit first). A second list in the same tree,
// Pending Free, holds chunks of released inodes not yet reusable; its keys
// carry bit 63 and generation 0xff and sort after every Free chunk.
//
// A chunk buffer is SIZEOF_FLBLOCK_STRUCT bytes in the on-disk form; the
// operations here allocate their own through the allocation hook ("fl") and
// free them before returning. Every operation returns 0 or -1 with an error
// number in *error (2 none, 7 chunk full, 12 no memory, 17 exists or already
// free, 22 empty or damaged chunk; B-tree errors pass through). The list
// takes no lock: callers serialise changes (fl_check asserts that the caller
// holds sb_lock for writing).
#pragma once

#include <cstdint>
#include <cstdio>

#include "metadata/inode/binodecnv.h"
#include "metadata/btree/xrbt.h"

#define FL_BYTES (FL_BITS / 8)
#define SIZEOF_FLBLOCK_STRUCT (FL_BYTES + 8)
constexpr uint32_t MIN_FLBLOCK_STRUCT_SIZE = 24;

// Chunk record: u32 flb_count, u32 reserved, FL_BYTES of bitmap.
constexpr size_t FLB_COUNT_OFF = 0;
constexpr size_t FLB_BITMAP_OFF = 8;

// Inode-number fields of a chunk key.
constexpr int FSMINODESHIFT = 47;
constexpr uint64_t FSMINODE_GEN_MASK = 0xff;
constexpr uint64_t FL_MARKER_BIT = uint64_t{1} << 63;
constexpr uint64_t FL_GEN_BITS = FSMINODE_GEN_MASK << FSMINODESHIFT;

constexpr int FL_LIST_FREE = 0;
constexpr int FL_LIST_PENDING = 1;

// ---- Chunk operations (a chunk buffer in memory) ----
uint32_t flb_count(const void* chunk);
// Set / clear the bit of inode index `bit` (taken modulo FL_BITS).
int fl_set_bit(void* chunk, int bit, int ignored, int* error);
int fl_clear_bit(void* chunk, int bit, int ignored, int* error);
// Clears the first set bit at or after start and returns base + its index
// (base: the key, less 2 for a key that is 2 without its marker and
// generation bits); 0 with error 2 when there is none.
uint64_t flb_take_free(void* chunk, uint64_t key, int start, int* error);
// base + the index of the first set bit at or after start, 0 when none.
uint64_t flb_find_set(const void* chunk, uint64_t base, int start);
// Number of set bits of the bitmap.
uint32_t flb_bits_set(const void* chunk);
// Chunk key of inode n in a list.
uint64_t fl_chunk_key(uint64_t n, int list);

// ---- List operations ----
int fl_add_chunk(const xrbt_tree_t* tree, void* fh, uint64_t key, const void* chunk, int* error);
int fl_free_inode(const xrbt_tree_t* tree, void* fh, uint64_t n, int list, int* error);
int fl_alloc_inode(const xrbt_tree_t* tree, void* fh, uint64_t* n, int list, int* error);
int fl_alloc_near(const xrbt_tree_t* tree, void* fh, uint64_t* n, int* error);
int fl_is_free(const xrbt_tree_t* tree, void* fh, uint64_t n, int list, int* error);
int fl_next_pending(const xrbt_tree_t* tree, void* fh, uint64_t* n, int* error);
// Sum of the free counts of the Free chunks; *error 0, or 22 when a chunk's
// count differs from its bits, the sum from the superblock's free count, or
// the walk meets a damaged index.
uint64_t fl_check(const xrbt_tree_t* tree, void* fh, int* error);

// ---- Printers ----
// fh points at the 64-bit root block number (the host handle of the tree).
void fl_print_list(FILE* out, const xrbt_tree_t* tree, void* fh);
// method 1 free blocks, 2 data blocks, 3 all blocks.
void fl_print_bt_blocks(FILE* out, const xrbt_tree_t* tree, void* fh, uint64_t root, int method);
// Block reader for dump_xrbtree: arg is the tree descriptor's address.
int64_t fl_read_block(void* fh, uint64_t block, void* buffer, uint64_t arg, uint32_t size,
                      int flags);
