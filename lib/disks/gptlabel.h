// The EFI/GPT label form, GUID creation and text forms, and the GPT dump.
//
// This form puts a protective MBR and a GUID partition table on the LUN with
// three partitions: "HYFS-LABEL" inside the label area (its first block is
// the label block of vhlabel.h), "HYFS-DATA" from block VHSIZE/bs, and a
// reserved partition of SOLARIS_RSVD_BLKS blocks at the end of the usable
// area; the backup entry array and header lie at the end of the LUN. All GPT
// fields are little-endian and are read and written by offset.
//
// The parser takes the first LABEL_READ_SIZE bytes of a LUN and trusts none
// of them: sizes, counts, products and LBAs are checked against the buffer
// and the device before anything is read through them, and both CRCs are
// checked before the table is used.
//
// State: efi_new_guid keeps the previous clock reading, its per-tick counter,
// the clock sequence and the node for the process; they are guarded by a
// mutex of their own, so GUIDs may be made from any thread. Everything else
// is free of state.
#pragma once

#include <cstdint>

#include "disks/dvhinfo.h"
#include "disks/guid.h"
#include "disks/vhlabel.h"

constexpr int MIN_GPT_RSVD = 16384;         // bytes of one entry-array area
constexpr int64_t SOLARIS_RSVD_BLKS = 0x4000;
constexpr int EFI_NUM_ENTRIES = 9;
constexpr int EFI_ENTRY_SIZE = 128;
constexpr uint32_t EFI_REVISION = 0x00010000;
constexpr uint32_t EFI_REVISION_2 = 0x00010002;  // accepted by the parser only
constexpr int EFI_MIN_HEADER_SIZE = 92;
constexpr int EFI_NAME_UNITS = 36;

// GPT header (little-endian).
enum : int {
  GPT_OFF_SIGNATURE = 0,
  GPT_OFF_REVISION = 8,
  GPT_OFF_HEADER_SIZE = 12,
  GPT_OFF_HEADER_CRC = 16,
  GPT_OFF_RESERVED = 20,
  GPT_OFF_MY_LBA = 24,
  GPT_OFF_ALTERNATE_LBA = 32,
  GPT_OFF_FIRST_USABLE = 40,
  GPT_OFF_LAST_USABLE = 48,
  GPT_OFF_DISK_GUID = 56,
  GPT_OFF_ENTRY_LBA = 72,
  GPT_OFF_NUM_ENTRIES = 80,
  GPT_OFF_ENTRY_SIZE = 84,
  GPT_OFF_ARRAY_CRC = 88,
  GPT_TAIL_SIZE = 64,      // header bytes 56..119 kept in dvhinfo.gpt_tail
};
// GPT partition entry.
enum : int {
  GPE_OFF_TYPE = 0,
  GPE_OFF_UNIQUE = 16,
  GPE_OFF_START = 32,
  GPE_OFF_END = 40,
  GPE_OFF_ATTRIBUTES = 48,
  GPE_OFF_NAME = 56,       // 36 UTF-16LE units
};
// Protective MBR.
enum : int {
  MBR_OFF_PARTITIONS = 446,
  MBR_PARTITION_SIZE = 16,
  MBR_OFF_SIGNATURE = 510,
  MBR_TYPE_PROTECTIVE = 0xEE,
};

// Partition types of this system's EFI label.
extern const guid EFI_TYPE_HYFS_LABEL;  // {4D4806F0-E756-11D9-8CD6-001143A60701}
extern const guid EFI_TYPE_HYFS_DATA;   // {147A7BD0-E758-11D9-8CD6-001143A60701}
extern const guid EFI_TYPE_RESERVED;    // {6A945A3B-1DD2-11B2-99A6-080020736631}
constexpr char EFI_NAME_LABEL[] = "HYFS-LABEL";
constexpr char EFI_NAME_DATA[] = "HYFS-DATA";
constexpr char EFI_NAME_PREFIX[] = "HYFS-";

// Blocks of one entry-array area, ceil(MIN_GPT_RSVD / bs); 0 for bs <= 0.
int64_t efi_rsvd_blocks(int bs);

// Classifies the first LABEL_READ_SIZE bytes of a LUN: 0 no MBR signature
// (or bs 0), 9 an MBR or GPT that is not usable, 10 a valid GPT that is not
// one of this system's labels, 8 one of this system's EFI labels. On 8 the
// outputs that are not null receive the data size, the label block's LBA
// and 1, and d->gpt_tail the header's bytes 56..119. Lines go to standard
// output only with verbosity above 2.
int efi_parse_label(dvhinfo* d, const void* buf, int verbosity, int64_t* size, int* label_lba,
                    int* found);
// efi_parse_label, and for a GPT that is damaged (a protective MBR without
// a whole header, a bad CRC) or a label of this system that is (entry 0 of
// this system's label type, a later check failing), *damage receives the
// name of the check that failed; null otherwise (no GPT, or another
// system's whole GPT).
int efi_parse_label_why(dvhinfo* d, const void* buf, int verbosity, int64_t* size,
                        int* label_lba, int* found, const char** damage);
// Whether the block (bs bytes) at block number lba holds a GPT header a
// partition tool takes: its signature, a header size of 92 to bs bytes, its
// own LBA and its CRC-32 laid out as the GPT format defines them.
bool efi_header_at(const void* block, int bs, int64_t lba);
// Largest data size this form allows on a LUN of raw blocks; 0 when it
// leaves no room.
int64_t efi_hyfs_maxsize(const dvhinfo* d, int64_t raw, int verbosity);
// Byte offset of the label block, bs x (R + 2); 0 when bs is 0.
int efi_label_offset(const dvhinfo* d);
// Length of the backup section, bs x (R + 1); 0 when bs is 0.
int efi_backup_length(const dvhinfo* d);

// A new version-1 GUID (time, clock sequence and the host's node).
void efi_new_guid(guid* g);
// Text sizes: 36 characters; the v1 form adds " [" ctime (24) " " node (17) "]".
constexpr int GUID_TEXT_LEN = 37;
constexpr int GUID_TEXT_V1_LEN = 96;
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" into out (GUID_TEXT_LEN).
char* guid_to_text(const guid* g, char* out);
// guid_to_text, and for a version-1 GUID its creation time and node (out
// holds GUID_TEXT_V1_LEN).
char* guid_to_text_v1(const guid* g, char* out);

// Prints the MBR, the GPT header, the entries and this system's label block
// of the first LABEL_READ_SIZE bytes of a LUN with block size bs (0 is taken
// as 512); nothing outside those bytes is read.
void dump_efi_label(int bs, const void* buf);

#ifdef XRFS_TESTING
// Forgets the GUID generator's clock, clock sequence and node.
void efi_guid_reset_for_tests();
// Replaces the GUID generator's clock (seconds, milliseconds); null restores it.
void efi_guid_clock_for_tests(void (*clock)(int64_t* seconds, int* millis));
#endif
