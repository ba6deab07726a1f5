// Journal tools: descriptor and log printers, the raw dump into
// "jrnraw.dat", the truncate record, zeroing and re-formatting the area.
#include "metadata/journal/journal_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/sysutil/durable_write.h"
#include "common/sysutil/sysutil.h"
#include "common/sysutil/tempfiles.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/jrn_recover_int.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

// ---- Descriptor ----

void Journal_print_desc(FILE* out) {
  // A descriptor that was read is shown as stored, damaged or not; one that
  // could not be read is not shown: the in-core copy is then zeroed and the
  // buffer holds what an earlier read left.
  if (journal_get() != 0 && !journal_desc_was_read()) {
    fprintf(stderr, "Journal_print_desc: Journal Descriptor read failed/%s\n",
            winsim::crt_strerror(errno));
    return;
  }
  // The marker is written into bytes big-endian, its on-disk order, so that marker_text shows the
  // eight bytes as they lie in the block.
  const journal_desc_t* d = icJournal_desc;
  char mk[16];
  uint8_t marker[8];
  md::put_be64(marker, 0, d->journal_marker);
  fprintf(out, "\nJournal Descriptor Block\n");
  fprintf(out, "    journal_marker  = 0x%" PRIx64 " %s\n", d->journal_marker,
          marker_text(marker, 8, mk));
  fprintf(out, "    journal_root    = 0x%x\n", d->journal_root);
  fprintf(out, "    journal_size    = 0x%x\n", d->journal_size);
  fprintf(out, "    journal_slop    = 0x%x\n", d->journal_slop);
  fprintf(out, "    journal_base    = 0x%" PRIx64 "\n", d->journal_base);
  fprintf(out, "    journal_end     = 0x%" PRIx64 "\n", d->journal_end);
  fprintf(out, "    journal_blksize = 0x%x\n", d->journal_blksize);
  fprintf(out, "    journal_sum     = 0x%x ", d->journal_sum);
  // journal_desc_encode stores the sum word as the negated checksum of the rest, so a sound block
  // sums to 0; any other value is printed as the residue.
  uint32_t sum = meta_cksum(journal_buf, JOURNAL_DESC_SIZE);
  if (sum == 0)
    fprintf(out, "(okay)\n");
  else
    fprintf(out, "**INCORRECT** (0x%x)\n", sum);
}

// ---- Log ----

static char printable(uint8_t c) { return (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.'; }

// The standard header as "0x<sig><type> [text] (next/0x..)".
static void print_std(FILE* out, const char* indent, const char* name, const uint8_t* rec) {
  // The walker has already checked that a standard header fits at rec, so this decode of the first
  // bytes of rec cannot fail; marker_text shows the four signature and type bytes as text.
  journal_std_hdr_t h;
  journal_std_hdr_decode(rec, JOURNAL_STD_HDR_SIZE, 0, &h);
  char mk[8];
  fprintf(out, "%s%s = 0x%02x%02x %s (next/0x%x)\n", indent, name, h.signature, h.type,
          marker_text(rec, 4, mk), h.next);
}

// Prints only whole 16-byte lines, each prefixed by its byte offset from the start of the journal
// area; a length of 0 prints the heading and nothing else.
static void raw_dump(FILE* out, uint64_t block, const uint8_t* buf, uint32_t length) {
  const journal_desc_t* d = icJournal_desc;
  fprintf(out, "  Log Buffer Raw Data:[0x%" PRIx64 "]\n", block);
  // With 512-byte blocks, block journal_base + 2 gives 2 << 9 = 0x400, so the first line is
  // labelled 000400.
  uint64_t base_off = (block - d->journal_base) << JournalBlkShift;
  for (uint32_t line = 0; (line + 1) * 16 <= length; ++line) {
    const uint8_t* p = buf + line * 16;
    char text[17];
    for (int i = 0; i < 16; ++i) text[i] = printable(p[i]);
    text[16] = '\0';
    fprintf(out,
            "\n  %6.6" PRIx64 "  %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x %2.2x  %2.2x %2.2x %2.2x "
            "%2.2x %2.2x %2.2x %2.2x %2.2x |%s",
            base_off + line * 16, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10],
            p[11], p[12], p[13], p[14], p[15], text);
  }
  fprintf(out, "\n\n");
}

// Bytes are printed in pairs, with a space after each odd index; the text column closes each
// 16-byte line, or the last, shorter one, so n never passes 16 and text[16] holds the terminator.
static void payload_dump(FILE* out, const uint8_t* p, uint32_t len) {
  fprintf(out, "\n        Data Payload:\n");
  char text[17];
  uint32_t n = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (i % 16 == 0) {
      fprintf(out, "        %04x:  ", i);
      n = 0;
    }
    fprintf(out, "%02x", p[i]);
    if (i & 1) fputc(' ', out);
    text[n++] = printable(p[i]);
    if (n == 16 || i + 1 == len) {
      text[n] = '\0';
      fprintf(out, " |%s\n", text);
    }
  }
}

