// The name server's disk list: the disk record ns_disk_t and the paged
// disk-list request (name-server commands 2062, 23 and 21, newest first).
//
// A name server hands out every disk path its host sees, with the file-system
// label on it, as a paged list with a generation number that changes whenever
// the list changes. The newer forms pack variable-length entries (fixed words,
// then eight NUL-terminated strings) into a reply of up to 8192 bytes; the
// oldest form returns one fixed record in a reply of 1992 bytes. Nothing of a
// reply is trusted: an entry that would lead outside the reply, or a string
// without its terminator inside its entry, is a protocol error (22).
// The caller owns every record and the generation word; no state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// One disk path a name server sees, unpacked to host order.
struct ns_disk_t {
  uint32_t entry_w4;       // 0   wire entry 4
  uint32_t entry_w8;       // 4   wire entry 8
  uint64_t sectors;        // 8   disk size in sectors (wire 16)
  uint32_t entry_w24;      // 16  wire 24
  uint32_t entry_w28;      // 20  wire 28
  char label[256];         // 24  the disk's label name (string 1)
  char text_s7[32];        // 280 string 7 (inquiry text)
  char text_s8[64];        // 312 string 8 (controller name)
  char text_s2[64];        // 376 string 2 (serial number)
  char device_path[256];   // 440 string 3
  char raw_device[256];    // 696 string 4, the raw device of this path
  char text_s5[256];       // 952 string 5
  char text_s6[256];       // 1208 string 6
  uint32_t path_flags;     // 1464 wire 12
  uint8_t entry_b32;       // 1468 (host id)
  uint8_t entry_b33;       // 1469 (LUN)
  uint8_t entry_b34;       // 1470
  // 1 when the label sent was longer than its field holds: `label` keeps
  // only its first 255 characters, which name no disk (ns_disk_label_is).
  uint8_t label_overlong;  // 1471 (not on the wire)
  uint32_t sector_size;    // 1472 bytes (wire 36)
};
static_assert(sizeof(ns_disk_t) == 1480);
static_assert(std::is_standard_layout_v<ns_disk_t>);
static_assert(offsetof(ns_disk_t, sectors) == 8 && offsetof(ns_disk_t, label) == 24);
static_assert(offsetof(ns_disk_t, text_s7) == 280 && offsetof(ns_disk_t, text_s8) == 312);
static_assert(offsetof(ns_disk_t, text_s2) == 376 && offsetof(ns_disk_t, device_path) == 440);
static_assert(offsetof(ns_disk_t, raw_device) == 696 && offsetof(ns_disk_t, text_s5) == 952);
static_assert(offsetof(ns_disk_t, text_s6) == 1208 && offsetof(ns_disk_t, path_flags) == 1464);
static_assert(offsetof(ns_disk_t, entry_b32) == 1468 && offsetof(ns_disk_t, sector_size) == 1472);
static_assert(offsetof(ns_disk_t, label_overlong) == 1471);

// Path flags.
constexpr uint32_t NS_DISK_PATH_ACTIVE = 0x4;
constexpr uint32_t NS_DISK_PATH_PASSIVE = 0x8;
constexpr uint32_t NS_DISK_PATH_UNUSABLE = 0x40000000u;
constexpr uint32_t NS_DISK_PATH_UNAVAILABLE = 0x80000000u;

// Reply sizes of the forms and the index word's refresh bit.
constexpr int NS_DISK_REPLY_SIZE = 8192;        // 2062 and 23
constexpr int NS_DISK_REPLY_SIZE_V1 = 1992;     // 21
constexpr int NS_DISK_ENTRIES_OFFSET = 40;      // first packed entry
constexpr int NS_DISK_ENTRY_FIXED = 40;         // fixed words before the strings
constexpr uint16_t NS_DISK_REFRESH = 0x8000;
// Highest first index the 15 bits of the index word carry.
constexpr int NS_DISK_MAX_INDEX = 0x7FFF;
// Offset and size of the single record of form 21.
constexpr int NS_DISK_V1_RECORD = 1024;
constexpr int NS_DISK_V1_RECORD_SIZE = 964;

// One disk-list request from first_index for at most max_count records into
// out (max_count records). Returns the number of records written (0 when the
// name server answers with a non-zero status, the end of the list), -2 when
// the list changed since *generation (a later page or a refresh; the new
// generation is stored), or -1 with a text in err ("message not supported"
// when no form is known). generation may be null.
int FsmGetDisks(int socket, int first_index, int max_count, int refresh, ns_disk_t* out,
                int* generation, char* err, int err_size);

// Copies source into target, at most bound - 1 characters and a terminator
// when bound is positive, skipping the rest of a longer string. Returns the
// position after source's terminator. source must be terminated.
const char* FsmUnpackString(const char* source, char* target, int bound);

// Whether the record's label is the disk name `name`. A label that did not
// fit its field (label_overlong) is no disk name at all, whatever its first
// 255 characters say: a LUN labelled with a longer name must never be taken
// for the disk named by its cut form.
bool ns_disk_label_is(const ns_disk_t* d, const char* name);

// Unpacks one packed entry of the newer forms from entry, of which avail
// bytes belong to the reply. A label longer than 255 characters is marked
// overlong. 0 with *out and *length (the entry's length),
// or 22 when the entry is malformed (its length below the fixed part and
// eight terminators or past avail, or a string unterminated within it).
int ns_disk_entry_unpack(const uint8_t* entry, size_t avail, ns_disk_t* out, size_t* length);
// Unpacks the single record of form 21 (NS_DISK_V1_RECORD_SIZE bytes). A
// label filling its 256 bytes without a terminator is marked overlong.
void ns_disk_v1_unpack(const uint8_t* record, ns_disk_t* out);
