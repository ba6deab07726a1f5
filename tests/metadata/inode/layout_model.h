// An encoder and decoder of the metadata records written here from their
// byte layouts alone, apart from the library's codecs, so that the two check
// each other: the info control block, the superblock and its journal
// operation record, the journal descriptor, the packed extent, the 512-byte
// inode slot and the container inode block with its checksums.
//
// It shares no header, constant or helper with the code it checks (only the
// standard library). Records are plain host-order structs; blocks are byte
// buffers the caller provides. No state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace layout_model {

// ---- Control blocks (512 bytes, big-endian, word sum 0) ----
uint32_t word_sum(const uint8_t* b, size_t n);

struct Icb {
  char marker[8];
  std::string name;    // at most 255 characters
  uint32_t words[14];  // the words at 264 + 4 i: block size .. first data block (reserved at 280)
  uint32_t sum;        // read back; made by the encoder
};
void icb_encode(const Icb& in, uint8_t out[512]);
Icb icb_decode(const uint8_t in[512]);

struct Super {
  uint64_t epoch, num_dinodes, free_dinodes, inode_version, free_list_blocks, next_inode_chunk,
      free_dinode_rotor;
  uint32_t fs_status;
  uint64_t ntsec_idx, ntsec_dat, quota, iddb, client_wopens;
  uint32_t dump_seqno, rj_seqno, binodeblksize, csid;
  uint64_t snapnodehead;
};
// The record with marker and sum over sum_bytes (512 on disk, 136 in the
// journal); bytes from 136 to sum_bytes are zero.
void super_encode(const Super& in, uint8_t* out, size_t sum_bytes);
Super super_decode(const uint8_t* in);
// The superblock's journal operation record (176 bytes) at a buffer offset.
void super_op_record(const Super& in, uint64_t tid, uint32_t sg, uint64_t physblk,
                     uint32_t buffer_offset, uint8_t out[176]);

struct JournalDesc {
  uint64_t marker;
  uint32_t root, size, slop;
  uint64_t base, end;
  uint32_t word40, blksize;
};
void journal_desc_encode(const JournalDesc& in, uint8_t out[512]);
JournalDesc journal_desc_decode(const uint8_t in[512]);

// ---- Inodes ----
struct Extent {
  uint32_t flags, sg;
  uint64_t frblock, base, end;
};
// False (nothing written) when a value does not fit its packed field.
bool extent_pack(const Extent& in, uint8_t out[24]);
Extent extent_unpack(const uint8_t in[24]);

constexpr size_t kArea = 704;
struct Inode {
  uint16_t marker_st, marker_en;
  uint8_t attr_flags;
  uint16_t expandsize, flags;
  uint32_t mode, nchildren, uid, gid;
  uint64_t affinity, size;
  uint32_t atime[2], mtime[2], ctime[2];  // seconds, nanoseconds
  uint64_t blocks, nextiel, seqno;
  uint32_t gen, user_flags;
  uint64_t xattr_blk;
  uint32_t crttime, nsubdirs, dm_events;
  uint64_t ntsec_key;
  // The shared in-core area: attribute bytes (352, or all 704 with the
  // large-area flag) or the link text; the 11 extents lie over its last 352
  // bytes and are kept apart here.
  uint8_t area[kArea];
  Extent ext[11];
  // Set by the decoders: the area holds the link text or more attribute
  // bytes than fit beside the extents, so ext[] means nothing.
  bool area_whole;
};
bool is_symlink(const Inode& r);
bool is_dir(const Inode& r);

// 512-byte slot: false (slot untouched) when a value cannot be stored whole.
bool dinode_encode(const Inode& in, uint8_t out[512]);
// 0 with *out filled, or the slot's marker verdict (1 empty, -1 bad).
int dinode_decode(const uint8_t in[512], Inode* out);

// Container block of block_size bytes (1024, 2048, 4096); bytes that no
// step names keep what out held. False (untouched) as above.
bool binode_encode(const Inode& in, uint8_t* out, size_t block_size);
// The verdict of the layout's rules: 0 with *out filled; 1 empty, -1 bad
// magic, -2 bottom outside, -3 bad bottom; 22 checksum, header, TOC or
// segments broken or overlapping in the in-core area.
int binode_decode(const uint8_t* in, size_t block_size, Inode* out);
// The checksum of a block by its type (0 for a type without one).
uint32_t binode_sum(const uint8_t* in, size_t block_size);

}  // namespace layout_model
