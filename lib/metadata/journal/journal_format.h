// Metadata journal on disk: the journal descriptor, the circular journal
// area, the log sequence number (LSN), the log buffer with its records
// (buffer header 'RH', transaction 'TI', operation 'TO', buffer trailer
// 'RT'), the operation types, and the buffer checksum.
//
// The descriptor lies in the first 512 bytes of file-system block
// icb_journal_offs of the metadata stripe group. The area is the blocks
// journal_base .. journal_end (inclusive, in journal blocks of JournalBlkSize
// bytes) of stripe group journal_root; the block after journal_end is
// journal_base. A log buffer starts at a journal block and holds, packed, one
// header, any number of TI and TO records and one trailer; it may wrap from
// journal_end to journal_base. Every multi-byte field is big-endian; the
// structs below are the host-order forms, converted only by the codecs here.
//
// Process-wide: icJournal_desc and journal_buf (allocated by journal_init,
// kept for the process), JournalBlkSize / JournalBlkShift (set by
// journal_get). They are read and written by one thread at a time (server
// start, recovery, the debugger); no lock guards them.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Descriptor ----
constexpr size_t JOURNAL_DESC_SIZE = 512;
constexpr char JOURNAL_MARKER_21[] = "JoUrN$21";  // written by this system
constexpr char JOURNAL_MARKER_20[] = "JoUrN$20";  // older form, still accepted
constexpr uint64_t JOURNAL_MARKER_21_VALUE = 0x4A6F55724E243231ull;  // "JoUrN$21"
constexpr uint64_t JOURNAL_MARKER_20_VALUE = 0x4A6F55724E243230ull;  // "JoUrN$20"
enum : size_t {
  JD_MARKER_OFF = 0,
  JD_ROOT_OFF = 8,
  JD_SIZE_OFF = 12,
  JD_SLOP_OFF = 16,
  JD_RESERVED_OFF = 20,  // written as 0, never read
  JD_BASE_OFF = 24,
  JD_END_OFF = 32,
  JD_WORD40_OFF = 40,    // carried unchanged
  JD_SUM_OFF = 44,
  JD_BLKSIZE_OFF = 48,
};

// Host-order copy; the fields sit at their on-disk offsets.
struct journal_desc_t {
  uint64_t journal_marker;   // the 8 marker bytes as one big-endian number
  uint32_t journal_root;
  uint32_t journal_size;     // journal_end - journal_base + 1
  uint32_t journal_slop;
  uint32_t journal_reserved;
  uint64_t journal_base;
  uint64_t journal_end;
  uint32_t journal_word40;
  uint32_t journal_sum;
  uint32_t journal_blksize;  // 0 means FsBlockSize
  uint32_t journal_pad;
};
static_assert(sizeof(journal_desc_t) == 56);
static_assert(offsetof(journal_desc_t, journal_root) == JD_ROOT_OFF);
static_assert(offsetof(journal_desc_t, journal_base) == JD_BASE_OFF);
static_assert(offsetof(journal_desc_t, journal_word40) == JD_WORD40_OFF);
static_assert(offsetof(journal_desc_t, journal_blksize) == JD_BLKSIZE_OFF);

// Decodes the first 512 bytes of a descriptor block (blksize kept as stored).
void journal_desc_decode(const uint8_t* block, journal_desc_t* out);
// Writes the 512-byte form with the given marker value, zero in the reserved
// and trailing bytes and journal_sum chosen so the block sums to 0.
// Returns the stored sum.
uint32_t journal_desc_encode(const journal_desc_t* in, uint64_t marker, uint8_t* block);
// 1 for either marker text.
int journal_marker_ok(uint64_t marker);

// ---- LSN ----
#define TRANS_LSN_SEQ(lsn) (static_cast<uint32_t>(static_cast<uint64_t>(lsn) >> 32))
#define TRANS_LSN_BLOCK(lsn) (static_cast<uint32_t>(lsn))
#define TRANS_LSN_MAKE(seq, block) \
  ((static_cast<uint64_t>(static_cast<uint32_t>(seq)) << 32) | static_cast<uint32_t>(block))