// Builds an inode number: the stripe group from bit 55 up, the physical block shifted by
// InodeFsBlockShift and masked by IEL_IDX_MASK, and the inode's slot in the block from the offset.
// A zero binodeblksize counts as 512 and a non-positive InodesPerFsBlock as 1, which makes the
// slot 0; with an offset of 0x400, 512-byte inodes and 8 per block, the slot is 2. The & 63 keeps
// the shift count in range.
static uint64_t inode_of(const journal_op_header_t& o) {
  uint32_t ibs = binodeblksize ? binodeblksize : 512;
  uint64_t per = InodesPerFsBlock > 0 ? uint64_t(InodesPerFsBlock) : 1;
  return (uint64_t{o.jop_sg} << 55) | ((o.jop_physblk << (InodeFsBlockShift & 63)) & IEL_IDX_MASK) |
         ((o.jop_offset / ibs) & (per - 1));
}

// journal_walk_next has already checked that the fixed part of a record of this type, and an op's
// payload, fit inside jbh_len, so these decodes succeed. A type not named here prints nothing.
static void print_record(FILE* out, uint64_t block, const uint8_t* buf, uint32_t jbh_len,
                         uint32_t off, uint16_t type) {
  const uint8_t* rec = buf + off;
  switch (type) {
    case JOURNAL_TYPE_REC_HEADER: {
      journal_buf_header_t h;
      journal_buf_header_decode(buf, jbh_len, off, &h);
      fprintf(out, "  Log Buffer Header Record:[0x%" PRIx64 "]\n", block);
      print_std(out, "  ", "jbh_std_hdr", rec);
      fprintf(out, "  jbh_lsn      = 0x%" PRIx64 "\n", h.jbh_lsn);
      fprintf(out, "  jbh_tail_lsn = 0x%" PRIx64 "\n", h.jbh_tail_lsn);
      fprintf(out, "  jbh_num_ops  = 0x%x\n", h.jbh_num_ops);
      fprintf(out, "  jbh_len      = 0x%x\n", h.jbh_len);
      fprintf(out, "  jbh_checksum = 0x%x\n", h.jbh_checksum);
      fprintf(out, "  jbh_version  = 0x%x\n", h.jbh_version);
      fprintf(out, "\n");
      break;
    }
    case JOURNAL_TYPE_TRANS: {
      journal_trans_header_t t;
      journal_trans_header_decode(buf, jbh_len, off, &t);
      fprintf(out, "    Log Trans Item[blk/0x%" PRIx64 " offset/0x%x]\n", block, off);
      print_std(out, "    ", "jth_std_hdr", rec);
      fprintf(out, "    jth_tid     = %" PRIu64 "\n", t.jth_tid);
      // Any flag value other than JTH_FLAG_START is shown as Commit.
      fprintf(out, "    jth_flags   = 0x%x (%s)\n", t.jth_flags,
              t.jth_flags == JTH_FLAG_START ? "Start" : "Commit");
      fprintf(out, "    jth_num_ops = 0x%x\n", t.jth_num_ops);
      fprintf(out, "\n");
      break;
    }
    case JOURNAL_TYPE_OP: {
      journal_op_header_t o;
      journal_op_header_decode(buf, jbh_len, off, &o);
      fprintf(out, "      Log Operation[blk/0x%" PRIx64 " offset/0x%x]\n", block, off);
      print_std(out, "      ", "jop_std_hdr", rec);
      fprintf(out, "      jop_tid     = %" PRIu64 "\n", o.jop_tid);
      switch (o.jop_type) {
        case JOURNAL_OP_INODE:
          fprintf(out, "      jop_type    = JOURNAL_OP_INODE (inode = 0x%" PRIx64 ")\n", inode_of(o));
          break;
        case JOURNAL_OP_ABM: fprintf(out, "      jop_type    = JOURNAL_OP_ABM\n"); break;
        case JOURNAL_OP_BUF: fprintf(out, "      jop_type    = JOURNAL_OP_BUF\n"); break;
        case JOURNAL_OP_SB: fprintf(out, "      jop_type    = JOURNAL_OP_SB\n"); break;
        case JOURNAL_OP_DR: fprintf(out, "      jop_type    = JOURNAL_OP_DR\n"); break;
        default: fprintf(out, "      jop_type    = 0x%x\n", o.jop_type); break;
      }
      fprintf(out, "      jop_sg      = 0x%x\n", o.jop_sg);
      fprintf(out, "      jop_physblk = 0x%" PRIx64 "\n", o.jop_physblk);
      fprintf(out, "      jop_offset  = 0x%x\n", o.jop_offset);
      fprintf(out, "      jop_len     = 0x%x\n", o.jop_len);
      if (o.jop_len) {
        // Never past the buffer: at most what follows the header inside jbh_len.
        uint32_t room = jbh_len - off - JOURNAL_OP_HEADER_SIZE;
        payload_dump(out, rec + JOURNAL_OP_HEADER_SIZE, o.jop_len < room ? o.jop_len : room);
      }
      fprintf(out, "\n");
      break;
    }
    case JOURNAL_TYPE_REC_TRAILER: {
      journal_buf_trailer_t t;
      journal_buf_trailer_decode(buf, jbh_len, off, &t);
      fprintf(out, "  Log Buffer Trailer Record:[0x%" PRIx64 " offset/0x%x]\n", block, off);
      print_std(out, "  ", "jbt_std_hdr", rec);
      fprintf(out, "  jbt_lsn      = 0x%" PRIx64 "\n", t.jbt_lsn);
      fprintf(out, "  jbt_tail_lsn = 0x%" PRIx64 "\n", t.jbt_tail_lsn);
      fprintf(out, "  jbt_checksum = 0x%x\n", t.jbt_checksum);
      fprintf(out, "  jbt_pad      = 0x%x\n", t.jbt_pad);
      fprintf(out, "\n");
      break;
    }
    default: break;
  }
}

