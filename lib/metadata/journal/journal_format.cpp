// Journal on-disk format: descriptor and record codecs, the buffer checksum
// and check, the record walk, and reading, writing and checking the
// descriptor block.
#include "metadata/journal/journal_format.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal_dump.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"
#include "winsim/errors.h"
#include "winsim/status.h"

using md::get_be16;
using md::get_be32;
using md::get_be64;
using md::put_be16;
using md::put_be32;
using md::put_be64;

journal_desc_t* icJournal_desc = nullptr;
uint8_t* journal_buf = nullptr;
uint32_t journal_buf_size = 0;
uint32_t JournalBlkSize = 512;
uint32_t JournalBlkShift = 9;
int (*journal_sector_size_fn)(int pio_fd) = &PioSectorSize;

// ---- Descriptor codec ----

void journal_desc_decode(const uint8_t* block, journal_desc_t* out) {
  std::memset(out, 0, sizeof *out);
  out->journal_marker = get_be64(block, JD_MARKER_OFF);
  out->journal_root = get_be32(block, JD_ROOT_OFF);
  out->journal_size = get_be32(block, JD_SIZE_OFF);
  out->journal_slop = get_be32(block, JD_SLOP_OFF);
  out->journal_base = get_be64(block, JD_BASE_OFF);
  out->journal_end = get_be64(block, JD_END_OFF);
  out->journal_word40 = get_be32(block, JD_WORD40_OFF);
  out->journal_sum = get_be32(block, JD_SUM_OFF);
  out->journal_blksize = get_be32(block, JD_BLKSIZE_OFF);
}

uint32_t journal_desc_encode(const journal_desc_t* in, uint64_t marker, uint8_t* block) {
  std::memset(block, 0, JOURNAL_DESC_SIZE);
  put_be64(block, JD_MARKER_OFF, marker);
  put_be32(block, JD_ROOT_OFF, in->journal_root);
  put_be32(block, JD_SIZE_OFF, in->journal_size);
  put_be32(block, JD_SLOP_OFF, in->journal_slop);
  put_be64(block, JD_BASE_OFF, in->journal_base);
  put_be64(block, JD_END_OFF, in->journal_end);
  put_be32(block, JD_WORD40_OFF, in->journal_word40);
  put_be32(block, JD_BLKSIZE_OFF, in->journal_blksize);
  uint32_t sum = 0u - meta_cksum(block, JOURNAL_DESC_SIZE);
  put_be32(block, JD_SUM_OFF, sum);
  return sum;
}

int journal_marker_ok(uint64_t marker) {
  return marker == JOURNAL_MARKER_21_VALUE || marker == JOURNAL_MARKER_20_VALUE;
}

// ---- Record codecs ----

static bool fits(size_t len, size_t off, size_t size) { return off <= len && size <= len - off; }

bool journal_std_hdr_decode(const uint8_t* buf, size_t len, size_t off, journal_std_hdr_t* out) {
  if (!fits(len, off, JOURNAL_STD_HDR_SIZE)) return false;
  out->signature = get_be16(buf, off);
  out->type = get_be16(buf, off + 2);
  out->next = get_be32(buf, off + 4);
  return true;
}

void journal_std_hdr_encode(const journal_std_hdr_t* in, uint8_t* buf, size_t off) {
  put_be16(buf, off, in->signature);
  put_be16(buf, off + 2, in->type);
  put_be32(buf, off + 4, in->next);
}

bool journal_buf_header_decode(const uint8_t* buf, size_t len, size_t off,
                               journal_buf_header_t* out) {
  if (!fits(len, off, JOURNAL_BUF_HEADER_SIZE)) return false;
  journal_std_hdr_decode(buf, len, off, &out->jbh_std_hdr);
  out->jbh_lsn = get_be64(buf, off + 8);
  out->jbh_tail_lsn = get_be64(buf, off + 16);
  out->jbh_num_ops = get_be32(buf, off + 24);
  out->jbh_len = get_be32(buf, off + 28);
  out->jbh_checksum = get_be32(buf, off + 32);
  out->jbh_version = get_be32(buf, off + 36);
  return true;
}

