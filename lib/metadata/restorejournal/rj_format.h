// Restore-journal file format: the 1344-byte file header, the 24-byte item
// header, the record of each item type, and the in-core item blocks that
// carry them. Every on-disk field is big-endian and is read and written by
// explicit offset; nothing here casts bytes to a struct.
//
// The decoders are the only gate for bytes read back from a file or from a
// journal payload: every length is checked against the bytes at hand and
// against the format's limits before anything points at it. No state, no
// locks; decoded records point into the caller's bytes; item blocks and nodes
// come from the allocation hook and are freed with rj_node_free.
#pragma once

#include <cstddef>
#include <cstdint>

struct trans_t;

// ---- File header (1344 bytes, big-endian) ----
constexpr uint32_t RJ_HEADER_MAGIC = 0xC001F001u;
constexpr uint32_t RJ_MAJOR_VERSION = 3;
constexpr uint32_t RJ_MINOR_VERSION = 1;
constexpr size_t RJ_HEADER_SIZE = 1344;
constexpr size_t RJH_FSNAME_SIZE = 256;
constexpr size_t RJH_TEXT_SIZE = 1024;
constexpr size_t RJH_CTIME_SIZE = 32;
enum : size_t {
  RJH_MAGIC_OFF = 0,
  RJH_DUMP_SEQNO_OFF = 4,
  RJH_SEQNO_OFF = 8,
  RJH_FLAGS_OFF = 12,
  RJH_FSNAME_OFF = 16,
  RJH_EPOCH_OFF = 272,
  RJH_TEXT_OFF = 280,
  RJH_CTIME_OFF = 1304,
  RJH_MAJOR_OFF = 1336,
  RJH_MINOR_OFF = 1340,
};
// rjh_flags: the file was made from the temporary file at mount.
constexpr uint32_t RJH_FLAG_FROM_TEMP = 1;

// In-core header, host order.
struct rj_header_t {
  uint32_t rjh_magic;
  uint32_t rjh_dump_seqno;
  uint32_t rjh_seqno;
  uint32_t rjh_flags;
  char rjh_fsname[RJH_FSNAME_SIZE];
  uint64_t rjh_epoch;
  char rjh_text[RJH_TEXT_SIZE];
  char rjh_ctime[RJH_CTIME_SIZE];
  uint32_t rjh_major;
  uint32_t rjh_minor;
};
static_assert(sizeof(rj_header_t) == RJ_HEADER_SIZE);
static_assert(offsetof(rj_header_t, rjh_fsname) == RJH_FSNAME_OFF);
static_assert(offsetof(rj_header_t, rjh_epoch) == RJH_EPOCH_OFF);
static_assert(offsetof(rj_header_t, rjh_text) == RJH_TEXT_OFF);
static_assert(offsetof(rj_header_t, rjh_ctime) == RJH_CTIME_OFF);
static_assert(offsetof(rj_header_t, rjh_major) == RJH_MAJOR_OFF);
static_assert(offsetof(rj_header_t, rjh_minor) == RJH_MINOR_OFF);

void rj_header_encode(const rj_header_t* in, uint8_t out[RJ_HEADER_SIZE]);
void rj_header_decode(const uint8_t in[RJ_HEADER_SIZE], rj_header_t* out);

// ---- Item header (24 bytes, big-endian) ----
constexpr uint32_t RJ_ITEM_MAGIC = 0xFEEDFACEu;
constexpr uint32_t RJ_ITEM_MAGIC2 = 0xBAADF00Du;
constexpr size_t RJ_ITEM_HDR_SIZE = 24;
enum : size_t {
  RJI_MAGIC_OFF = 0,
  RJI_TYPE_OFF = 4,
  RJI_LSN_OFF = 8,
  RJI_LENGTH_OFF = 16,
  RJI_MAGIC2_OFF = 20,
};
struct rj_item_t {
  uint32_t magic;
  uint32_t type;
  uint64_t lsn;
  uint32_t length;  // data bytes after the header
  uint32_t magic2;
};
static_assert(sizeof(rj_item_t) == RJ_ITEM_HDR_SIZE);
static_assert(offsetof(rj_item_t, lsn) == RJI_LSN_OFF);
static_assert(offsetof(rj_item_t, magic2) == RJI_MAGIC2_OFF);

void rj_item_hdr_encode(const rj_item_t* in, uint8_t out[RJ_ITEM_HDR_SIZE]);
void rj_item_hdr_decode(const uint8_t in[RJ_ITEM_HDR_SIZE], rj_item_t* out);