static const char kDashes[] =
    "------------------------------------------------------------------------\n";

// Checks the descriptor, allocates a buffer of one full log buffer, sets up recovery's read window
// and scans for the tail and newest LSN, which are only printed. It then walks the area in
// physical order from journal_base, printing each buffer's records and dumping the raw bytes of
// any buffer that is rejected or whose walk breaks.
void Journal_print_log(FILE* out, int count) {
  char errtext[JRN_ERRTEXT_SIZE];
  if (jr_desc_usable(errtext) != 0) {
    fprintf(stderr, "Journal_print_log: %s\n", errtext);
    return;
  }
  uint32_t maxbuf = journal_max_buf();
  auto* recbuf = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, maxbuf));
  if (!recbuf) {
    fprintf(stderr, "Cannot allocate memory for in-core journal buffer (size=%d bytes)- %s\n",
            static_cast<int>(maxbuf), winsim::crt_strerror(W_ENOMEM));
    return;
  }
  // From here on every exit frees both the window and recbuf.
  if (jrnrec_window_setup("Journal_print_log") != 0) {
    XR_FREE(recbuf);
    return;
  }
  uint64_t tail = 0, newest = 0;
  // tail and newest only head the listing; the walk below does not start at the tail.
  if (jrnrec_scan_newest(&tail, &newest, recbuf, errtext) != 0) {
    jr_msg(MSG_FATAL, "Journal_print_log: Detection of oldest log record FAILED - [%s]\n", errtext);
    jrnrec_window_free();
    XR_FREE(recbuf);
    return;
  }
  const journal_desc_t* d = icJournal_desc;
  fprintf(out, "Journal Log LSN Scan");
  fprintf(out, "\n    start           = 0x%" PRIx64, tail);
  fprintf(out, "\n    last            = 0x%" PRIx64 "\n", newest);
  fprintf(out, "\nJournal Log SG[%d] Blocks[0x%" PRIx64 "-0x%" PRIx64 "]\n\n",
          static_cast<int>(d->journal_root), d->journal_base, d->journal_end);
  uint64_t block = d->journal_base;
  uint64_t passed = 0;
  int buffers = 0;
  bool printed = false;
  bool last = false;
  while (passed < d->journal_size && !last) {
    uint64_t next = 0;
    int len = 0;
    uint32_t extra = 0;
    bool need_raw = false;
    // Reads and checks the buffer at block into recbuf and yields the next block and the length;
    // on rejection len can still be used below to size the raw dump.
    if (jrnrec_log_check(block, 0, recbuf, &next, &len, errtext) != 0) {
      fprintf(stderr, "Log record at block 0x%" PRIx64 " REJECTED [%s].\n", block, errtext);
      need_raw = true;
    } else {
      journal_walker_t w;
      journal_walk_start(&w, recbuf, static_cast<uint32_t>(len));
      while (true) {
        uint32_t off = 0;
        journal_std_hdr_t hdr;
        journal_walk_t r = journal_walk_next(&w, &off, &hdr);
        if (r == JW_END) break;
        if (r == JW_BAD_SIGNATURE) {
          fprintf(stderr, "Log record at 0x%" PRIx64 " has a bad signature (0x%x).\n", block,
                  hdr.signature);
          need_raw = true;
          break;
        }
        if (r == JW_BAD_OFFSET) {
          fprintf(stderr, "Log record at 0x%" PRIx64 " has an invalid offset (0x%x).\n", block,
                  hdr.next);
          need_raw = true;
          break;
        }
        print_record(out, block, recbuf, static_cast<uint32_t>(len), off, hdr.type);
        printed = true;
        // A trailer whose next points beyond jbh_len marks padding up to that point;
        // journal_trailer_extra turns it into the extra bytes to skip, or 0 when next is 0, points
        // back, or passes maxbuf.
        if (hdr.type == JOURNAL_TYPE_REC_TRAILER)
          extra = journal_trailer_extra(hdr.next, static_cast<uint32_t>(len), maxbuf);
      }
    }
    if (need_raw) {
      // A negative len dumps nothing but the heading, and a len above maxbuf is cut to the
      // buffer's size.
      uint32_t dump_len = len > 0 ? static_cast<uint32_t>(len) : 0;
      if (dump_len > maxbuf) dump_len = maxbuf;
      raw_dump(out, block, recbuf, dump_len);
    }
    // The buffer's bytes rounded up to whole journal blocks: len 0x600 with 512-byte blocks gives
    // 3. A step of 0 counts as 1, so passed always grows and the loop ends within journal_size
    // buffers.
    uint64_t step = (uint64_t(len > 0 ? len : 0) + extra + JournalBlkSize - 1) >> JournalBlkShift;
    passed += step ? step : 1;
    ++buffers;
    if (count != 0 && buffers == count) last = true;
    // The buffer at the area's last block ends the walk even when passed is still below
    // journal_size.
    if (block == d->journal_end) last = true;
    uint64_t n = next + (extra >> JournalBlkShift);
    // Wraps into the area: with base 0x100 and size 0x80, n = 0x185 becomes 0x105.
    block = ((n - d->journal_base) % d->journal_size) + d->journal_base;
    // printed stays true once any record was shown, so separators follow every later buffer too,
    // including those that were only dumped raw.
    if (printed) fputs(kDashes, out);
  }
  if (!printed) fprintf(out, "    ** Empty ** \n\n");
  XR_FREE(recbuf);
  jrnrec_window_free();
}