// <0, 0, >0 as the LSNs compare as signed 64-bit numbers.
#define TRANS_LSN_COMPARE(a, b)                                                   \
  ((static_cast<int64_t>(a) < static_cast<int64_t>(b))   ? -1                    \
   : (static_cast<int64_t>(a) > static_cast<int64_t>(b)) ? 1                     \
                                                         : 0)

// ---- Log records ----
constexpr uint16_t JOURNAL_LOG_SIGNATURE = 0x4C47;      // 'LG'
constexpr uint16_t JOURNAL_TYPE_REC_HEADER = 0x5248;    // 'RH'
constexpr uint16_t JOURNAL_TYPE_TRANS = 0x5449;         // 'TI'
constexpr uint16_t JOURNAL_TYPE_OP = 0x544F;            // 'TO'
constexpr uint16_t JOURNAL_TYPE_REC_TRAILER = 0x5254;   // 'RT'
constexpr uint32_t JOURNAL_VERSION = 2;

constexpr uint32_t JOURNAL_STD_HDR_SIZE = 8;
constexpr uint32_t JOURNAL_BUF_HEADER_SIZE = 40;
constexpr uint32_t JOURNAL_TRANS_HEADER_SIZE = 24;
constexpr uint32_t JOURNAL_OP_HEADER_SIZE = 40;
constexpr uint32_t JOURNAL_BUF_TRAILER_SIZE = 32;
constexpr uint32_t JOURNAL_TRUNCATE_LEN = JOURNAL_BUF_HEADER_SIZE + JOURNAL_BUF_TRAILER_SIZE;

// jth_flags.
constexpr uint16_t JTH_FLAG_START = 0x1;
constexpr uint16_t JTH_FLAG_COMMIT = 0x10;

// Operation types (jop_type).
enum : uint32_t {
  JOURNAL_OP_INODE = 1,
  JOURNAL_OP_ABM = 2,
  JOURNAL_OP_BUF = 3,
  JOURNAL_OP_SB = 4,
  JOURNAL_OP_DR = 5,
};
// ABM payload entries: {u32 flags, u32 stripe group, u64 first, u64 last}.
constexpr uint32_t JOURNAL_ABM_ENTRY_SIZE = 24;
enum : uint32_t { JOURNAL_ABM_IGNORE = 0, JOURNAL_ABM_CLEAR = 1, JOURNAL_ABM_SET = 2 };
// BUF payload patches: {u32 offset, u32 length, bytes}.
constexpr uint32_t JOURNAL_BUF_PATCH_HDR = 8;

// In-core log buffers: file-system blocks per buffer and buffers in the ring.
constexpr int Journal_ic_size = 8;
constexpr int Journal_ic_num = 2;

struct journal_std_hdr_t {
  uint16_t signature;
  uint16_t type;
  uint32_t next;
};
struct journal_buf_header_t {   // 'RH'
  journal_std_hdr_t jbh_std_hdr;
  uint64_t jbh_lsn;
  uint64_t jbh_tail_lsn;
  uint32_t jbh_num_ops;
  uint32_t jbh_len;
  uint32_t jbh_checksum;
  uint32_t jbh_version;
};
struct journal_trans_header_t {  // 'TI'
  journal_std_hdr_t jth_std_hdr;
  uint64_t jth_tid;
  uint16_t jth_reserved;
  uint16_t jth_flags;
  uint32_t jth_num_ops;
};
struct journal_op_header_t {     // 'TO'
  journal_std_hdr_t jop_std_hdr;
  uint64_t jop_tid;
  uint32_t jop_type;
  uint32_t jop_sg;
  uint64_t jop_physblk;
  uint32_t jop_offset;
  uint32_t jop_len;
};
struct journal_buf_trailer_t {   // 'RT'
  journal_std_hdr_t jbt_std_hdr;
  uint64_t jbt_lsn;
  uint64_t jbt_tail_lsn;
  uint32_t jbt_checksum;
  uint32_t jbt_pad;
};

