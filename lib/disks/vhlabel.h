// The volume-header label form and the 520-byte label block.
//
// The first VHSIZE bytes of a labelled LUN are its label area. In this form
// sector 0 is a 512-byte big-endian volume header that is at once a volume
// header of the IRIX kind (magic, directory, partition table, word sum) and a
// Solaris VTOC label (sanity word, partition map, 16-bit XOR); a directory
// entry "XRFSLABL" points at the label block at byte 1024. Both label forms
// carry the same label block: the disk's label name and the identity of the
// LUN at labelling time, guarded by a big-endian word sum.
//
// Everything here works on caller-owned buffers; nothing is allocated and
// there is no state and no lock. The offsets below are the records' layout;
// the records are read and written through them only.
#pragma once

#include <cstdint>

#include "disks/dvhinfo.h"
#include "disks/geometry.h"

struct label_buffers;

// Bytes of a LUN's start that a label read takes (both forms' structures
// that the readers look at lie inside them).
constexpr int LABEL_READ_SIZE = 32768;

// Magic words and partition types.
constexpr uint32_t VH_MAGIC = 0x0BE5A941;           // plain form
constexpr uint32_t VH_MAGIC_GEOMETRY = 0x05EAF00D;  // form with Solaris geometry fields
constexpr uint32_t SUN_VTOC_SANITY = 0x600DDEEE;
constexpr uint16_t SUN_DKL_MAGIC = 0xDABE;
constexpr uint32_t PTYPE_VOLHDR = 0;
constexpr uint32_t PTYPE_RAW = 3;
constexpr uint32_t PTYPE_VOLUME = 6;
constexpr char VH_LABEL_DIR_NAME[] = "XRFSLABL";  // 8 characters, no terminator on disk

// Volume header, IRIX view (512 bytes, big-endian).
enum : int {
  VH_SIZE = 512,
  VH_OFF_MAGIC = 0,
  VH_OFF_ROOTPT = 4,
  VH_OFF_SWAPPT = 6,
  VH_OFF_BOOTFILE = 8,
  VH_OFF_CSUM = 16,
  VH_OFF_CSUM_PART2 = 20,
  VH_OFF_LABEL_VERSION = 24,
  VH_OFF_CYLINDERS = 28,
  VH_OFF_UNUSED2 = 30,
  VH_OFF_HEADS = 32,
  VH_OFF_CTQ_DEPTH = 34,
  VH_OFF_SECT = 38,
  VH_OFF_SECBYTES = 40,
  VH_OFF_DP_FLAGS = 44,
  VH_OFF_UNUSED5 = 48,
  VH_OFF_DRIVECAP = 68,
  VH_OFF_VDIR = 72,        // 15 entries of 16 bytes: name[8], lbn (512-byte units), nbytes
  VH_VDIR_ENTRIES = 15,
  VH_VDIR_SIZE = 16,
  VH_OFF_PT = 312,         // 16 entries of 12 bytes: nblks, firstlbn, type
  VH_PT_ENTRIES = 16,
  VH_PT_SIZE = 12,
  VH_OFF_OLD_CSUM = 504,
  VH_OFF_SUN_MAGIC = 508,
  VH_OFF_SUN_XOR = 510,
};
constexpr uint32_t VH_DP_CTQ_VALID = 0x40;  // dp_flags: dp_ctq_depth is valid

// The same sector, Solaris view.
enum : int {
  DKL_OFF_ASCIILABEL = 0,
  DKL_OFF_VERSION = 128,
  DKL_OFF_VOLUME = 132,
  DKL_OFF_NPARTS = 140,
  DKL_OFF_PART = 142,      // 8 entries: p_tag, p_flag (16-bit each)
  DKL_OFF_BOOTINFO = 176,
  DKL_OFF_SANITY = 188,
  DKL_OFF_RESERVED = 192,  // its first word is the builder's parity word
  DKL_OFF_TIMESTAMP = 232,
  DKL_OFF_WRITE_REINSTRUCT = 264,
  DKL_OFF_READ_REINSTRUCT = 266,
  DKL_OFF_PAD = 268,
  DKL_OFF_RPM = 420,
  DKL_OFF_PCYL = 422,
  DKL_OFF_APC = 424,
  DKL_OFF_NCYL = 432,
  DKL_OFF_ACYL = 434,
  DKL_OFF_NHEAD = 436,
  DKL_OFF_NSECT = 438,
  DKL_OFF_MAP = 444,       // 8 entries: dkl_cylno, dkl_nblk (32-bit each)
  DKL_OFF_MAGIC = 508,
  DKL_OFF_CKSUM = 510,
};