// ---- Dump ----

// The temporaries of a dump: ".jrnraw." and random characters.
constexpr char kDumpTempPrefix[] = ".jrnraw.";

// Copies journal_size blocks from journal_base, at most JRN_TURBIO_STEP bytes per read, into a
// held temporary, then commits it over "jrnraw.dat". Returns 0 or -1.
int Journal_dump() {
  char errtext[JRN_ERRTEXT_SIZE];
  if (jr_desc_usable(errtext) != 0) {
    jr_msg(MSG_ERROR, "Journal_dump: %s\n", errtext);
    return -1;
  }
  const uint64_t chunk_max = JRN_TURBIO_STEP;
  auto* buf = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, uint64_t{journal_max_buf()} + chunk_max));
  if (!buf) {
    jr_msg(MSG_ERROR, "Journal_dump: Cannot malloc icjrn space! - %s\n",
           winsim::crt_strerror(W_ENOMEM));
    return -1;
  }
  // The durable_* and temp_* helpers report Linux errno values; these are mapped to the winsim
  // codes before being turned into text.
  auto errtext_of = [](int linux_errno) {
    return winsim::crt_strerror(winsim::crt_errno_from_linux(linux_errno));
  };
  // The copy goes into a held temporary beside the target and replaces it
  // only when complete and flushed (durable_commit), so a failed or killed
  // dump never leaves a partial "jrnraw.dat"; temporaries of dumps that were
  // killed are removed first.
  std::string target = winsim::host_path("jrnraw.dat");
  std::string dir = durable_folder_of(target), temp;
  // When host_path gives an empty target no file is created, and the report shows ENOENT.
  int fd = -1, create_errno = ENOENT;
  if (!target.empty()) {
    temp_sweep(dir, [](const char* name) { return temp_is_random_name(name, kDumpTempPrefix); });
    std::string name;
    fd = temp_create_random(dir, kDumpTempPrefix, 0644, &name);
    if (fd >= 0) temp = dir + "/" + name;
    // Taken at once, before later calls can change errno; it is used only when fd is negative.
    create_errno = errno;
  }
  if (fd < 0) {
    jr_msg(MSG_ERROR, "Journal_dump: Cannot create \"jrnraw.dat\"! - %s\n",
           errtext_of(create_errno));
    XR_FREE(buf);
    return -1;
  }
  // Sets the mode exactly, whatever the creation mode was narrowed to; its result is not checked.
  fchmod(fd, 0644);
  printf("\nDumping raw journal data to file \"jrnraw.dat\" .\n");
  fflush(stdout);
  const journal_desc_t* d = icJournal_desc;
  uint64_t byte = d->journal_base << JournalBlkShift;
  uint64_t left = uint64_t{d->journal_size} << JournalBlkShift;
  bool ok = true;
  int jfd = jr_journal_fd();
  while (left > 0) {
    int n = static_cast<int>(left < chunk_max ? left : chunk_max);
    int got = meta_io(jfd, byte, buf, n, PIO_READ);
    // A short read stops the copy; got is shown with the error.
    if (got != n) {
      jr_msg(MSG_ERROR, "Journal_dump: Cannot read into icjrn space! - %s (%d)\n",
             winsim::crt_strerror(W_EIO), got);
      ok = false;
      break;
    }
    if (int e = durable_write_all(fd, buf, size_t(n)); e != 0) {
      jr_msg(MSG_ERROR, "Journal_dump: Cannot write out journal dump! - %s\n", errtext_of(e));
      ok = false;
      break;
    }
    byte += uint64_t(n);
    left -= uint64_t(n);
  }
  DurableResult put;
  if (ok) {
    // put.step and put.done tell which stage failed: the rename, the flush after a completed
    // rename, or the writes before it.
    put = durable_commit(fd, temp, target);
    if (put.error != 0) {
      ok = false;
      if (put.step == DURABLE_RENAME)
        jr_msg(MSG_ERROR, "Journal_dump: Cannot create \"jrnraw.dat\"! - %s\n",
               errtext_of(put.error));
      else if (put.done)
        jr_msg(MSG_ERROR,
               "Journal_dump: \"jrnraw.dat\" was written but not flushed to disk! - %s\n",
               errtext_of(put.error));
      else
        jr_msg(MSG_ERROR, "Journal_dump: Cannot write out journal dump! - %s\n",
               errtext_of(put.error));
    }
  }
  // The descriptor is closed on every path; a close error is reported only when nothing failed
  // earlier, so the first error is the one shown.
  const int closed = durable_close(fd);
  if (ok && closed != 0) {
    jr_msg(MSG_ERROR, "Journal_dump: Cannot write out journal dump! - %s\n", errtext_of(closed));
    ok = false;
  }
  // Once the rename is done the temporary's name no longer exists; otherwise the partial or
  // uncommitted copy is removed.
  if (!put.done) dur_unlink(temp.c_str());
  XR_FREE(buf);
  return ok ? 0 : -1;
}

