// Journal recovery: the window on the journal device, reading and checking
// log buffers, the scan for the newest buffer, and Journal_recover.
#include "metadata/journal/jrn_recover.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal_dump.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover_int.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "winsim/errors.h"
#include "winsim/status.h"

uint8_t* icjrn = nullptr;
int turbio_size = 0;
uint64_t new_jrnloc = 0;

// ---- Messages ----

static char jr_last[512];

void jr_trace_line(const char* format, ...) {
  msg_hook_fn hook = lib_hooks.msg_hook;
  if (!(Debug & JRN_DEBUG) || !hook) return;
  char line[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  hook(MSG_DEBUG, line);
}

void jr_msg(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(jr_last, sizeof jr_last, format, ap);
  va_end(ap);
  msg_hook_fn hook = lib_hooks.msg_hook;
  if (hook) hook(level, jr_last);
}

const char* jr_last_msg() { return jr_last; }
void jr_msg_clear() { jr_last[0] = '\0'; }

int jr_journal_fd() { return journal_pio_fd(); }

int jr_desc_usable(char* text) {
  // The read and the one descriptor check of every journal tool
  // (journal_desc_check): recovery and the printers read and write through
  // no descriptor that another tool would refuse.
  if (journal_get_checked(text, JRN_ERRTEXT_SIZE) != 0) return -1;
  if (jr_journal_fd() < 0) {
    snprintf(text, JRN_ERRTEXT_SIZE, "Journal stripe group %u is not open",
             icJournal_desc->journal_root);
    return -1;
  }
  return 0;
}

// ---- Window ----

static uint64_t area_start() { return icJournal_desc->journal_base << JournalBlkShift; }
static uint64_t area_end() { return (icJournal_desc->journal_end + 1) << JournalBlkShift; }

static int read_dev(int fd, uint64_t byte, void* dst, int len) {
  return meta_io(fd, byte, dst, len, PIO_READ);
}

int jrnrec_window_setup(const char* who) {
  uint64_t alloc = uint64_t{journal_max_buf()} + JRN_TURBIO_STEP;
  icjrn = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, alloc));
  if (!icjrn) {
    jr_msg(MSG_ERROR, "%s: Cannot malloc icjrn space! - %s\n", who, winsim::crt_strerror(W_ENOMEM));
    return -1;
  }
  uint64_t jbytes = uint64_t{icJournal_desc->journal_size} << JournalBlkShift;
  turbio_size = static_cast<int>(jbytes < alloc ? jbytes : alloc);
  new_jrnloc = area_start();
  int got = read_dev(jr_journal_fd(), new_jrnloc, icjrn, turbio_size);
  if (got != turbio_size) {
    jr_msg(MSG_ERROR, "%s: Cannot read into icjrn space! - %s (%d)\n", who,
           winsim::crt_strerror(W_EIO), got);
    jrnrec_window_free();
    return -1;
  }
  return 0;
}

void jrnrec_window_free() {
  if (icjrn) XR_FREE(icjrn);
  icjrn = nullptr;
  turbio_size = 0;
  new_jrnloc = 0;
}

static int sg_fd(int sg) { return pio_table_fd(sg); }