void journal_buf_header_encode(const journal_buf_header_t* in, uint8_t* buf, size_t off) {
  journal_std_hdr_encode(&in->jbh_std_hdr, buf, off);
  put_be64(buf, off + 8, in->jbh_lsn);
  put_be64(buf, off + 16, in->jbh_tail_lsn);
  put_be32(buf, off + 24, in->jbh_num_ops);
  put_be32(buf, off + 28, in->jbh_len);
  put_be32(buf, off + 32, in->jbh_checksum);
  put_be32(buf, off + 36, in->jbh_version);
}

bool journal_trans_header_decode(const uint8_t* buf, size_t len, size_t off,
                                 journal_trans_header_t* out) {
  if (!fits(len, off, JOURNAL_TRANS_HEADER_SIZE)) return false;
  journal_std_hdr_decode(buf, len, off, &out->jth_std_hdr);
  out->jth_tid = get_be64(buf, off + 8);
  out->jth_reserved = get_be16(buf, off + 16);
  out->jth_flags = get_be16(buf, off + 18);
  out->jth_num_ops = get_be32(buf, off + 20);
  return true;
}

void journal_trans_header_encode(const journal_trans_header_t* in, uint8_t* buf, size_t off) {
  journal_std_hdr_encode(&in->jth_std_hdr, buf, off);
  put_be64(buf, off + 8, in->jth_tid);
  put_be16(buf, off + 16, in->jth_reserved);
  put_be16(buf, off + 18, in->jth_flags);
  put_be32(buf, off + 20, in->jth_num_ops);
}

bool journal_op_header_decode(const uint8_t* buf, size_t len, size_t off,
                              journal_op_header_t* out) {
  if (!fits(len, off, JOURNAL_OP_HEADER_SIZE)) return false;
  journal_std_hdr_decode(buf, len, off, &out->jop_std_hdr);
  out->jop_tid = get_be64(buf, off + 8);
  out->jop_type = get_be32(buf, off + 16);
  out->jop_sg = get_be32(buf, off + 20);
  out->jop_physblk = get_be64(buf, off + 24);
  out->jop_offset = get_be32(buf, off + 32);
  out->jop_len = get_be32(buf, off + 36);
  return true;
}

void journal_op_header_encode(const journal_op_header_t* in, uint8_t* buf, size_t off) {
  journal_std_hdr_encode(&in->jop_std_hdr, buf, off);
  put_be64(buf, off + 8, in->jop_tid);
  put_be32(buf, off + 16, in->jop_type);
  put_be32(buf, off + 20, in->jop_sg);
  put_be64(buf, off + 24, in->jop_physblk);
  put_be32(buf, off + 32, in->jop_offset);
  put_be32(buf, off + 36, in->jop_len);
}

bool journal_buf_trailer_decode(const uint8_t* buf, size_t len, size_t off,
                                journal_buf_trailer_t* out) {
  if (!fits(len, off, JOURNAL_BUF_TRAILER_SIZE)) return false;
  journal_std_hdr_decode(buf, len, off, &out->jbt_std_hdr);
  out->jbt_lsn = get_be64(buf, off + 8);
  out->jbt_tail_lsn = get_be64(buf, off + 16);
  out->jbt_checksum = get_be32(buf, off + 24);
  out->jbt_pad = get_be32(buf, off + 28);
  return true;
}

void journal_buf_trailer_encode(const journal_buf_trailer_t* in, uint8_t* buf, size_t off) {
  journal_std_hdr_encode(&in->jbt_std_hdr, buf, off);
  put_be64(buf, off + 8, in->jbt_lsn);
  put_be64(buf, off + 16, in->jbt_tail_lsn);
  put_be32(buf, off + 24, in->jbt_checksum);
  put_be32(buf, off + 28, in->jbt_pad);
}

// Checksum words: jbh_checksum at 32, jbt_checksum at jbh_len - 8.
uint32_t journal_buf_set_checksum(uint8_t* buf, uint32_t jbh_len) {
  put_be32(buf, 32, 0);
  put_be32(buf, jbh_len - 8, 0);
  uint32_t sum = 0u - meta_cksum(buf, jbh_len);
  put_be32(buf, jbh_len - 8, sum);
  put_be32(buf, 32, sum);
  return sum;
}

