// Private helpers shared by the debugger's command modules: whole-block
// reads and writes of a stripe group through the metadata I/O seam, block
// buffers from the allocation hook, the error text of an error number, and
// the allocation-map fields ShowAlloc records per stripe group.
//
// Buffers returned by db_block_alloc belong to the caller (db_block_free).
// The recorded maps and the transfer buffer are process-wide, unlocked
// (the debugger is single-threaded).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "metadata/inode/binodecnv.h"

// The descriptor of a stripe group: its PioTable entry, or the group's index
// (pio_fd equals the index) when the table does not name it.
int db_pio_fd(int group);
// One whole file-system block of group at block: the bytes moved (good only
// when FsBlockSize), or -1; *error gets the error number of a failure.
int db_read_block(int group, uint64_t block, void* buf, int* error);
// A write (even a failed one, which may have moved part of the block) drops
// the block's copies from the block cache.
int db_write_block(int group, uint64_t block, const void* buf, int* error);
// Drops the cached copies of file-system block `block` of group (written
// by the debugger since it was cached).
void db_cache_forget(int group, uint64_t block);
// An FsBlockSize buffer with 4096-byte alignment, or null.
void* db_block_alloc();
void db_block_free(void* p);
// "%lld" text of a 64-bit value (the system's "%I64d").
void db_decimal_text(uint64_t v, char out[32]);

// The process's FsBlockSize transfer buffer, made on first use; null when it
// cannot be had (message printed).
uint8_t* db_fs_buffer();

// Allocation map of a stripe group as ShowAlloc records it.
struct db_abm_t {
  uint64_t inode;   // 0 = not yet known
  int sg;
  uint64_t base;
  uint64_t end;
  uint64_t length;  // bytes
};
db_abm_t* db_abm_of(int group);  // null outside 0..255

// Reads the stripe-group information record of group into rec (512 bytes):
// 0, -1 with *error for a read failure, -2 for a bad checksum, -3 when no
// block buffer can be had.
int db_read_parti(int group, uint8_t* rec, int* error);

// Extent walk helpers. An inode with the large attribute area (flag 0x8000)
// has no extents: its extent slots hold attribute bytes.
inline bool db_has_extents(const idinode_t* rec) {
  return (rec->idi_flags & DI_FLAG_BIGXATTR) == 0;
}
// 1 when slot i of rec is a data extent.
inline bool db_ext_is_data(const idinode_t* rec, int i) {
  return db_has_extents(rec) && rec->idi_u.x.idi_ext[i].flags == EXT_FLAG_DATA;
}
// Whether data extent e (end not below base) maps file block b.
inline bool db_ext_covers(const idinode_ext_t& e, uint64_t b) {
  return b >= e.frblock && b - e.frblock <= e.end - e.base;
}
// The extender of rec (slot 10 with flags 4), or 0.
inline uint64_t db_extender_of(const idinode_t* rec) {
  if (!db_has_extents(rec)) return 0;
  const idinode_ext_t& e = rec->idi_u.x.idi_ext[INODE_NEXTENTS - 1];
  return e.flags == EXT_FLAG_LINK ? e.base : 0;
}
// Longest extender chain followed; a longer (or looping) chain is damaged.
constexpr int DB_MAX_EXTENDERS = 4096;

// The block map of inode n's data: the data extents (flags 1, end not below
// base) of n and then of its extenders, in the order a block is looked up
// in them, and n's size and allocated blocks. False when n itself cannot be
// read; an extender that cannot be read ends the list (after its message):
// blocks only it would map are then not found.
struct db_block_map_t {
  uint64_t size = 0;
  uint64_t blocks = 0;
  std::vector<idinode_ext_t> ext;
};
bool db_read_block_map(uint64_t n, db_block_map_t* map);
#ifdef XRFS_TESTING
void db_cache_reset_for_test();
void db_display_reset_for_test();
void db_state_reset_for_test();
void db_scan_reset_for_test();
void db_report_reset_for_test();
#endif
