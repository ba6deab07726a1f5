// An in-memory file system for the journal tests: a metadata stripe group
// (descriptor 0) with an ICB in core and a superblock on disk, a journal
// stripe group (descriptor 1) holding the journal area, both behind
// meta_io_hook with a log of reads and writes and fault switches (safe for
// recovery's read-ahead thread); a builder of log buffers in the on-disk
// format; and a capture of the message callback.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/icb.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/srvruntime.h"

namespace jrn_test {

struct Write {
  int fd;
  uint64_t offset;
  int length;
};

// Reads of descriptor fd that overlap bytes [from, to) come up short, the
// next `times` of them (-1: all).
struct ReadFault {
  int fd = -1;
  uint64_t from = 0, to = 0;
  int times = 0;
};

struct JDisk {
  std::vector<uint8_t> meta = std::vector<uint8_t>(4u << 20);
  std::vector<uint8_t> jrn;
  std::vector<Write> writes;
  std::vector<Write> reads;  // every read asked for, in order
  int fail_write_fd = -1;   // writes to this descriptor come up short
  int fail_read_fd = -1;    // reads from it come up short
  ReadFault read_fault;
  std::mutex lock;          // recovery's read-ahead reads from a thread of its own
  static JDisk* current;

  std::vector<uint8_t>* dev(int fd) { return fd == 0 ? &meta : fd == 1 ? &jrn : nullptr; }
  static int io(int fd, uint64_t offset, void* buffer, int length, int flags) {
    JDisk* d = current;
    std::lock_guard<std::mutex> g(d->lock);
    std::vector<uint8_t>* v = d->dev(fd);
    if (!v || length < 0 || offset > v->size() || uint64_t(length) > v->size() - offset) return -1;
    bool write = flags == PIO_WRITE || flags == PIO_HIPRI_WRITE;
    if (write) {
      if (fd == d->fail_write_fd) return length / 2;
      d->writes.push_back({fd, offset, length});
      std::memcpy(v->data() + offset, buffer, size_t(length));
    } else {
      d->reads.push_back({fd, offset, length});
      if (fd == d->fail_read_fd) return length / 2;
      ReadFault& f = d->read_fault;
      if (fd == f.fd && f.times != 0 && offset < f.to && offset + uint64_t(length) > f.from) {
        if (f.times > 0) --f.times;
        return length / 2;
      }
      std::memcpy(buffer, v->data() + offset, size_t(length));
    }
    return length;
  }
};
inline JDisk* JDisk::current = nullptr;

inline std::vector<std::string> g_msgs;
inline void capture(int level, const char* text) {
  g_msgs.push_back(std::to_string(level) + ":" + text);
}
inline std::vector<std::string> g_events;
inline int capture_event(const char* name, const char* text, uint32_t, uint32_t) {
  g_events.push_back(std::string(name) + "|" + text);
  return 0;
}
inline void quiet_syslog(int, const char*, ...) {}
inline int g_sector = 512;
inline int fake_sector(int) { return g_sector; }

// One log buffer being built: header at 0, records packed after it.
struct LogBuf {
  std::vector<uint8_t> b;
  uint32_t off = JOURNAL_BUF_HEADER_SIZE;
  uint64_t lsn, tail;
  uint32_t nops = 0;
  LogBuf(uint64_t l, uint64_t t) : b(journal_max_buf()), lsn(l), tail(t) {}
  LogBuf& trans(uint64_t tid, uint16_t flags, uint32_t numops) {
    journal_trans_header_t h{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_TRANS, off + 24}, tid, 0, flags,
                             numops};
    journal_trans_header_encode(&h, b.data(), off);
    off += 24;
    return *this;
  }
  // The payload is padded with zeros to a multiple of 8, as the writer's
  // records are.
  LogBuf& op(uint64_t tid, uint32_t type, uint32_t sg, uint64_t physblk, uint32_t offset,
             std::vector<uint8_t> payload) {
    payload.resize((payload.size() + 7) / 8 * 8);
    uint32_t len = uint32_t(payload.size());
    journal_op_header_t h{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_OP, off + 40 + len}, tid, type, sg,
                          physblk, offset, len};
    journal_op_header_encode(&h, b.data(), off);
    if (len) std::memcpy(b.data() + off + 40, payload.data(), len);
    off += 40 + len;
    ++nops;
    return *this;
  }
  // The finished buffer: jbh_len bytes with header, trailer and checksum.
  std::vector<uint8_t> finish(uint32_t trailer_next = 0) {
    uint32_t len = off + JOURNAL_BUF_TRAILER_SIZE;
    journal_buf_header_t h{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_REC_HEADER, 40}, lsn, tail, nops,
                           len, 0, JOURNAL_VERSION};
    journal_buf_header_encode(&h, b.data(), 0);
    journal_buf_trailer_t t{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_REC_TRAILER, trailer_next}, lsn,
                            tail, 0, 0};
    journal_buf_trailer_encode(&t, b.data(), off);
    journal_buf_set_checksum(b.data(), len);
    return std::vector<uint8_t>(b.begin(), b.begin() + len);
  }
};