void journal_truncate_record(uint8_t* buf, uint64_t lsn) {
  journal_buf_header_t h{};
  h.jbh_std_hdr = {JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_REC_HEADER, JOURNAL_BUF_HEADER_SIZE};
  h.jbh_lsn = lsn;
  h.jbh_tail_lsn = lsn;
  h.jbh_num_ops = 0;
  h.jbh_len = JOURNAL_TRUNCATE_LEN;
  h.jbh_version = JOURNAL_VERSION;
  journal_buf_header_encode(&h, buf, 0);
  journal_buf_trailer_t t{};
  t.jbt_std_hdr = {JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_REC_TRAILER, JOURNAL_TRUNCATE_LEN};
  t.jbt_lsn = lsn;
  t.jbt_tail_lsn = lsn;
  journal_buf_trailer_encode(&t, buf, JOURNAL_BUF_HEADER_SIZE);
  journal_buf_set_checksum(buf, JOURNAL_TRUNCATE_LEN);
}

// ---- Buffer check ----

journal_check_t journal_buf_check_frame(const uint8_t* buf, uint32_t max_len,
                                        journal_check_info_t* info) {
  std::memset(info, 0, sizeof *info);
  if (!journal_buf_header_decode(buf, max_len, 0, &info->hdr)) return JBC_BAD_SIZE;
  if (info->hdr.jbh_std_hdr.signature != JOURNAL_LOG_SIGNATURE) return JBC_NO_SIGNATURE;
  if (info->hdr.jbh_std_hdr.type != JOURNAL_TYPE_REC_HEADER) return JBC_NO_HEADER;
  uint32_t len = info->hdr.jbh_len;
  // A buffer holds at least a header and a trailer and is made of 8-byte
  // records; anything else would place the trailer before the header or
  // split the checksum words.
  if (len > max_len || len < JOURNAL_TRUNCATE_LEN || (len & 3) != 0) return JBC_BAD_SIZE;
  journal_buf_trailer_decode(buf, max_len, len - JOURNAL_BUF_TRAILER_SIZE, &info->trl);
  if (info->trl.jbt_std_hdr.signature != JOURNAL_LOG_SIGNATURE) return JBC_NO_TRAILER_SIG;
  if (info->trl.jbt_std_hdr.type != JOURNAL_TYPE_REC_TRAILER) return JBC_NO_TRAILER;
  if (info->hdr.jbh_checksum != info->trl.jbt_checksum) return JBC_CKSUM_MISMATCH;
  return JBC_OK;
}

// The last check, on a sound frame whose bytes sum (meta_cksum) to cksum.
static journal_check_t check_sum(journal_check_info_t* info, uint32_t cksum) {
  // The trailer's checksum counts as 0: subtract its word from the sum.
  info->total = cksum - info->trl.jbt_checksum;
  info->sum = info->total - info->hdr.jbh_checksum;
  if (info->total != 0) return JBC_BAD_CKSUM;
  return JBC_OK;
}

journal_check_t journal_buf_check_summed(const uint8_t* buf, uint32_t max_len,
                                         journal_check_info_t* info, uint32_t cksum) {
  journal_check_t r = journal_buf_check_frame(buf, max_len, info);
  return r != JBC_OK ? r : check_sum(info, cksum);
}

journal_check_t journal_buf_check(const uint8_t* buf, uint32_t max_len,
                                  journal_check_info_t* info) {
  journal_check_t r = journal_buf_check_frame(buf, max_len, info);
  return r != JBC_OK ? r : check_sum(info, meta_cksum(buf, info->hdr.jbh_len));
}

// ---- Record walk ----

void journal_walk_start(journal_walker_t* w, const uint8_t* buf, uint32_t jbh_len) {
  w->buf = buf;
  w->jbh_len = jbh_len;
  w->off = 0;
  w->done = false;
}

static uint32_t record_fixed_size(uint16_t type) {
  switch (type) {
    case JOURNAL_TYPE_REC_HEADER: return JOURNAL_BUF_HEADER_SIZE;
    case JOURNAL_TYPE_TRANS: return JOURNAL_TRANS_HEADER_SIZE;
    case JOURNAL_TYPE_OP: return JOURNAL_OP_HEADER_SIZE;
    case JOURNAL_TYPE_REC_TRAILER: return JOURNAL_BUF_TRAILER_SIZE;
    default: return JOURNAL_STD_HDR_SIZE;
  }
}