// Item types: 1..9 inode items (data: an inode record), 11..26 operations.
enum rj_item_type : uint32_t {
  RJ_CHILD_INODE = 1,
  RJ_PARENT_INODE = 2,
  RJ_PREVCHILD_INODE = 3,
  RJ_PREVPARENT_INODE = 4,
  RJ_NTSEC_IDX_INODE = 5,
  RJ_QUOTA_INODE = 6,
  RJ_NTSEC_DAT_INODE = 7,
  RJ_IDDB_INODE = 8,
  RJ_WOPEN_INODE = 9,
  RJ_CREATE = 11,
  RJ_REMOVE = 12,
  RJ_RENAME = 13,
  RJ_LINK = 14,
  RJ_SYMLINK = 15,
  RJ_SETATTR = 16,
  RJ_ALLOCSPACE = 17,
  RJ_NTSEC = 18,
  RJ_QUOTA = 20,
  RJ_NTSEC_IDX_CREATE = 21,
  RJ_NTSEC_DAT_CREATE = 22,
  RJ_QUOTA_CREATE = 23,
  RJ_IDDB_CREATE = 24,
  RJ_IDDB = 25,
  RJ_WOPEN_CREATE = 26,
};
// Types up to this are inode items, which stay out of the metadata
// journal's copy of a transaction's items (RestoreJournalMDJournalItems).
constexpr uint32_t RJ_LAST_INODE_TYPE = 10;
// 1 for a type some builder makes (1..9, 11..18, 20..26), else 0.
int rj_item_type_known(uint32_t type);
int rj_item_type_is_inode(uint32_t type);

constexpr uint32_t XRFSMAXNAMLEN = 255;

// ---- Records (the item data), fixed parts ----
constexpr uint32_t RJ_INODE_REC_HDR = 16;   // + binodeblksize image bytes
constexpr uint32_t RJ_LINK_REC_FIXED = 24;  // + n name bytes + 1 spare byte
constexpr uint32_t RJ_RENAME_REC_FIXED = 40;
constexpr uint32_t RJ_COOKIE_REC_SIZE = 8;  // setattr / allocspace
constexpr uint32_t RJ_NTSEC_REC_FIXED = 32;
constexpr uint32_t RJ_QUOTA_REC_SIZE = 120;
constexpr uint32_t RJ_IDDB_REC_FIXED = 24;
constexpr uint32_t RJ_META_REC_SIZE = 16;
// Largest inode image an inode record carries.
constexpr uint32_t RJ_MAX_INODE_IMAGE = 4096;
// Largest security descriptor a record carries; also caps every item's data
// on reading, so no length read from a file or a journal payload makes a
// larger allocation.
constexpr uint32_t RJ_MAX_NTSEC_DATA = 1u << 20;
constexpr uint32_t RJ_MAX_ITEM_DATA = RJ_NTSEC_REC_FIXED + RJ_MAX_NTSEC_DATA;

// The caller's quota record as the quota code keeps it (host order).
struct rj_quota_src_t {
  uint64_t q64[3];
  uint32_t q32[2];
  uint8_t rest[72];
};
static_assert(sizeof(rj_quota_src_t) == 104);
static_assert(offsetof(rj_quota_src_t, q32) == 24 && offsetof(rj_quota_src_t, rest) == 32);

// Decoded records, host order; pointers point into the caller's bytes.
struct rj_inode_rec_t {
  uint64_t inode_cookie;
  uint32_t attr_cksum;
  uint32_t image_length;
  const uint8_t* image;
};
struct rj_link_rec_t {
  uint64_t parent_cookie;
  uint64_t child_cookie;
  uint32_t name_length;
  uint32_t link_arg;
  const uint8_t* name;  // name_length bytes, not terminated
};
struct rj_rename_rec_t {
  uint64_t from_parent_cookie;
  uint64_t to_parent_cookie;
  uint64_t from_child_cookie;
  uint64_t to_child_cookie;
  uint32_t from_name_length;
  uint32_t to_name_length;
  const uint8_t* from_name;
  const uint8_t* to_name;
};
struct rj_ntsec_rec_t {
  uint64_t ntsec_idx_cookie;
  uint64_t ntsec_dat_cookie;
  uint64_t key;
  uint32_t length;
  const uint8_t* data;
};
struct rj_quota_rec_t {
  uint64_t quota_cookie;
  uint64_t value;
  rj_quota_src_t quota;
};
struct rj_iddb_rec_t {
  uint64_t iddb_cookie;
  uint64_t value;
  uint32_t strsid_length;
  const uint8_t* strsid;
};
struct rj_meta_rec_t {
  uint64_t cookie;
  uint32_t type;
};

