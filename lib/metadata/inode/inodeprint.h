// Text printers of on-disk inodes (either layout) and of B-tree blocks, for
// the metadata debugger and the free-inode-list printer.
//
// They read the slot or block as stored, decode only byte order and packed
// extents, and write to the caller's stream. Every length, count, offset and
// chain taken from the bytes is bounded by the slot or block size: a damaged
// structure prints what lies inside and stops, it is never followed outside
// or around a loop. sig_text and blkaddr_text return static buffers (one
// caller at a time); the printers keep no other state.
#pragma once

#include <cstdint>
#include <cstdio>

// Prints an inode slot of the current layout (asserts the geometry is set).
void binode_print(FILE* out, const void* slot);
// Prints a 512-byte slot.
void dinode_print(FILE* out, const void* slot);
// Hexadecimal lines of 16 bytes with their characters.
void hex_dump_lines(FILE* out, const uint8_t* bytes, int len);
// The seconds in the high word of an inode time (host order) as ctime text in
// local time, without the newline. out holds TIME_TEXT_SIZE bytes.
constexpr int TIME_TEXT_SIZE = 32;
char* time_text(uint64_t time, char* out);

// "0x%x 'cc'" of a block signature or type word (unprintable bytes as '.').
const char* sig_text(uint16_t raw);
// "0x%llx (sg:%d blk:0x%llx)" with the stripe group (bits 55 and up) and the
// index (bits 0..46) divided by divisor; "0x%llx" when divisor is 0.
const char* blkaddr_text(uint64_t addr, uint32_t divisor);

// Block reader of dump_xrbtree: (ctx, block, buffer, arg, size, 0) -> bytes read.
using xrbt_dump_read_fn = int64_t (*)(void* ctx, uint64_t block, void* buffer, uint64_t arg,
                                      uint32_t size, int flags);

// Dump modes: 1 free-block list, 2 data-block chain, 3 all-blocks chain,
// 4 consecutive block numbers up to limit bytes.
constexpr int XRBT_DUMP_FREE = 1;
constexpr int XRBT_DUMP_DATA = 2;
constexpr int XRBT_DUMP_ALL = 3;
constexpr int XRBT_DUMP_SEQ = 4;

// Walks and prints a tree's blocks from start; buffer holds bsize bytes.
// Returns the number of blocks counted. A block visited twice ends the walk.
int dump_xrbtree(FILE* out, xrbt_dump_read_fn read, uint64_t start, void* ctx, void* buffer,
                 uint64_t arg, uint64_t limit, uint32_t bsize, uint32_t fsbsize, int mode);
// Prints one block of bsize bytes: 0 shown and counted, 1 shown but not
// counted, -1 not a B-tree block (nothing printed). *next is where the walk
// goes on (0: the end).
int dump_xrbtree_block(FILE* out, uint64_t root, uint64_t blk, uint64_t* next, const void* buffer,
                       uint32_t bsize, int mode, uint32_t divisor);