journal_walk_t journal_walk_next(journal_walker_t* w, uint32_t* rec_off, journal_std_hdr_t* hdr) {
  if (w->done) return JW_END;
  uint32_t off = w->off;
  *rec_off = off;
  if (!journal_std_hdr_decode(w->buf, w->jbh_len, off, hdr)) {
    // Not even a standard header fits before jbh_len.
    std::memset(hdr, 0, sizeof *hdr);
    w->done = true;
    return JW_BAD_OFFSET;
  }
  if (hdr->signature != JOURNAL_LOG_SIGNATURE) {
    w->done = true;
    return JW_BAD_SIGNATURE;
  }
  if (!fits(w->jbh_len, off, record_fixed_size(hdr->type))) {
    w->done = true;
    return JW_BAD_OFFSET;
  }
  if (hdr->type == JOURNAL_TYPE_OP) {
    uint32_t plen = get_be32(w->buf, off + 36);
    if (!fits(w->jbh_len, off + JOURNAL_OP_HEADER_SIZE, plen)) {
      w->done = true;
      return JW_BAD_OFFSET;
    }
  }
  if (hdr->type == JOURNAL_TYPE_REC_TRAILER || hdr->next == 0) {
    w->done = true;
    return JW_RECORD;
  }
  // The next record must lie after this one, inside the buffer: a next that
  // points back would walk for ever.
  if (hdr->next > w->jbh_len || hdr->next <= off) {
    w->done = true;
    return JW_BAD_OFFSET;
  }
  w->off = hdr->next;
  return JW_RECORD;
}

uint32_t journal_trailer_extra(uint32_t next, uint32_t jbh_len, uint32_t max_len) {
  if (next == 0) return 0;
  uint32_t extra = next - jbh_len;  // wraps for next < jbh_len: then above max_len
  return extra > max_len ? 0 : extra;
}

// ---- Descriptor I/O ----

uint32_t journal_max_buf() {
  int32_t shift = FsBlockShift > 0 && FsBlockShift < 24 ? FsBlockShift : 9;
  return static_cast<uint32_t>(Journal_ic_size) << shift;
}

int journal_pio_fd() {
  // The table is replaced whole by a start or a reload: read under its lock.
  uint32_t root = icJournal_desc ? icJournal_desc->journal_root : 0;
  return root <= static_cast<uint32_t>(INT32_MAX) ? pio_table_fd(static_cast<int>(root)) : -1;
}

static uint32_t desc_block_bytes() {
  uint32_t bs = FsBlockSize > 0 ? static_cast<uint32_t>(FsBlockSize) : 512u;
  return (bs + 511u) / 512u * 512u;
}

static int meta_fd() { return pio_table_fd(meta_sg_index); }

// The descriptor's byte offset, whole: block icb_journal_offs of the ICB in
// core. A value cut to 32 bits would name another block of the group, and
// journal_put would write there.
static uint64_t desc_offset() {
  uint32_t offs = icb_incore ? get_be32(icb_incore, ICB_JOURNAL_OFFS_OFF) : 0;
  return uint64_t{offs} << (FsBlockShift & 31);
}

static int fail_errno(int e) {
  errno = e;
  SetLastError(static_cast<DWORD>(errno_to_win32(e)));
  return -1;
}

void journal_init() {
  if (journal_buf && icJournal_desc) return;
  journal_buf_size = desc_block_bytes();
  journal_buf = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, journal_buf_size));
  if (!journal_buf) {
    XR_PANIC("journal_init: journal_buf Mbufalloc failed");
    abort();
  }
  std::memset(journal_buf, 0, journal_buf_size);
  icJournal_desc = static_cast<journal_desc_t*>(XR_ALLOC(sizeof(journal_desc_t)));
  if (!icJournal_desc) {
    XR_PANIC("Inode_init: icJournal_desc GMalloc failed");
    abort();
  }
  std::memset(icJournal_desc, 0, sizeof *icJournal_desc);
}

// True once the last journal_get read the whole descriptor block, so that
// journal_buf holds what is on disk.
static bool g_desc_read = false;

// A block size every journal computation can use: a power of two from 512
// bytes up to a log buffer.
static bool blksize_usable(uint32_t bs) {
  return bs >= 512 && (bs & (bs - 1)) == 0 && bs <= journal_max_buf();
}

