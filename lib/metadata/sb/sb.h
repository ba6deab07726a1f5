// Superblock: inode counts, inode version and geometry, the roots of the
// free-inode list and special inodes, dump and restore-journal sequence
// numbers. One block at icb_sb_offs of the metadata stripe group; the first
// 512 bytes hold the record (big-endian), the rest of the block is zero.
//
// superblock_t is the in-core form (host order); sb_decode / sb_encode are the
// one pair of conversions. The server keeps one copy, icSB, guarded by the
// reader/writer lock sb_lock, whose write side belongs to one transaction at
// a time and may be taken again by it (sb_rwlock counts). sb_mutex guards
// sb_lock_count and the lock item's fields; order: sb_lock before sb_mutex.
// sb_buf, icSB, the locks and the superblock item are created by sb_init
// (metadata/sb/trans_sb.h) and live for the process.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "server/rdwrlk.h"

constexpr size_t SB_SIZE = 512;           // on-disk record (checksummed)
constexpr size_t SB_INCORE_SIZE = 136;    // fields of the record
constexpr char SB_MARKER[] = "SuPeR$20";
enum : size_t {
  SB_MARKER_OFF = 0,
  SB_EPOCH_OFF = 8,
  SB_NUMDINODES_OFF = 16,
  SB_FREEDINODES_OFF = 24,
  SB_INODEVERSION_OFF = 32,
  SB_FREELISTBLOCKS_OFF = 40,
  SB_NEXTINODECHUNK_OFF = 48,
  SB_FREEDINODEROTOR_OFF = 56,
  SB_FSSTATUS_OFF = 64,
  SB_SUM_OFF = 68,
  SB_NTSECURITYIDXINODE_OFF = 72,
  SB_NTSECURITYDATINODE_OFF = 80,
  SB_QUOTAINODE_OFF = 88,
  SB_IDDBINODE_OFF = 96,
  SB_CLIENTWOPENS_OFF = 104,
  SB_DUMPSEQNO_OFF = 112,
  SB_RJSEQNO_OFF = 116,
  SB_BINODEBLKSIZE_OFF = 120,
  SB_CSID_OFF = 124,
  SB_SNAPNODEHEAD_OFF = 128,
};

// sb_FsStatus bits.
constexpr uint32_t SB_STATUS_CLEAN = 0x1;
constexpr uint32_t SB_STATUS_FORMAT = 0x4;
constexpr uint32_t SB_STATUS_BRL_CLEAN = 0x40;

struct superblock_t {
  char sb_marker[8];
  uint64_t sb_Epoch;
  uint64_t sb_NumDinodes;
  uint64_t sb_FreeDinodes;
  uint64_t sb_InodeVersion;
  uint64_t sb_FreeListBlocks;
  uint64_t sb_NextInodeChunk;
  uint64_t sb_FreeDinodeRotor;
  uint32_t sb_FsStatus;
  uint32_t sb_sum;
  uint64_t sb_NTSecurityIdxInode;
  uint64_t sb_NTSecurityDatInode;
  uint64_t sb_QuotaInode;
  uint64_t sb_IDDBInode;
  uint64_t sb_ClientWOpens;
  uint32_t sb_DumpSeqno;
  uint32_t sb_RJseqno;
  uint32_t sb_binodeblksize;
  uint32_t sb_csid;
  uint64_t sb_snapnodehead;
};
static_assert(sizeof(superblock_t) == SB_INCORE_SIZE);
static_assert(offsetof(superblock_t, sb_FsStatus) == SB_FSSTATUS_OFF);
static_assert(offsetof(superblock_t, sb_snapnodehead) == SB_SNAPNODEHEAD_OFF);

// Decodes the first 136 bytes of a block (the marker as stored).
void sb_decode(const uint8_t* block, superblock_t* out);
// Writes the 136-byte record (marker "SuPeR$20", fields big-endian) with
// sb_sum chosen so that meta_cksum over the first cksum_bytes (136 or 512, a
// multiple of 4) is 0; bytes after 136 are left as the caller set them.
// Returns the stored sum.
uint32_t sb_encode(const superblock_t* in, uint8_t* block, uint32_t cksum_bytes);
// The 512-byte on-disk form (the caller zeroes the block first).
uint32_t sb_to_disk(const superblock_t* copy, uint8_t* block);

// Why the first 512 bytes of a superblock block may not be used: null when
// they bear the marker "SuPeR$20" and sum to 0 (meta_cksum), else a text
// naming the first defect.
const char* sb_block_fault(const uint8_t* block);

// Name of an inode version ("unknown inode version" for any other).
const char* sb_inode_version_name(uint64_t version);
// Prints a superblock block in read_super_block's format.
void sb_print_block(FILE* out, const uint8_t* block);

// ---- Process-wide state ----
struct trans_t;           // a transaction (transaction layer)
struct trans_item_rec_t;  // a transaction's record of one item (transaction layer)
struct sb_item_t;         // the superblock transaction item (metadata/sb/trans_sb.h)

extern superblock_t* icSB;
extern uint8_t* sb_buf;          // 512 rounded up to FsBlockSize
extern uint32_t sb_buf_size;
extern rdwrlk sb_lock;
extern pthread_mutex_t sb_mutex;
extern int sb_lock_count;
extern int sb_format_flag;
extern sb_item_t* sb_itemp;      // null until sb_init (metadata/sb/trans_sb.h)

constexpr int SB_LOCK_READ = 1;
constexpr int SB_LOCK_WRITE = 2;
void sb_rwlock(trans_t* tp, int mode);
void sb_rwunlock(trans_t* tp, int mode);
// The full release of the write lock that the item push took for a flush
// whose write failed: the journal is not asked to look again at once (the
// push retries the item on its next round).
void sb_wunlock_after_failed_flush();

// Reads the superblock into icSB (caller holds sb_lock for writing) and sets
// the inode geometry. 0; -1 with errno 5 when the block could not be read;
// -1 with errno 22 when it was read but is not sound (sb_block_fault; the
// reason goes to the message callback at level 3). A refused block changes
// neither icSB, sb_format_flag nor the geometry.
int sb_get();
// sb_get under sb_lock and the printout. A block that was read but refused
// is shown as stored after the error line and its reason.
void read_super_block(FILE* out);

#ifdef XRFS_TESTING
void sb_reset_for_test();
#endif