// Encoders write the record into out, which has room for the record's size
// (rj_*_rec_size); the spare bytes are written as zero.
uint32_t rj_link_rec_size(uint32_t name_length);
uint32_t rj_rename_rec_size(uint32_t from_length, uint32_t to_length);
void rj_encode_inode_rec(uint8_t* out, uint64_t cookie, uint32_t attr_cksum, const void* image,
                         uint32_t image_length);
void rj_encode_link_rec(uint8_t* out, uint64_t parent, uint64_t child, uint32_t link_arg,
                        const void* name, uint32_t name_length);
void rj_encode_rename_rec(uint8_t* out, uint64_t from_parent, uint64_t to_parent,
                          uint64_t from_child, uint64_t to_child, const void* from_name,
                          uint32_t from_length, const void* to_name, uint32_t to_length);
void rj_encode_cookie_rec(uint8_t* out, uint64_t cookie);
void rj_encode_ntsec_rec(uint8_t* out, uint64_t idx_cookie, uint64_t dat_cookie, uint64_t key,
                         const void* data, uint32_t length);
void rj_encode_quota_rec(uint8_t* out, uint64_t quota_cookie, uint64_t value,
                         const rj_quota_src_t* quota);
void rj_encode_iddb_rec(uint8_t* out, uint64_t iddb_cookie, uint64_t value, const void* strsid,
                        uint32_t strsid_length);
void rj_encode_meta_rec(uint8_t* out, uint64_t cookie, uint32_t type);

// Decoders check that the data is exactly one record of that kind with its
// lengths inside their limits: 0, or RJ_EBADREC.
constexpr int RJ_EBADREC = -1;
int rj_decode_inode_rec(const uint8_t* data, uint32_t length, rj_inode_rec_t* out);
int rj_decode_link_rec(const uint8_t* data, uint32_t length, rj_link_rec_t* out);
int rj_decode_rename_rec(const uint8_t* data, uint32_t length, rj_rename_rec_t* out);
int rj_decode_cookie_rec(const uint8_t* data, uint32_t length, uint64_t* cookie);
int rj_decode_ntsec_rec(const uint8_t* data, uint32_t length, rj_ntsec_rec_t* out);
int rj_decode_quota_rec(const uint8_t* data, uint32_t length, rj_quota_rec_t* out);
int rj_decode_iddb_rec(const uint8_t* data, uint32_t length, rj_iddb_rec_t* out);
int rj_decode_meta_rec(const uint8_t* data, uint32_t length, rj_meta_rec_t* out);
// Checks an item's data against its type (the decoder of that type; a known
// type only; the meta-create record must repeat the item's type). 0 or
// RJ_EBADREC. Inode images are checked for length only (binodeblksize when
// the geometry is set, else 1..RJ_MAX_INODE_IMAGE).
int rj_item_check(const rj_item_t* hdr, const uint8_t* data);

// ---- Walking items in a byte range ----
enum rj_next_result : int {
  RJ_NEXT_END = 0,       // no bytes left
  RJ_NEXT_ITEM = 1,      // one good item: *hdr, *data, *off moved past it
  RJ_NEXT_TORN = -1,     // the bytes end inside an item (a torn tail)
  RJ_NEXT_CORRUPT = -2,  // bad magic, a length above RJ_MAX_ITEM_DATA, or a bad record
};
// Decodes the item at *off of bytes[0 .. length); *off is moved only for an
// item returned.
int rj_next_item(const uint8_t* bytes, size_t length, size_t* off, rj_item_t* hdr,
                 const uint8_t** data);

// ---- In-core items ----
// An item is one block: the 24-byte header as it is written (big-endian)
// followed by its data. Nodes chain a transaction's items and the flush queue.
struct rj_node_t {
  uint8_t* item;
  rj_node_t* next;
};
struct rj_list_t {
  rj_node_t* head;
  rj_node_t* tail;
};
uint32_t rj_item_type_of(const uint8_t* item);
uint32_t rj_item_length_of(const uint8_t* item);
uint64_t rj_item_lsn_of(const uint8_t* item);
void rj_item_set_lsn(uint8_t* item, uint64_t lsn);
// 24 + the item's length.
uint32_t RJ_item_bytes(const uint8_t* item);

// A node and an item (header with lsn 0, data copied); allocation failure is
// fatal (the text names the builder).
rj_node_t* RJ_item_new(uint32_t type, const void* data, uint32_t length);
// Frees a node and its item.
void rj_node_free(rj_node_t* node);
// The size a caller reserves for an item of this type with a variable part of
// n bytes; 0 while off; an unknown type is fatal.
uint32_t RJ_item_size(uint32_t type, uint32_t n);