// Makes [byte, byte + len) of the journal device readable in the window,
// moving the window when needed: *at is the bytes' place in it, or null when
// the window cannot hold them (no window, or a range the moved window would
// not cover) and the caller reads the device itself. len, or -1 when the
// window's read fell short.
static int turbio_locate(int fd, uint64_t byte, int len, const uint8_t** at) {
  *at = nullptr;
  if (len < 0) return -1;
  if ((*at = jr_image_at(byte, uint64_t(len))) != nullptr) return len;
  if (!icjrn) return len;
  uint64_t end = byte + uint64_t(len);
  if (byte >= new_jrnloc && end <= new_jrnloc + uint64_t(turbio_size)) {
    *at = icjrn + (byte - new_jrnloc);
    return len;
  }
  // Move the window: a 4 MiB boundary below the request, kept inside the
  // journal area so that it never reads past the area's end.
  uint64_t st = byte > JRN_TURBIO_STEP ? (byte - 1) & ~uint64_t(JRN_TURBIO_STEP - 1) : 0;
  uint64_t lo = area_start(), hi = area_end();
  if (st < lo) st = lo;
  if (st + uint64_t(turbio_size) > hi) st = hi - uint64_t(turbio_size);
  if (byte < st || end > st + uint64_t(turbio_size)) return len;
  int got = read_dev(fd, st, icjrn, turbio_size);
  if (got != turbio_size) {
    jr_msg(MSG_ERROR, "jrnrec_turbio: Cannot read into icjrn space! - %s (%d)\n",
           winsim::crt_strerror(W_EIO), got);
    new_jrnloc = UINT64_MAX - uint64_t(turbio_size);  // nothing cached now
    return -1;
  }
  new_jrnloc = st;
  *at = icjrn + (byte - st);
  return len;
}

int jrnrec_turbio(int sg, uint64_t byte, void* dst, int len) {
  int fd = sg_fd(sg);
  const uint8_t* at = nullptr;
  if (turbio_locate(fd, byte, len, &at) != len) return -1;
  if (!at) return read_dev(fd, byte, dst, len) == len ? len : -1;
  std::memcpy(dst, at, size_t(len));
  return len;
}

// ---- Reading and checking buffers ----

// Reads the largest buffer size at block into buffer, or, when view is
// given and the whole buffer lies in the window without wrapping, leaves it
// there and points *view at it (else *view is buffer). 0, or -1 with errno 5.
static int log_read(uint64_t block, uint8_t* buffer, const uint8_t** view) {
  jr_trace("jrnrec_log_read: START jblk(0x%" PRIx64 ") bufp-0x%lx\n", block,
           reinterpret_cast<unsigned long>(buffer));
  const journal_desc_t* d = icJournal_desc;
  int sg = static_cast<int>(d->journal_root);
  uint64_t want = journal_max_buf();
  int rc = 0;
  if (view) *view = buffer;
  if (block < d->journal_base || block > d->journal_end) {
    rc = -1;
  } else {
    uint64_t byte = block << JournalBlkShift;
    uint64_t done = 0;
    const uint8_t* at = nullptr;
    if (view && want <= area_end() - byte &&
        turbio_locate(sg_fd(sg), byte, static_cast<int>(want), &at) == static_cast<int>(want) && at) {
      *view = at;
      done = want;
    }
    // Up to the end of the area, then from its start (more than once only
    // when the whole area is smaller than a buffer).
    while (done < want) {
      uint64_t piece = want - done;
      if (piece > area_end() - byte) piece = area_end() - byte;
      if (jrnrec_turbio(sg, byte, buffer + done, static_cast<int>(piece)) != static_cast<int>(piece)) {
        rc = -1;
        break;
      }
      done += piece;
      byte = area_start();
    }
  }
  if (rc != 0) errno = W_EIO;
  jr_trace("jrnrec_log_read: END bufp(0x%lx) status - %s\n", reinterpret_cast<unsigned long>(buffer),
           rc == 0 ? "OK" : "EIO");
  return rc;
}

int jrnrec_log_read(uint64_t block, uint8_t* buffer) { return log_read(block, buffer, nullptr); }

