// Inode geometry, the in-core inode record and the codec between it and the
// two on-disk layouts (512-byte dinode_t slots, binode_t container blocks).
//
// The superblock's inode block size chooses the layout for the whole file
// system; binode_set_geometry records it (and everything derived from it) in
// process-wide variables that the superblock reader writes under sb_lock and
// every other reader reads without a lock. Until it is called, binodeblksize
// is 0 and the layout reads as the 512-byte one; the accessors, validation and
// printers treat that as a broken invariant.
//
// Every operation works on one inode slot in the caller's buffer of
// binodeblksize bytes (512 in the 512-byte layout). Decoding never reads
// outside the slot: a container block whose header, TOC or segments point
// outside it is refused. The codec allocates nothing and returns nothing the
// caller must free. The attribute checksums compute over a private copy, so
// the slot is only read.
//
// Also here: meta_cksum, the word sum that checks the info control block, the
// superblock and the other 512-byte control blocks, and marker_text, the
// bracketed marker text of the printers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "metadata/inode/dinode_format.h"
#include "server/cfgtables.h"

// ---- Inode geometry (process-wide; written by binode_set_geometry) ----
extern uint32_t binodeblksize;       // 0 until set; 512, 1024, 2048 or 4096
extern int big_inodes;               // 1: container layout (binodeblksize > 512)
extern uint32_t xattr_base_length;   // 128 or 352
extern uint32_t xattr_chain_length;  // 392 or 704
extern uint32_t maxinodes;           // FL_BITS: inodes of one 512 KiB chunk
extern uint32_t maxinodeshift;       // IEL_BASE: log2(FL_BITS)
extern uint64_t maxinodemask;        // IEL_IDX_MASK: FL_BITS - 1
// InodesPerFsBlock (FsBlockSize / binodeblksize) and InodeFsBlockShift (its
// log2) are run-time configuration variables (server/cfgtables.h); this module
// sets them whenever the geometry is set.

#define FL_BITS maxinodes
#define IEL_BASE maxinodeshift
#define IEL_IDX_MASK maxinodemask

// Result of a refused inode block size.
constexpr int BINODE_EAGAIN = 11;
// Result of a checksum mismatch or a broken TOC rule.
constexpr int BINODE_EINVAL = 22;
// Accessor results: the needed segment is missing / selector not defined.
constexpr int BINODE_ENOENT = 2;
constexpr int BINODE_ENOSEL = 11;

// Sets the geometry from the superblock's inode block size (0 read as 512)
// and the run-time FsBlockSize. 0, or 11 for a size other than 512, 1024,
// 2048, 4096 (nothing changes then).
int binode_set_geometry(int sb_binodeblksize);
// The same with an explicit file-system block size (a power of two at least
// the inode block size), for tools and tests that have no configuration.
int binode_set_geometry_fs(int sb_binodeblksize, uint32_t fs_block_size);

// ---- Inode numbers ----
constexpr int INODE_SG_SHIFT = 55;
constexpr uint64_t INODE_SG_MASK = 0xff;
constexpr uint64_t INODE_INDEX_MASK = (uint64_t{1} << 47) - 1;
struct inode_location_t {
  uint32_t sg;          // stripe group
  uint64_t fs_block;    // file-system block within the group
  uint32_t byte_offset; // of the slot inside that block
};
// Where inode n lies under the current geometry.
inode_location_t inode_locate(uint64_t n);

// ---- In-core inode (host order) ----
struct idinode_time_t {
  uint32_t tv_sec;
  uint32_t tv_nsec;
};
struct idinode_ext_t {
  uint32_t flags;    // 0 empty, 1 data, 4 link to the extender inode
  uint32_t sg;       // stripe group bits 0..8, depth bits 9..15
  uint64_t frblock;  // file-relative block
  uint64_t base;     // first disk block (the extender inode for flags 4)
  uint64_t end;      // last disk block
};
static_assert(sizeof(idinode_ext_t) == 32);