int journal_get() {
  journal_init();
  std::memset(icJournal_desc, 0, sizeof *icJournal_desc);
  g_desc_read = false;
  uint32_t len = desc_block_bytes();
  if (len > journal_buf_size || !icb_incore) return fail_errno(W_EIO);
  if (meta_io(meta_fd(), desc_offset(), journal_buf, static_cast<int>(len), PIO_READ) !=
      static_cast<int>(len))
    return fail_errno(W_EIO);
  g_desc_read = true;
  journal_desc_decode(journal_buf, icJournal_desc);
  if (icJournal_desc->journal_blksize == 0)
    icJournal_desc->journal_blksize = static_cast<uint32_t>(FsBlockSize);
  // No field of a damaged block is put to use: the block size in force stays
  // the one of the last sound descriptor.
  if (meta_cksum(journal_buf, JOURNAL_DESC_SIZE) != 0 ||
      !journal_marker_ok(icJournal_desc->journal_marker))
    return fail_errno(W_EINVAL);
  uint32_t bs = icJournal_desc->journal_blksize;
  // Every block computation depends on a power-of-two block size no larger
  // than a log buffer; a descriptor that says otherwise is not usable.
  if (!blksize_usable(bs)) return fail_errno(W_EINVAL);
  JournalBlkSize = bs;
  JournalBlkShift = static_cast<uint32_t>(log2_u64(bs));
  return 0;
}

bool journal_desc_was_read() { return g_desc_read; }

int journal_put(uint64_t marker) {
  journal_init();
  uint32_t len = desc_block_bytes();
  if (len > journal_buf_size || !icb_incore) return fail_errno(W_EIO);
  std::memset(journal_buf, 0, journal_buf_size);
  journal_desc_encode(icJournal_desc, marker, journal_buf);
  if (meta_io(meta_fd(), desc_offset(), journal_buf, static_cast<int>(len), PIO_WRITE) !=
      static_cast<int>(len))
    return fail_errno(W_EIO);
  return 0;
}

int journal_desc_clear() {
  journal_init();
  uint32_t len = desc_block_bytes();
  if (len > journal_buf_size || !icb_incore) return fail_errno(W_EIO);
  std::memset(journal_buf, 0, journal_buf_size);
  if (meta_io(meta_fd(), desc_offset(), journal_buf, static_cast<int>(len), PIO_WRITE) !=
      static_cast<int>(len))
    return fail_errno(W_EIO);
  return 0;
}

static int refuse(char* text, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
static int refuse(char* text, size_t size, const char* format, ...) {
  if (text && size > 0) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, size, format, ap);
    va_end(ap);
  }
  return -1;
}

int journal_desc_check(char* text, size_t size) {
  const journal_desc_t* d = icJournal_desc;
  if (!d || !journal_buf || !g_desc_read || !icb_incore)
    return refuse(text, size, "Journal Descriptor not read");
  if (meta_cksum(journal_buf, JOURNAL_DESC_SIZE) != 0)
    return refuse(text, size, "Journal Descriptor checksum corrupt");
  if (!journal_marker_ok(d->journal_marker))
    return refuse(text, size, "Journal Descriptor marker corrupt");
  if (static_cast<int64_t>(d->journal_root) != journal_sg_index)
    return refuse(text, size, "Journal Descriptor root corrupt");
  if (uint64_t{d->journal_size} != d->journal_end - d->journal_base + 1)
    return refuse(text, size, "Journal Descriptor size corrupt");
  // The writer counts the area's bytes in 32 bits, positions in it signed:
  // an empty area, or one of 2 GiB or more (four times what a configuration
  // may ask), would wrap there.
  const uint32_t shift = JournalBlkShift;
  if (d->journal_size == 0 || (uint64_t{d->journal_size} << shift) > INT32_MAX)
    return refuse(text, size, "Journal Descriptor size corrupt");
  if (!blksize_usable(d->journal_blksize) || !blksize_usable(JournalBlkSize))
    return refuse(text, size, "Journal Descriptor block size corrupt");
  // The area, in bytes of its stripe group, against the group's size and,
  // on the metadata group, against the fixed areas at its start.
  const uint32_t root = d->journal_root;
  if (!PartTable || root >= static_cast<uint32_t>(NumParts) || FsBlockShift <= 0 ||
      FsBlockShift >= 63)
    return refuse(text, size, "Journal stripe group %u is not configured", root);
  const uint64_t limit = uint64_t{INT64_MAX} >> shift;  // device offsets are 63-bit
  const uint64_t total = PartTable[root].total_blocks;
  const uint64_t group_bytes =
      total > (uint64_t{INT64_MAX} >> FsBlockShift) ? uint64_t{INT64_MAX} : total << FsBlockShift;
  if (d->journal_base > limit - d->journal_size ||
      ((d->journal_base + d->journal_size) << shift) > group_bytes)
    return refuse(text, size, "Journal Descriptor area outside stripe group %u", root);
  if (static_cast<int64_t>(root) == meta_sg_index &&
      (d->journal_base << shift) < icb_layout(static_cast<uint32_t>(FsBlockSize)).data)
    return refuse(text, size, "Journal Descriptor area over the metadata areas");
  return 0;
}