static int check_fail(int e, char* errtext, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
static int check_fail(int e, char* errtext, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(errtext, JRN_ERRTEXT_SIZE, format, ap);
  va_end(ap);
  errno = e;
  SetLastError(static_cast<DWORD>(errno_to_win32(e)));
  return -1;
}

static uint64_t wrap_block(uint64_t b) {
  const journal_desc_t* d = icJournal_desc;
  return ((b - d->journal_base) % d->journal_size) + d->journal_base;
}

// jrnrec_log_check; with view, the buffer may be checked where it lies in
// the window (*view says where it is, valid until the window moves).
static int log_check(uint64_t block, uint64_t stop, uint8_t* buffer, const uint8_t** view,
                     uint64_t* next, int* len, char* errtext) {
  *next = wrap_block(block + 1);
  *len = static_cast<int>(JournalBlkSize);
  const uint8_t* at = buffer;
  if (log_read(block, buffer, view ? &at : nullptr) != 0) {
    *len = 0;
    return check_fail(W_EIO, errtext, "Log I/O Read Error");
  }
  if (view) *view = at;
  journal_check_info_t info;
  // A buffer the scan checked where it lies in the log image has its sum kept.
  uint32_t sum = 0;
  journal_check_t r = view && jr_image_sum(at, &sum)
                          ? journal_buf_check_summed(at, journal_max_buf(), &info, sum)
                          : journal_buf_check(at, journal_max_buf(), &info);
  int at_head = block == stop ? W_ENOENT : W_EINVAL;
  switch (r) {
    case JBC_OK: break;
    case JBC_NO_SIGNATURE:
      return check_fail(W_ENOENT, errtext, "Record has no record header log signature");
    case JBC_NO_HEADER: return check_fail(W_EINVAL, errtext, "Record has no record header marker");
    case JBC_BAD_SIZE:
      return check_fail(W_EINVAL, errtext, "Record has invalid size(%d)",
                        static_cast<int>(info.hdr.jbh_len));
    case JBC_NO_TRAILER_SIG:
      *len = static_cast<int>(info.hdr.jbh_len);
      return check_fail(at_head, errtext, "Record trailer has no log signature");
    case JBC_NO_TRAILER:
      *len = static_cast<int>(info.hdr.jbh_len);
      return check_fail(at_head, errtext, "Record has no record trailer marker");
    case JBC_CKSUM_MISMATCH:
      *len = static_cast<int>(info.hdr.jbh_len);
      return check_fail(at_head, errtext, "Record entry checksums do not match");
    case JBC_BAD_CKSUM:
      *len = static_cast<int>(info.hdr.jbh_len);
      return check_fail(W_EINVAL, errtext, "Record has invalid checksum(0x%x/0x%x/0x%x)",
                        info.hdr.jbh_checksum, info.sum, info.total);
  }
  *len = static_cast<int>(info.hdr.jbh_len);
  uint64_t occupied = (uint64_t{info.hdr.jbh_len} + JournalBlkSize - 1) >> JournalBlkShift;
  *next = wrap_block(block + occupied);
  return 0;
}

int jrnrec_log_check(uint64_t block, uint64_t stop, uint8_t* buffer, uint64_t* next, int* len,
                     char* errtext) {
  return log_check(block, stop, buffer, nullptr, next, len, errtext);
}

// While the log image arrives, the scan sums the buffer that begins at
// block b (when it lies before the end of the area), so that the walk's
// check of it is left with the cheap tests: the summing then overlaps the
// reading instead of following it.
static void sum_ahead(uint64_t b) {
  const uint64_t byte = b << JournalBlkShift;
  const uint32_t maxbuf = journal_max_buf();
  if (maxbuf > area_end() - byte) return;
  const uint8_t* at = jr_image_wait(byte, maxbuf);
  journal_check_info_t info;
  if (at && journal_buf_check_frame(at, maxbuf, &info) == JBC_OK)
    jr_image_note(at, info.hdr.jbh_len, meta_cksum(at, info.hdr.jbh_len));
}

// jrnrec_scan_newest; with image_short, the scan reads the log image while
// it arrives, and a read-ahead that falls short ends the scan with
// *image_short set and nothing reported.
static int scan_newest(uint64_t* tail, uint64_t* newest, uint8_t* buffer, char* errtext,
                       bool* image_short) {
  const journal_desc_t* d = icJournal_desc;
  *tail = 0;
  *newest = 0;
  bool found = false;
  const int fd = sg_fd(static_cast<int>(d->journal_root));
  for (uint64_t b = d->journal_base; b <= d->journal_end; ++b) {
    // The header is decoded where it lies in the image or the window when
    // it can be.
    const int bs = static_cast<int>(JournalBlkSize);
    const uint8_t* at = nullptr;
    if (image_short) {
      at = jr_image_wait(b << JournalBlkShift, uint64_t(bs));
      if (!at) {
        *image_short = true;
        return -1;
      }
    } else if (turbio_locate(fd, b << JournalBlkShift, bs, &at) != bs ||
               (!at && read_dev(fd, b << JournalBlkShift, buffer, bs) != bs)) {
      return check_fail(W_EIO, errtext, "Log block 0x%" PRIx64 " read IO error!", b);
    }
    journal_buf_header_t h;
    journal_buf_header_decode(at ? at : buffer, JournalBlkSize, 0, &h);
    if (h.jbh_std_hdr.signature != JOURNAL_LOG_SIGNATURE ||
        h.jbh_std_hdr.type != JOURNAL_TYPE_REC_HEADER)
      continue;
    // A buffer header names its own block; one that names another block (a
    // copy, or payload bytes that happen to look like a header) is not a
    // candidate, nor is one whose tail lies outside the area.
    if (TRANS_LSN_BLOCK(h.jbh_lsn) != b - d->journal_base ||
        TRANS_LSN_BLOCK(h.jbh_tail_lsn) >= d->journal_size)
      continue;
    if (image_short) sum_ahead(b);
    if (!found || h.jbh_lsn >= *newest) {
      *newest = h.jbh_lsn;
      *tail = h.jbh_tail_lsn;
      found = true;
    }
  }
  return 0;
}

int jrnrec_scan_newest(uint64_t* tail, uint64_t* newest, uint8_t* buffer, char* errtext) {
  return scan_newest(tail, newest, buffer, errtext, nullptr);
}

// ---- Payloads left in the log ----

static const uint8_t* walk_buf = nullptr;
static uint32_t walk_len = 0;
static uint64_t walk_byte = 0;

void jr_walk_buffer(const uint8_t* buf, uint32_t len, uint64_t byte) {
  walk_buf = buf;
  walk_len = buf ? len : 0;
  walk_byte = byte;
}

// The device byte `off` bytes after device byte `byte` of the area, wrapping
// at its end as a buffer read does.
static uint64_t area_advance(uint64_t byte, uint64_t off) {
  const uint64_t lo = area_start(), size = area_end() - lo;
  return lo + (byte - lo + off) % size;
}

bool jr_walk_byte(const uint8_t* rec, uint32_t len, uint64_t* byte) {
  if (!walk_buf || !icJournal_desc || rec < walk_buf || len > walk_len ||
      uint64_t(rec - walk_buf) > walk_len - len)
    return false;
  *byte = area_advance(walk_byte, uint64_t(rec - walk_buf));
  return true;
}

int jr_log_copy(uint64_t byte, uint8_t* dst, uint32_t len, bool through_window) {
  const int sg = static_cast<int>(icJournal_desc->journal_root);
  uint32_t done = 0;
  while (done < len) {
    uint64_t piece = len - done;
    if (piece > area_end() - byte) piece = area_end() - byte;
    const int n = static_cast<int>(piece);
    if ((through_window ? jrnrec_turbio(sg, byte, dst + done, n) : read_dev(sg_fd(sg), byte, dst + done, n)) != n)
      return W_EIO;
    done += static_cast<uint32_t>(piece);
    byte = area_start();
  }
  return 0;
}

int jr_log_view(uint64_t byte, uint64_t len, const uint8_t** at) {
  if ((*at = jr_image_at(byte, len)) != nullptr) return 0;
  if (!icjrn || len > uint64_t(turbio_size) || byte < area_start() || byte > area_end() ||
      len > area_end() - byte)
    return 0;
  const int fd = sg_fd(static_cast<int>(icJournal_desc->journal_root));
  return turbio_locate(fd, byte, static_cast<int>(len), at) == static_cast<int>(len) ? 0 : W_EIO;
}

int jr_before_write(int fd, uint64_t byte, uint64_t len) {
  // Payloads are read from the log image, which the device's writes leave as it is.
  if (jr_image_complete()) return 0;
  if (!icJournal_desc || fd != sg_fd(static_cast<int>(icJournal_desc->journal_root))) return 0;
  if (byte >= area_end() || byte + len <= area_start()) return 0;
  return jrnrec_payloads_pin();
}

// ---- Recovery ----

static void free_all_trans() {
  while (jr_trans_head) jrnrec_trans_free(jr_trans_head);
}

int Journal_recover(int f_buffs, uint64_t* next_lsn) {
  uint64_t local_lsn = 0;
  if (!next_lsn) next_lsn = &local_lsn;
  *next_lsn = 0;
  jr_msg_clear();
  jrnrec_abm_places_clear();
  uint64_t walked = 0;
  int error = 0;
  int first = 1;
  uint8_t* recbuf = nullptr;
  char errtext[JRN_ERRTEXT_SIZE] = "";
  uint32_t maxbuf = journal_max_buf();
  bool image = false;

  // Nothing is read from or written to the journal or the metadata through
  // a descriptor the check refuses.
  if (jr_desc_usable(errtext) != 0) {
    jr_msg(MSG_ERROR, "Journal_recover: %s\n", errtext);
    goto fail;
  }
  // The log is read into the image from here on, while the rest is set
  // up; the image is only a faster way to the log's bytes, and nothing of it
  // shows unless it is used.
  image = jr_image_start(jr_journal_fd(), area_start(),
                         uint64_t{icJournal_desc->journal_size} << JournalBlkShift);
  recbuf = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, maxbuf));
  if (!recbuf) {
    error = W_ENOMEM;
    xr_syslog(
        SYSLOG_ERROR,
        "Journal_recover: Cannot allocate memory for in-core journal buffer (size=%d bytes)- %s\n",
        static_cast<int>(maxbuf), winsim::crt_strerror(error));
    goto done_walk;
  }
  error = ssbc_init(f_buffs > 0 ? f_buffs : 1);
  if (error) goto done_walk;
  {
    // The scan reads the image while it arrives, or else the window; a
    // read-ahead that falls short gives way to the window, whose reads
    // report what the device does.
    const journal_desc_t* d = icJournal_desc;
    if (!image && jrnrec_window_setup("Journal_recover") != 0) goto fail;
    uint64_t tail = 0, newest = 0;
    bool image_short = false;
    int scanned = scan_newest(&tail, &newest, recbuf, errtext, image ? &image_short : nullptr);
    if (image_short) {
      jr_image_free();
      if (jrnrec_window_setup("Journal_recover") != 0) goto fail;
      scanned = scan_newest(&tail, &newest, recbuf, errtext, nullptr);
    }
    if (scanned != 0) {
      jr_msg(MSG_FATAL, "Journal_recover: Detection of oldest log record FAILED - [%s]\n", errtext);
      error = W_EINVAL;
      goto done_walk;
    }
    jr_trace("Journal_recover: jnewest=0x%" PRIx64 "\n", newest);
    const uint64_t size = d->journal_size;
    uint64_t cur = d->journal_base + TRANS_LSN_BLOCK(tail);
    const uint64_t stop = d->journal_base + TRANS_LSN_BLOCK(newest);
    uint64_t curlsn = newest;
    bool done = false;
    while (walked < size && !done && error == 0) {
      uint32_t extra = 0;
      uint64_t nxt = 0;
      int len = 0;
      uint64_t occupied = 1;
      const uint8_t* buf = recbuf;
      bool checked = log_check(cur, stop, recbuf, &buf, &nxt, &len, errtext) == 0;
      if (!checked && cur == stop) {
        // The newest buffer, cut short by the crash: its header stays in the
        // area, so the log goes on after it in its own cycle. Continuing in
        // the cycle of the buffer before it would leave that header newer
        // than everything written from here on, and a later recovery would
        // start from it.
        curlsn = newest;
      }
      if (!checked) {
        if (errno != W_ENOENT)
          jr_msg(MSG_ERROR,
                 "Journal_recover: Recovery of journal block [0x%" PRIx64 "] FAILED - [%s] - skipping block!\n",
                 cur, errtext);
      } else {
        occupied = (uint64_t(len) + JournalBlkSize - 1) >> JournalBlkShift;
        // The record headers of this buffer and the next from the image,
        // ahead of their use (each is otherwise a wait for memory).
        if (first) jr_image_prefetch(buf);
        if (const uint8_t* ahead = jr_image_at(nxt << JournalBlkShift, maxbuf))
          jr_image_prefetch(ahead);
        journal_walker_t w;
        journal_walk_start(&w, buf, static_cast<uint32_t>(len));
        jr_walk_buffer(buf, static_cast<uint32_t>(len), cur << JournalBlkShift);
        bool stop_walk = false;
        while (!stop_walk && error == 0) {
          uint32_t off = 0;
          journal_std_hdr_t hdr;
          journal_walk_t r = journal_walk_next(&w, &off, &hdr);
          if (r == JW_END) break;
          if (r == JW_BAD_SIGNATURE) {
            jr_msg(MSG_ERROR, "Journal_recover: Log record at 0x%" PRIx64 " has a bad signature (0x%x).\n",
                   cur, hdr.signature);
            break;
          }
          if (r == JW_BAD_OFFSET) {
            jr_msg(MSG_ERROR, "Journal_recover: Log record at 0x%" PRIx64 " has a corrupted offset (0x%x).\n",
                   cur, hdr.next);
            break;
          }
          switch (hdr.type) {
            case JOURNAL_TYPE_REC_HEADER: {
              journal_buf_header_t h;
              journal_buf_header_decode(buf, uint32_t(len), off, &h);
              if (h.jbh_lsn < tail) {
                jr_msg(MSG_ERROR,
                       "Journal_recover: Transaction (0x%" PRIx64 ") is older than the tail LSN. Ignoring.\n",
                       h.jbh_lsn);
                stop_walk = true;
              } else {
                curlsn = h.jbh_lsn;
              }
              break;
            }
            case JOURNAL_TYPE_REC_TRAILER:
              extra = journal_trailer_extra(hdr.next, uint32_t(len), maxbuf);
              break;
            case 0: break;
            case JOURNAL_TYPE_TRANS: error = jrnrec_trans(buf + off, curlsn, first); break;
            case JOURNAL_TYPE_OP: error = jrnrec_add_op(buf + off, first); break;
            default:
              jr_msg(MSG_ERROR,
                     "Journal_recover: Invalid or corrupted journal log operation type(%d). Discarding!\n",
                     hdr.type);
              break;
          }
        }
        jr_walk_buffer(nullptr, 0, 0);
        if (error) break;
      }
      // Every step passes at least one block, so the walk ends within the area.
      // A rejected buffer is stepped over one block at a time, so it counts
      // one block, not the length its damaged header claims: counting that
      // length would end the walk short of the newest buffer and lose the
      // committed transactions behind the damage.
      uint64_t passed =
          checked ? (uint64_t(len) + extra + JournalBlkSize - 1) >> JournalBlkShift : 1;
      walked += passed ? passed : 1;
      if (cur == stop) done = true;
      uint64_t extra_blocks = extra >> JournalBlkShift;
      uint64_t n = nxt + extra_blocks;
      uint64_t newcur = ((n - d->journal_base) % size) + d->journal_base;
      uint32_t wrapped = (cur - d->journal_base) + occupied + extra_blocks >= size ? 1 : 0;
      *next_lsn = TRANS_LSN_MAKE(TRANS_LSN_SEQ(curlsn) + wrapped, newcur - d->journal_base);
      cur = newcur;
      first = 0;
    }
  }
  // Replay the transactions seen whole, in the order they started.
  if (error == 0) {
    jr_prefetch_blocks();
    jr_mark_overwritten();
    while (jr_trans_head) {
      jrnrec_trans_t* t = jr_trans_head;
      if (t->jrt_next) jr_payloads_prefetch(t->jrt_next);
      if (error == 0 && t->jrt_committed) error = jrnrec_trans_exec(t);
      jrnrec_trans_free(t);
    }
    if (error == 0) error = ssbc_fini();
    jr_prefetch_free();
    // What the restore journal replayed must survive the truncate below.
    if (error == 0 && RestoreJournal && jrnrec_replay_sync_hook) jrnrec_replay_sync_hook();
  }
  free_all_trans();