constexpr size_t IDI_AREA_SIZE = 704;
constexpr size_t IDI_XATTR_BASE = 352;
union idinode_area_t {
  uint8_t idi_area[IDI_AREA_SIZE];     // attribute bytes (up to 704 with 0x8000)
  char idi_symlink[IDI_AREA_SIZE];     // link text of a symbolic link
  struct {
    uint8_t idi_xattrs[IDI_XATTR_BASE];
    idinode_ext_t idi_ext[INODE_NEXTENTS];
  } x;
};

struct idinode_t {
  uint16_t idi_marker_st;
  uint8_t idi_reserved0;
  uint8_t idi_attr_flags;
  uint16_t idi_expandsize;
  uint16_t idi_flags;
  uint32_t idi_mode;
  uint32_t idi_nchildren;
  uint32_t idi_uid;
  uint32_t idi_gid;
  uint64_t idi_affinity;
  uint64_t idi_size;
  idinode_time_t idi_atime;
  idinode_time_t idi_mtime;
  idinode_time_t idi_ctime;
  uint64_t idi_blocks;
  uint64_t idi_nextiel;
  uint64_t idi_seqno;
  uint32_t idi_gen;
  uint32_t idi_user_flags;
  uint64_t idi_xattr_blk;
  uint32_t idi_crttime;
  uint32_t idi_nsubdirs;
  idinode_area_t idi_u;
  uint32_t idi_dm_events;
  uint16_t idi_reserved1;
  uint64_t idi_ntsec_key;
  uint16_t idi_marker_en;
};
static_assert(offsetof(idinode_t, idi_affinity) == 24);
static_assert(offsetof(idinode_t, idi_u) == 112);
static_assert(offsetof(idinode_t, idi_dm_events) == 816);
static_assert(offsetof(idinode_t, idi_ntsec_key) == 824);
static_assert(sizeof(idinode_t) == 840);

// ---- Validation and conversions ----
// 0 good, 1 empty, -1 bad marker, -2 bad size (bottom not inside the block),
// -3 bad bottom.
int binode_validate(const void* slot);
// Converts a slot of the current layout into *out. Container layout: 0, a
// non-zero binode_validate result, or 22: a checksum mismatch (a block of
// checksum type 0 is not checked, whatever its checksum word holds), a broken
// TOC rule, structure outside the block, or segments that would overlap in
// the in-core area ('sl' with any 'xa', 'ex' with more than 352 attribute
// bytes). 512-byte layout: dinode_to_idinode. The caller's record is filled
// only when the whole slot converts (result 0); fields the slot does not
// supply keep what the caller put there (pass a zeroed record). On any other
// result *out is exactly as it was.
int binode_to_idinode(const void* slot, idinode_t* out);
// binode_to_idinode that also names a refusal: *reason (when not null) is
// null after a conversion, else a short text ("checksum mismatch", ...).
int binode_convert(const void* slot, idinode_t* out, const char** reason);
// 512-byte layout: 0 (converted), or the slot's non-zero validation result
// (1 empty, -1 bad markers) with *out unchanged.
int dinode_to_idinode(const void* slot, idinode_t* out);
// Writes an on-disk inode of the current layout: 0, or 22 when the record
// holds a value the layout cannot store whole (an extent field beyond its
// packed width, in-core extent flags 5, a link text longer than the layout
// keeps: 368 bytes in a 512-byte slot, 703 in a container); the slot is then
// left as it was.
int idinode_to_binode(const idinode_t* in, void* slot);
int idinode_to_dinode(const idinode_t* in, void* slot);

// ---- Extent codecs ----
void dinode_ext_decode(const uint8_t packed[24], idinode_ext_t* out);
void binode_ext_decode(const uint8_t packed[32], idinode_ext_t* out);
// 0, or 22 (packed unchanged) when a value does not fit its packed field:
// the flags of the normal form 16 bits and never 5, its stripe-group word 16
// bits, base and end 56 bits; the file block 48 bits in both forms.
int dinode_ext_encode(const idinode_ext_t* in, uint8_t packed[24]);
int binode_ext_encode(const idinode_ext_t* in, uint8_t packed[32]);