int journal_get_checked(char* text, size_t size) {
  const int got = journal_get();
  if (got != 0 && !g_desc_read)
    return refuse(text, size, "Journal Descriptor read failed/%s", winsim::crt_strerror(errno));
  if (journal_desc_check(text, size) != 0) return -1;
  // Sound as far as the check sees, yet refused by journal_get: only its
  // block size is left.
  if (got != 0) return refuse(text, size, "Journal Descriptor block size corrupt");
  return 0;
}

int journal_check(char* text) {
  char line[200];
  if (journal_get_checked(line, sizeof line) != 0) {
    snprintf(text, 256, "%s\n", line);
    return -1;
  }
  return 0;
}

int Journal_set_block_size(int no_zero) {
  char why[200];
  if (journal_get_checked(why, sizeof why) != 0) return -1;
  uint32_t old = icJournal_desc->journal_blksize;
  int sector = -1;
  const int journal_fd = pio_table_fd(journal_sg_index);
  if (journal_fd >= 0 && journal_sector_size_fn) sector = journal_sector_size_fn(journal_fd);
  if (sector < 1) return -1;
  uint32_t sec = static_cast<uint32_t>(sector);
  if (RestoreJournal) return sec > old ? -1 : 0;
  // A journal is based only on a block size that journal_get takes (a power
  // of two no larger than a log buffer): on any other sector the area is
  // neither cleared nor its descriptor rewritten into one no start can read.
  if (sec > old && ((sec & (sec - 1)) != 0 || sec > journal_max_buf())) return -1;
  if (sec <= old) {
    icJournal_desc->journal_blksize = sec;
    return 0;
  }
  // The re-based area lies inside the bytes the old one held: its base is
  // rounded up and its end down to whole new blocks, so that no writer of
  // the journal reaches a byte before or after the old area (which belongs
  // to something else). The descriptor's check bounds these shifts.
  const int s1 = log2_u64(old);
  const int s2 = log2_u64(sec);
  journal_desc_t* d = icJournal_desc;
  const uint64_t first = d->journal_base << s1, past = (d->journal_end + 1) << s1;
  const uint64_t base = (first + sec - 1) >> s2, end_past = past >> s2;
  if (end_past <= base) return -1;  // not one whole block of the new size
  // The old area is cleared as the descriptor read names it, before the
  // in-core copy takes the new block size.
  if (!no_zero && Journal_zero() != 0) return -1;
  icJournal_desc->journal_blksize = sec;
  d->journal_base = base;
  d->journal_size = static_cast<uint32_t>(end_past - base);
  d->journal_end = end_past - 1;
  // Smaller than before (the block grows): computed whole, it fits.
  d->journal_slop = static_cast<uint32_t>((uint64_t{d->journal_slop} << s1) >> s2);
  if (journal_put(JOURNAL_MARKER_21_VALUE) != 0) return -1;
  if (journal_get() != 0) return -1;
  return 1;
}

#ifdef XRFS_TESTING
void journal_format_reset_for_test() {
  if (journal_buf) XR_FREE(journal_buf);
  if (icJournal_desc) XR_FREE(icJournal_desc);
  journal_buf = nullptr;
  icJournal_desc = nullptr;
  journal_buf_size = 0;
  g_desc_read = false;
  JournalBlkSize = 512;
  JournalBlkShift = 9;
  journal_sector_size_fn = &PioSectorSize;
}
#endif