done_walk:
  if (recbuf) XR_FREE(recbuf);
  recbuf = nullptr;
  if (error) {
    jr_msg(MSG_CRITICAL,
           "Journal_recover: There were errors in the journal recovery - %s.\n"
           "Journal will  NOT BE CLEARED for DEBUGGING!!!\n"
           "File system must go through integrity checks!\n",
           winsim::crt_strerror(error));
    goto fail;
  }
  XR_ASSERT(RDWRLK_MYWLOCK(&sb_lock));
  if (sb_get() != 0) {
    jr_msg(MSG_ERROR, "Journal_recover: cannot sb_get Super Block!\n");
    if (rdwrlk_wunlock(&sb_lock) != 0) {
      XR_PANIC("rdwrlk_wunlock");
      abort();
    }
    goto fail;
  }
  icSB->sb_FsStatus |= SB_STATUS_CLEAN;
  if (sb_put(nullptr) != 0) {
    jr_msg(MSG_ERROR, "Journal_recover: cannot sb_put Super Block!\n");
    goto fail;
  }
  jrnrec_window_free();
  jr_image_free();
  {
    int r = Journal_set_block_size(0);
    if (r < 0) {
      jr_msg(MSG_ERROR, "Journal_recover: Journal_set_block_size failed\n");
      goto fail;
    }
    if (r == 1) *next_lsn = 0;
  }
  if (*next_lsn != 0 && Journal_truncate(next_lsn) != 0) {
    jr_msg(MSG_ERROR, "Journal_recover: Journal_truncate failed\n");
    goto fail;
  }
  jr_trace("Journal_recover: next_lsn=0x%" PRIx64 "\n", *next_lsn);
  // Only now are the restore-journal items replayed above nowhere else.
  if (jrnrec_replay_done_hook) jrnrec_replay_done_hook(*next_lsn);
  return 0;

fail:
  jrnrec_window_free();
  jr_image_free();
  jr_prefetch_free();
  if (recbuf) XR_FREE(recbuf);
  free_all_trans();
  ssbc_discard();
  {
    char last[sizeof jr_last];
    snprintf(last, sizeof last, "%s", jr_last_msg());
    size_t n = strlen(last);
    while (n > 0 && last[n - 1] == '\n') last[--n] = '\0';
    event_report("SL_EVT_JOURNAL_ERR", "Journal error: %s", last);
  }
  return -1;
}

#ifdef XRFS_TESTING
void jrn_recover_reset_for_test() {
  jr_walk_buffer(nullptr, 0, 0);
  jrnrec_window_free();
  jr_image_free();
  jr_prefetch_free();
  free_all_trans();
  ssbc_discard();
  jrnrec_abm_places_clear();
  jr_msg_clear();
  jrnrec_write_dr_hook = nullptr;
  jrnrec_dr_view_free_hook = nullptr;
  jrnrec_replay_sync_hook = nullptr;
  jrnrec_replay_done_hook = nullptr;
}
#endif