inline std::vector<uint8_t> sb_image(const superblock_t& s) {
  std::vector<uint8_t> v(SB_INCORE_SIZE);
  sb_encode(&s, v.data(), SB_INCORE_SIZE);
  return v;
}
// An ABM payload entry.
inline void abm_entry(std::vector<uint8_t>* p, uint32_t flags, uint32_t sg, uint64_t first,
                      uint64_t last) {
  size_t o = p->size();
  p->resize(o + 24);
  md::put_be32(p->data(), o, flags);
  md::put_be32(p->data(), o + 4, sg);
  md::put_be64(p->data(), o + 8, first);
  md::put_be64(p->data(), o + 16, last);
}
// A BUF payload patch.
inline void buf_patch(std::vector<uint8_t>* p, uint32_t offset, const std::vector<uint8_t>& bytes) {
  size_t o = p->size();
  p->resize(o + 8 + bytes.size());
  md::put_be32(p->data(), o, offset);
  md::put_be32(p->data(), o + 4, uint32_t(bytes.size()));
  std::memcpy(p->data() + o + 8, bytes.data(), bytes.size());
}

class JournalTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kBs = 4096;
  // The file-system block size of a test (kBs unless a test says otherwise).
  virtual uint32_t fs_block() const { return kBs; }
  void SetUp() override {
    bs = fs_block();
    JDisk::current = &disk;
    saved_bs = FsBlockSize;
    saved_shift = FsBlockShift;
    saved_meta = meta_sg_index;
    saved_journal = journal_sg_index;
    saved_table = PioTable;
    saved_parts = NumParts;
    saved_part_table = PartTable;
    saved_debug = Debug;
    saved_rj = RestoreJournal;
    saved_hook = lib_hooks.msg_hook;
    saved_event = lib_hooks.event_hook;
    saved_syslog = lib_hooks.syslog_hook;
    lib_hooks.event_hook = capture_event;
    lib_hooks.syslog_hook = quiet_syslog;
    g_events.clear();
    meta_io_hook_set(&JDisk::io);
    FsBlockSize = int32_t(bs);
    FsBlockShift = int32_t(log2_u64(bs));
    meta_sg_index = 0;
    journal_sg_index = 1;
    pio_table[0] = 0;
    pio_table[1] = 1;
    PioTable = pio_table;
    NumParts = 2;
    for (auto& p : parts) p.total_blocks = 1 << 16;
    PartTable = parts;
    RestoreJournal = 0;
    Debug = 0;
    binode_set_geometry_fs(512, bs);
    icb_make(&icb, "fs1", bs, uint32_t(FsBlockShift), 2, 0, 1, 0, 0);
    if (disk.meta.size() < uint64_t(icb.icb_data_offs + 1) * bs)
      disk.meta.assign(uint64_t(icb.icb_data_offs + 1) * bs, 0);
    icb_incore = static_cast<uint8_t*>(XR_ALLOC_ALIGNED(4096, ICB_SIZE));
    icb_encode(&icb, icb_incore);
    std::memcpy(disk.meta.data(), icb_incore, ICB_SIZE);
    superblock_t s{};
    s.sb_InodeVersion = 0x205;
    s.sb_NumDinodes = 100;
    s.sb_binodeblksize = 512;
    std::vector<uint8_t> blk(bs);
    sb_to_disk(&s, blk.data());
    std::memcpy(disk.meta.data() + uint64_t(icb.icb_sb_offs) * bs, blk.data(), bs);
    g_msgs.clear();
    lib_hooks.msg_hook = capture;
    g_sector = 512;
    journal_sector_size_fn = fake_sector;
    sb_init();
  }
  void TearDown() override {
    jrn_recover_reset_for_test();
    journal_format_reset_for_test();
    icb_reset_for_test();
    sb_reset_for_test();
    binode_geometry_reset_for_test();
    FsBlockSize = saved_bs;
    FsBlockShift = saved_shift;
    meta_sg_index = saved_meta;
    journal_sg_index = saved_journal;
    PioTable = saved_table;
    NumParts = saved_parts;
    PartTable = saved_part_table;
    Debug = saved_debug;
    RestoreJournal = saved_rj;
    lib_hooks.msg_hook = saved_hook;
    lib_hooks.event_hook = saved_event;
    lib_hooks.syslog_hook = saved_syslog;
    JDisk::current = nullptr;
  }

  // Writes a descriptor for an area of `size` blocks of blksize bytes
  // starting at block `base` of the journal group, and sizes that group.
  void make_journal(uint64_t base, uint32_t size, uint32_t blksize, uint64_t marker = JOURNAL_MARKER_21_VALUE) {
    jbase = base;
    jsize = size;
    jbs = blksize;
    disk.jrn.assign((base + size) * blksize + 8192, 0);
    journal_desc_t d{};
    d.journal_root = 1;
    d.journal_size = size;
    d.journal_slop = 7;
    d.journal_base = base;
    d.journal_end = base + size - 1;
    d.journal_word40 = 0x1234;
    d.journal_blksize = blksize == bs ? 0 : blksize;
    std::vector<uint8_t> blk(bs);
    journal_desc_encode(&d, marker, blk.data());
    std::memcpy(disk.meta.data() + desc_offset(), blk.data(), bs);
  }
  uint64_t desc_offset() const { return uint64_t(icb.icb_journal_offs) * bs; }
  // Places bytes at area index idx, wrapping at the end of the area.
  void place(const std::vector<uint8_t>& bytes, uint64_t idx) {
    uint64_t pos = idx * jbs;
    uint64_t area = uint64_t(jsize) * jbs;
    for (size_t i = 0; i < bytes.size(); ++i)
      disk.jrn[jbase * jbs + (pos + i) % area] = bytes[i];
  }
  uint8_t* meta_block(uint64_t blk) { return disk.meta.data() + blk * bs; }
  bool saw(const std::string& needle) const {
    for (const auto& m : g_msgs)
      if (m.find(needle) != std::string::npos) return true;
    return false;
  }
  int recover(uint64_t* next, int bufs = 4) {
    rdwrlk_wlock(&sb_lock);
    int rc = Journal_recover(bufs, next);
    if (RDWRLK_MYWLOCK(&sb_lock)) rdwrlk_wunlock(&sb_lock);
    return rc;
  }

  JDisk disk;
  icb_t icb{};
  uint64_t jbase = 0;
  uint32_t jsize = 0, jbs = kBs;
  uint32_t bs = kBs;
  int pio_table[2];
  part_entry_t parts[2]{};
  part_entry_t* saved_part_table;
  int32_t saved_bs, saved_shift, saved_debug;
  int saved_meta, saved_journal, saved_parts, saved_rj;
  int* saved_table;
  msg_hook_fn saved_hook;
  event_hook_fn saved_event;
  syslog_hook_fn saved_syslog;
};

}  // namespace jrn_test