// Label block (520 bytes).
enum : int {
  LABEL_BLOCK_SIZE = 520,
  LB_OFF_NAME = 0,         // 256, NUL-terminated
  LB_NAME_SIZE = 256,
  LB_OFF_INQUIRY = 256,    // 32
  LB_INQUIRY_SIZE = 32,
  LB_OFF_SERIAL = 288,     // 64
  LB_SERIAL_SIZE = 64,
  LB_OFF_CTQ_DEPTH = 352,
  LB_OFF_CTQ_CHECK = 353,
  LB_OFF_HOST_ID = 508,    // little-endian
  LB_OFF_CHECKSUM = 512,   // big-endian
  VH_LABEL_BLOCK_AT = 1024,  // byte of the block in the volume-header form
  VH_LABEL_BLOCK_LBN = 2,    // its directory entry's lbn (512-byte units)
};

// 1 when the 512 bytes are a valid volume header of this system: magic
// VH_MAGIC or VH_MAGIC_GEOMETRY and a word sum of 0.
int vh_valid(const uint8_t* sector);
// Index of the first directory entry named "XRFSLABL", or -1.
int vh_label_dir_entry(const uint8_t* sector);

// XOR of the big-endian 16-bit words at 0, 2, 4, ... below n. Stored
// big-endian at byte 510, it makes the XOR of the sector 0.
uint16_t sun_label_xor(const void* buf, int n);

// Whether the data of a valid volume header lie inside the LUN of the
// record's raw capacity (not known: 0, taken as inside): its data partition
// (vh_pt[0], in sectors of dp_secbytes, 512 when 0), and its size counted
// from VHSIZE, where the file system's data begin whatever the partition's
// first block says. *end_sectors receives where the later of the two ends,
// in the header's sectors.
bool vh_data_fits(const uint8_t* sector, const dvhinfo* d, uint64_t* end_sectors);

// Largest data size a label of this form can describe at sector size bps:
// the Solaris whole-disk slice (dkl_map[2]) counts the label area and the
// data in 32 bits, so the two together hold at most 0xFFFFFFFF blocks. 0
// when bps is not a divisor of VHSIZE.
int64_t vtoc_data_limit(int bps);

// Largest data size this form allows on the device (pseudo-geometry less the
// label area); 0 when it cannot be told (a dimension 0 or negative, bps above
// 4096, a product that does not fit) or when it exceeds vtoc_data_limit and
// allow_over_32 is 0.
int64_t vtoc_maxsize(const dvhinfo* d, int allow_over_32);

// Writes a label block (LABEL_BLOCK_SIZE bytes) for d->new_label with the
// record's inquiry, serial and port.
void label_block_fill(void* block, const dvhinfo* d, int ctq_depth);
// Makes a label block read from disk safe to use: terminates its texts and,
// when ctq_depth and ctq_check do not complement each other, clears the
// fields after the serial (ctq_depth 16 for an EFI label, voltype 8).
void label_block_normalize(void* block, const dvhinfo* d, int voltype);
// Copies the label block's name into name, terminated. 0, or -1 when the
// name fills its LB_NAME_SIZE bytes without a terminator: it is longer than
// a label name can be, name holds only its first 255 characters, and these
// must not be taken for a disk name (another disk may carry exactly them).
// Every reader that takes a label's name as a disk's name asks this first.
int label_block_name(const void* block, char name[LB_NAME_SIZE]);
// 1 when the 520 bytes are a label block: their word sum is 0 and they are
// not all zero (zeros sum to 0 too, but no label is made of them: a label
// block always carries its ctq pair or its checksum).
int label_block_valid(const uint8_t* block);
// Sets the checksum so that label_checksum of the block is 0; returns it.
uint32_t label_block_set_checksum(void* block);
// Byte offset of the label block for d->voltype: *base + 1024 (7), *base +
// efi_label_offset (8, when that is not 0), else 0.
int label_block_offset(const int* base, const dvhinfo* d);

// Prints the label area read into b (its first LABEL_READ_SIZE bytes) as
// both volume-header views and as a GPT, on standard output.
void dump_raw_label(const dvhinfo* d, const label_buffers* b);