// ---- Truncate, zero, reformat ----

int Journal_truncate(uint64_t* lsn) {
  const journal_desc_t* d = icJournal_desc;
  uint64_t l = *lsn;
  char why[JRN_ERRTEXT_SIZE];
  // The record goes inside a sound area of the journal's own stripe group,
  // or nowhere.
  if (journal_desc_check(why, sizeof why) != 0) {
    jr_msg(MSG_ERROR, "Journal_truncate: %s\n", why);
    jr_msg(MSG_ERROR, "Journal_truncate: write failure\n");
    return -1;
  }
  // The LSN's block must lie inside the area, or the write would land past journal_end.
  if (TRANS_LSN_BLOCK(l) >= d->journal_size) {
    jr_msg(MSG_ERROR, "Journal_truncate: write failure\n");
    return -1;
  }
  // The record is written as whole journal blocks: with 512-byte blocks any length from 1 to 512
  // gives 512.
  uint32_t size = (JOURNAL_TRUNCATE_LEN + JournalBlkSize - 1) / JournalBlkSize * JournalBlkSize;
  auto* buf = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, size));
  if (!buf) return -1;
  // The bytes after the record, up to the block's end, go to disk as zeros.
  std::memset(buf, 0, size);
  journal_truncate_record(buf, l);
  jr_trace("Journal_truncate: writing truncate record at lsn 0x%" PRIx64 "\n", l);
  uint64_t byte = (d->journal_base + TRANS_LSN_BLOCK(l)) << JournalBlkShift;
  if (meta_io(jr_journal_fd(), byte, buf, static_cast<int>(size), PIO_WRITE) !=
      static_cast<int>(size)) {
    jr_msg(MSG_ERROR, "Journal_truncate: write failure\n");
    XR_FREE(buf);
    return -1;
  }
  XR_FREE(buf);
  // Advances to the block after the record; past the area it wraps to block 0 with the next
  // sequence, so with a size of 0x80, block 0x7F yields block 0 at seq + 1.
  uint32_t blk = TRANS_LSN_BLOCK(l) + 1;
  *lsn = blk >= d->journal_size ? TRANS_LSN_MAKE(TRANS_LSN_SEQ(l) + 1, 0)
                                : TRANS_LSN_MAKE(TRANS_LSN_SEQ(l), blk);
  return 0;
}