// Decoders read the record at off of buf (len bytes); false, with nothing
// read, when the record does not lie inside buf.
bool journal_std_hdr_decode(const uint8_t* buf, size_t len, size_t off, journal_std_hdr_t* out);
bool journal_buf_header_decode(const uint8_t* buf, size_t len, size_t off,
                               journal_buf_header_t* out);
bool journal_trans_header_decode(const uint8_t* buf, size_t len, size_t off,
                                 journal_trans_header_t* out);
bool journal_op_header_decode(const uint8_t* buf, size_t len, size_t off,
                              journal_op_header_t* out);
bool journal_buf_trailer_decode(const uint8_t* buf, size_t len, size_t off,
                                journal_buf_trailer_t* out);
// Encoders write the record at off; the caller provides the room.
void journal_std_hdr_encode(const journal_std_hdr_t* in, uint8_t* buf, size_t off);
void journal_buf_header_encode(const journal_buf_header_t* in, uint8_t* buf, size_t off);
void journal_trans_header_encode(const journal_trans_header_t* in, uint8_t* buf, size_t off);
void journal_op_header_encode(const journal_op_header_t* in, uint8_t* buf, size_t off);
void journal_buf_trailer_encode(const journal_buf_trailer_t* in, uint8_t* buf, size_t off);

// Writer's checksum of a filled buffer of jbh_len bytes (a multiple of 4,
// trailer at jbh_len - 32): both checksum fields become the negated sum, so
// the buffer sums to 0. Returns the stored value.
uint32_t journal_buf_set_checksum(uint8_t* buf, uint32_t jbh_len);

// Builds a truncate record for lsn into buf (zeroed by the caller, at least
// 72 bytes): header and trailer only, both LSNs equal to lsn.
void journal_truncate_record(uint8_t* buf, uint64_t lsn);

// ---- Buffer check (reader) ----
enum journal_check_t {
  JBC_OK = 0,
  JBC_NO_SIGNATURE,     // first record lacks 'LG'
  JBC_NO_HEADER,        // first record is not 'RH'
  JBC_BAD_SIZE,         // jbh_len out of range or not a multiple of 4
  JBC_NO_TRAILER_SIG,   // no 'LG' at jbh_len - 32
  JBC_NO_TRAILER,       // no 'RT' there
  JBC_CKSUM_MISMATCH,   // jbh_checksum != jbt_checksum
  JBC_BAD_CKSUM,        // the buffer does not sum to 0
};
struct journal_check_info_t {
  journal_buf_header_t hdr;   // valid from JBC_BAD_SIZE on
  journal_buf_trailer_t trl;  // valid from JBC_CKSUM_MISMATCH on
  uint32_t sum;               // sum without either checksum (JBC_BAD_CKSUM)
  uint32_t total;             // sum with the header's checksum, trailer's as 0
};
// Checks a buffer read into buf (max_len bytes, the largest buffer size).
journal_check_t journal_buf_check(const uint8_t* buf, uint32_t max_len,
                                  journal_check_info_t* info);
// The checks before the checksum's: JBC_OK when only the sum is left to
// test. The sum is meta_cksum over the first info->hdr.jbh_len bytes.
journal_check_t journal_buf_check_frame(const uint8_t* buf, uint32_t max_len,
                                        journal_check_info_t* info);
// journal_buf_check with that sum already known (cksum), for bytes summed
// before and unchanged since: the same result and info.
journal_check_t journal_buf_check_summed(const uint8_t* buf, uint32_t max_len,
                                         journal_check_info_t* info, uint32_t cksum);