// ---- Checksums ----
// By mc_cstype over bytes 8 .. mc_dwscope x 8 - 1 (cut at the block end):
// 1 CRC-32, 2 CRC-32C register from 0xFFFFFFFF, else 0.
uint32_t binode_cksum(const void* slot);
void binode_set_cksum(void* slot);
// Attribute checksums compared by the restore journal (see the codec source).
uint32_t inode_attr_cksum(const void* slot);
uint32_t dinode_attr_cksum(const void* slot);
uint32_t binode_attr_crc(const void* slot);

// ---- Field access on an on-disk slot ----
// Results: 0 done; 2 the needed segment is missing; 11 the selector is not
// defined for the layout. A TOC entry or segment that does not lie inside the
// block counts as missing.
const uint8_t* binode_find_toc(const void* slot, uint16_t tag);
uint8_t* binode_find_segment(const void* slot, uint16_t tag);
uint32_t binode_segment_size(const void* slot, uint16_t tag);
uint32_t binode_segment_spec(const void* slot, uint16_t tag);

enum binode_hdr_field : int { BIH_NEXTIEL = 0, BIH_SEQNO = 1, BIH_FLAGS = 2, BIH_GEN = 3 };
int binode_get_hdr_field(const void* slot, int which, uint8_t* o8, uint16_t* o16, uint32_t* o32,
                         uint64_t* o64);
int binode_set_hdr_field(void* slot, int which, const uint8_t* i8, const uint16_t* i16,
                         const uint32_t* i32, const uint64_t* i64);

enum binode_attr_sel : int {
  BIA_SEL_MODE = 0, BIA_SEL_NCHILDREN, BIA_SEL_NSUBDIRS, BIA_SEL_USER_FLAGS, BIA_SEL_UID,
  BIA_SEL_GID, BIA_SEL_SIZE, BIA_SEL_BLOCKS, BIA_SEL_ATIME, BIA_SEL_MTIME, BIA_SEL_CTIME,
  BIA_SEL_ATIME_TS, BIA_SEL_MTIME_TS, BIA_SEL_CTIME_TS, BIA_SEL_CRT_SECS, BIA_SEL_CRT_NSECS,
  BIA_SEL_NTSEC_KEY, BIA_SEL_EXPANDSIZE, BIA_SEL_ATTR_FLAGS, BIA_SEL_DM_EVENTS, BIA_SEL_AFFINITY,
};
int binode_get_attr(const void* slot, int sel, uint8_t* o8, uint16_t* o16, uint32_t* o32,
                    uint64_t* o64);
int binode_set_attr(void* slot, int sel, const uint8_t* i8, const uint16_t* i16,
                    const uint32_t* i32, const uint64_t* i64);

int binode_get_xattr_blk(const void* slot, int which, uint64_t* out);
int binode_xattr_area(void* slot, void** out);
int binode_xattr_length(const void* slot, int* out);
// Extent slot i (0..count-1; an index outside the extent area gives 11).
int binode_extent_ptr(void* slot, int i, void** out);
int binode_extent_count(const void* slot, int* out);
int binode_extent_area_size(const void* slot, int* out);
int binode_get_extent(const void* slot, idinode_ext_t* out, int i);
// 22 (slot unchanged) for an extent the packed form cannot store.
int binode_set_extent(const idinode_ext_t* in, void* slot, int i);
// 2 when a container block has no 'at' segment, else 0.
int binode_has_attrs(const void* slot);
// Makes the slot read as empty.
void binode_clear_markers(void* slot);

// ---- Shared routines ----
// Sum modulo 2^32 of the big-endian 32-bit words of the first nbytes (a
// multiple of 4) of block. A good control block sums to 0.
uint32_t meta_cksum(const void* block, uint32_t nbytes);
// "[" + the first n bytes of marker as text (a zero byte ends it) + "]" into
// out (room for n + 3 bytes); "[]" when the first byte is zero. Returns out.
char* marker_text(const void* marker, int n, char* out);

#ifdef XRFS_TESTING
// Puts the geometry back to its start values (unset; 8 and 3 per block).
void binode_geometry_reset_for_test();
// The ways meta_cksum can take its sum on this processor, the portable one
// first (meta_cksum uses the last): *out and their count.
struct meta_cksum_way {
  const char* name;
  uint32_t (*sum)(const void* block, uint32_t nbytes);
};
int meta_cksum_ways_for_test(const meta_cksum_way** out);
#endif