// Sets both errno and the Win32 last error from e, then returns -1.
static int zero_fail(int e) {
  errno = e;
  SetLastError(static_cast<DWORD>(errno_to_win32(e)));
  return -1;
}

int Journal_zero() {
  jr_trace("Journal_zero: START\n");
  const journal_desc_t* d = icJournal_desc;
  char why[JRN_ERRTEXT_SIZE];
  // Only a sound descriptor of the journal's own stripe group says which
  // bytes are the journal's to clear.
  if (journal_desc_check(why, sizeof why) != 0) {
    jr_msg(MSG_ERROR, "Journal_zero: %s\n", why);
    return zero_fail(W_EIO);
  }
  uint64_t bytes = uint64_t{d->journal_size} << JournalBlkShift;
  // An area smaller than one I/O step is zeroed in a single write.
  uint64_t chunk = bytes < uint64_t(JRN_TURBIO_STEP) ? bytes : uint64_t(JRN_TURBIO_STEP);
  // Recovery's window icjrn, when allocated, serves as the zero source and its contents are
  // overwritten; otherwise a chunk is allocated here and freed at the end.
  uint8_t* zero = icjrn;
  bool own = false;
  if (!zero) {
    zero = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, chunk));
    if (!zero) {
      jr_msg(MSG_CRITICAL, "Journal_zero: malloc of %d failed!\n", static_cast<int>(chunk));
      return zero_fail(W_ENOMEM);
    }
    own = true;
  }
  std::memset(zero, 0, chunk);
  uint64_t byte = d->journal_base << JournalBlkShift;
  int fd = jr_journal_fd();
  int rc = 0;
  while (bytes > 0) {
    int n = static_cast<int>(bytes < chunk ? bytes : chunk);
    // The first short write stops the loop; chunks already written stay zeroed.
    if (meta_io(fd, byte, zero, n, PIO_WRITE) != n) {
      rc = zero_fail(W_EIO);
      break;
    }
    byte += uint64_t(n);
    bytes -= uint64_t(n);
  }
  if (own) XR_FREE(zero);
  return rc;
}

// Zeroes the area first, so Journal_set_block_size is called with no_zero set and does not zero it
// again. It re-reads and checks the descriptor and returns -1, 0 when the block size stays, or 1
// when the area was re-based and rewritten.
int Journal_reformat() {
  int rc = Journal_zero();
  if (rc != 0) return rc;
  return Journal_set_block_size(1);
}