// ---- Walking the records of a good buffer ----
enum journal_walk_t {
  JW_RECORD,         // *rec_off holds a record, hdr its standard header
  JW_END,            // after the trailer or at a next of 0
  JW_BAD_SIGNATURE,  // hdr.signature is not 'LG'
  JW_BAD_OFFSET,     // hdr.next (or the record's own extent) passes jbh_len
};
struct journal_walker_t {
  const uint8_t* buf;
  uint32_t jbh_len;
  uint32_t off;      // next record to read
  bool done;
};
void journal_walk_start(journal_walker_t* w, const uint8_t* buf, uint32_t jbh_len);
// The next record: its offset and standard header. A record is returned
// only when its fixed part (and a TO record's payload) lies inside jbh_len
// and, unless it is the trailer, its next lies after it and within jbh_len;
// so a walk ends after at most jbh_len / 8 records.
journal_walk_t journal_walk_next(journal_walker_t* w, uint32_t* rec_off, journal_std_hdr_t* hdr);

// Extra bytes a trailer's next adds to a buffer's length in the journal:
// next - jbh_len, or 0 when next is 0 or that exceeds max_len.
uint32_t journal_trailer_extra(uint32_t next, uint32_t jbh_len, uint32_t max_len);

// ---- Process-wide descriptor state ----
extern journal_desc_t* icJournal_desc;
extern uint8_t* journal_buf;       // descriptor block buffer
extern uint32_t journal_buf_size;  // FsBlockSize rounded up to 512
extern uint32_t JournalBlkSize;    // 512 until journal_get
extern uint32_t JournalBlkShift;   // 9 until journal_get

// Largest log buffer: Journal_ic_size << FsBlockShift bytes.
uint32_t journal_max_buf();
// Byte offset of journal block b on the journal's stripe group.
inline uint64_t journal_block_byte(uint64_t b) { return b << JournalBlkShift; }
// The journal's pio descriptor (PioTable of journal_root), or -1.
int journal_pio_fd();

// Allocates journal_buf and icJournal_desc (failure is fatal). Repeated
// calls do nothing.
void journal_init();
// Reads and decodes the descriptor (journal_init first when needed) and,
// when the block is sound (it sums to 0, bears one of the markers and names
// a usable block size), sets JournalBlkSize / JournalBlkShift from it. 0; -1
// with errno 5 when the block could not be read; -1 with errno 22 when it was
// read but is not sound (icJournal_desc then shows it as stored, for the
// printer, and the block size in force is unchanged). The last error is set.
int journal_get();
// Whether the last journal_get read the whole block (journal_buf then holds
// what is on disk, icJournal_desc its fields as stored).
bool journal_desc_was_read();
// Writes icJournal_desc back with the marker. 0, or -1 with errno 5.
int journal_put(uint64_t marker);
// Writes a zeroed descriptor block. 0, or -1 with errno 5.
int journal_desc_clear();
// The one check of the descriptor that journal_get left in icJournal_desc
// (its bytes in journal_buf), passed before anything reads or writes the
// journal area through it: the block sums to 0 and bears a marker; the root
// is the configured journal stripe group (journal_sg_index); the size agrees
// with the area's ends and is one the writer counts (1 block up to 2 GiB);
// the block size is usable; and the area lies inside its stripe group
// (PartTable's total blocks) and, on the metadata group, after the fixed
// metadata areas (where the ICB layout's data begins), so no tool writing
// through it reaches the info block, the superblock or the descriptor. 0,
// or -1 with one line (no newline) naming the first defect in text (size
// bytes). Reads only process-wide state; one thread at a time, as journal_get.
int journal_desc_check(char* text, size_t size);
// journal_get, then journal_desc_check: 0, or -1 with the line of the read's
// failure or of the first defect in text.
int journal_get_checked(char* text, size_t size);
// journal_get_checked for the server's start: 0, or -1 with one line ending
// in a newline in text (>= 256).
int journal_check(char* text);
// Re-bases the journal on the journal device's sector size: 1 when the area
// was re-based (old records gone), 0 when nothing on disk changed, -1.
int Journal_set_block_size(int no_zero);
// Sector size of a pio descriptor (PioSectorSize unless replaced).
extern int (*journal_sector_size_fn)(int pio_fd);

#ifdef XRFS_TESTING
void journal_format_reset_for_test();
#endif
