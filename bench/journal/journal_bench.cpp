// The metadata journal against what an administrator already trusts, on the
// file system under the scratch folder (TMPDIR or /tmp):
//  - synchronous commits of single-item 4 KiB transactions (one restore-
//    journal item of 4096 bytes each) through the physical I/O layer onto an
//    image LUN, against SQLite in WAL mode with synchronous=FULL committing
//    one 4 KiB row per transaction in the same folder (commits a second);
//  - group commit: 8 threads committing synchronously against 1;
//  - the restore journal's replay of one recovered transaction of 15,000
//    items against one of 1,500 (rj_replay_bench.cpp);
//  - the restore journal flusher's sync of its open file against a plain
//    file's sync (rj_sync_bench.cpp);
//  - recovery of a full 64 MiB journal (2048 log buffers of seven 4 KiB
//    block patches each): cold, through the device path after the image
//    files left the page cache, against a cold sequential read of the same
//    bytes of the image file; and warm, scan and checksum with the replay
//    going to a memory device, against a warm read of the same bytes (MB/s).
// The commit rows need a disk-backed file system; on tmpfs a sync costs
// nothing and they are skipped.
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/harness/bench_table.h"
#include "bench/journal/journal_fs.h"
#include "bench/journal/rj_replay_bench.h"
#include "bench/journal/rj_sync_bench.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/sb/icb.h"
#include "metadata/sb/sb.h"
#include "metadata/journal/trans_dr_journal.h"
#include "metadata/sb/trans_sb.h"
#include "metadata/journal/transaction.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/rdwrlk.h"

namespace {

using xrbench::JournalFs;

constexpr uint32_t kItem = 4096;
constexpr long kTmpfsMagic = 0x01021994;

[[noreturn]] void fail(const char* what, int code = 0) {
  std::fprintf(stderr, "%s failed (%d)\n", what, code);
  std::exit(1);
}

// ---- commits ----

void commit_one(uint8_t fill) {
  trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, kItem + JOURNAL_OP_HEADER_SIZE);
  dr_item_t* item = Trans_journal_dr_new_item(tp, kItem);
  if (!item) fail("Trans_journal_dr_new_item");
  std::memset(item->dr_data, fill, kItem);
  Trans_add_item(tp, &item->dr_item);
  Trans_journal_dr(item);
  Trans_commit(tp, TRANS_SYNC);
}

// Log buffers written so far.
uint64_t buffers_written() {
  pthread_mutex_lock(&xrfs_journal->j_lock);
  const uint64_t n = xrfs_journal->j_buffers_written;
  pthread_mutex_unlock(&xrfs_journal->j_lock);
  return n;
}

// The most log writes in flight at once: every transfer of the commit rows
// goes through here to the physical I/O layer, and the journal group's
// high-priority writes are the log's.
std::atomic<int> g_log_writes{0}, g_most_log_writes{0};

int counting_io(int fd, uint64_t offset, void* buffer, int length, int flags) {
  const bool log = fd == int(journal_sg_index) && flags == PIO_HIPRI_WRITE;
  if (log) {
    const int now = ++g_log_writes;
    int most = g_most_log_writes.load();
    while (now > most && !g_most_log_writes.compare_exchange_weak(most, now)) {
    }
  }
  const int r = PioIO(fd, offset, buffer, length, flags);
  if (log) --g_log_writes;
  return r;
}

// Commits and log-buffer writes of the measured runs of one kind.
struct Batching {
  long commits = 0;
  uint64_t writes = 0;
  std::string text() const {
    char b[96];
    std::snprintf(b, sizeof b, "%.1f commits/write, log writes in flight: at most %d",
                  writes ? double(commits) / double(writes) : 0.0, g_most_log_writes.load());
    return b;
  }
};

// Commits a second of `threads` threads committing synchronously for about
// `seconds` (each at least a few commits); adds what they did to *batching.
double journal_rate(int threads, double seconds, Batching* batching = nullptr) {
  const uint64_t writes0 = buffers_written();
  std::atomic<long> total{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      Pio_thread_setup();
      while (!go.load()) std::this_thread::yield();
      const double end = xrbench::now_seconds() + seconds;
      long n = 0;
      do {
        commit_one(uint8_t(t + n));
        ++n;
      } while (xrbench::now_seconds() < end || n < 3);
      total += n;
      Pio_thread_clear();
    });
  const double t0 = xrbench::now_seconds();
  go = true;
  for (auto& th : pool) th.join();
  const double rate = double(total.load()) / (xrbench::now_seconds() - t0);
  if (batching) {
    batching->commits += total.load();
    batching->writes += buffers_written() - writes0;
  }
  return rate;
}

class SqliteWal {
 public:
  explicit SqliteWal(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("sqlite3_open");
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v BLOB)");
    if (sqlite3_prepare_v2(db_, "INSERT INTO t(v) VALUES(?1)", -1, &ins_, nullptr) != SQLITE_OK)
      fail("sqlite prepare");
  }
  ~SqliteWal() {
    sqlite3_finalize(ins_);
    sqlite3_close(db_);
  }
  // Commits a second, one 4 KiB row per transaction, for about `seconds`.
  double rate(double seconds) {
    std::vector<uint8_t> row(kItem);
    const double t0 = xrbench::now_seconds();
    const double end = t0 + seconds;
    long n = 0;
    do {
      std::memset(row.data(), int(n), row.size());
      sqlite3_bind_blob(ins_, 1, row.data(), int(row.size()), SQLITE_STATIC);
      if (int rc = sqlite3_step(ins_); rc != SQLITE_DONE) fail("sqlite insert", rc);
      sqlite3_reset(ins_);
      ++n;
    } while (xrbench::now_seconds() < end || n < 3);
    return double(n) / (xrbench::now_seconds() - t0);
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* ins_ = nullptr;
};

// ---- recovery ----

// A full journal area: log buffers one after another from block 0, all
// naming block 0 as the tail, each holding seven committed transactions of
// one BUF operation that patches a whole 4 KiB metadata block.
std::vector<uint8_t> full_log(uint32_t buffers) {
  const uint32_t max = journal_max_buf();
  const uint32_t blocks_per_buffer = max / JournalFs::kBlock;
  std::vector<uint8_t> area(uint64_t(buffers) * max, 0);
  uint64_t tid = 1;
  const uint64_t tail = TRANS_LSN_MAKE(1, 0);
  std::vector<uint8_t> patch(JOURNAL_BUF_PATCH_HDR + JournalFs::kBlock);
  for (uint32_t b = 0; b < buffers; ++b) {
    uint8_t* buf = area.data() + uint64_t(b) * max;
    const uint64_t lsn = TRANS_LSN_MAKE(1, b * blocks_per_buffer);
    uint32_t off = JOURNAL_BUF_HEADER_SIZE, ops = 0;
    const uint32_t rec = JOURNAL_TRANS_HEADER_SIZE * 2 + JOURNAL_OP_HEADER_SIZE + uint32_t(patch.size());
    while (off + rec + JOURNAL_BUF_TRAILER_SIZE <= max) {
      journal_trans_header_t start{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_TRANS, off + 24}, tid, 0,
                                   JTH_FLAG_START, 1};
      journal_trans_header_encode(&start, buf, off);
      off += JOURNAL_TRANS_HEADER_SIZE;
      md::put_be32(patch.data(), 0, 0);
      md::put_be32(patch.data(), 4, JournalFs::kBlock);
      std::memset(patch.data() + JOURNAL_BUF_PATCH_HDR, int(tid), JournalFs::kBlock);
      const uint32_t len = uint32_t(patch.size());
      journal_op_header_t op{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_OP, off + 40 + len}, tid,
                             JOURNAL_OP_BUF, 0, JournalFs::kReplayFirst + tid % JournalFs::kReplayBlocks,
                             0, len};
      journal_op_header_encode(&op, buf, off);
      std::memcpy(buf + off + JOURNAL_OP_HEADER_SIZE, patch.data(), len);
      off += JOURNAL_OP_HEADER_SIZE + len;
      journal_trans_header_t commit{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_TRANS, off + 24}, tid, 0,
                                    JTH_FLAG_COMMIT, 1};
      journal_trans_header_encode(&commit, buf, off);
      off += JOURNAL_TRANS_HEADER_SIZE;
      ++ops;
      ++tid;
    }
    const uint32_t jbh_len = off + JOURNAL_BUF_TRAILER_SIZE;
    journal_buf_header_t h{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_REC_HEADER, 40}, lsn, tail, ops,
                           jbh_len, 0, JOURNAL_VERSION};
    journal_buf_header_encode(&h, buf, 0);
    journal_buf_trailer_t t{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_REC_TRAILER, 0}, lsn, tail, 0, 0};
    journal_buf_trailer_encode(&t, buf, off);
    journal_buf_set_checksum(buf, jbh_len);
  }
  return area;
}

// Writes dirty pages of the file out and drops its cached pages.
void drop_cache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open for cache drop");
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// How much of the log the measured recoveries read from the device. Each
// recovery has one read of the log in flight at a time (the read-ahead's,
// while the log read so far is checked).
struct LogReads {
  uint64_t bytes = 0, area = 0;
  std::string text() const {
    char b[64];
    std::snprintf(b, sizeof b, "1 read in flight, the log read %.1f times",
                  area ? double(bytes) / double(area) : 0.0);
    return b;
  }
};

// Megabytes a second of Journal_recover over the area; adds what it read
// from the journal device to *reads.
double recover_mbs(JournalFs& fs, LogReads* reads) {
  jrn_recover_reset_for_test();
  uint64_t next = 0;
  const uint64_t read0 = fs.journal_bytes_read();
  fs.count_journal_reads(true);
  const double t0 = xrbench::now_seconds();
  rdwrlk_wlock(&sb_lock);
  const int rc = Journal_recover(int(JournalFs::kReplayBlocks), &next);
  if (RDWRLK_MYWLOCK(&sb_lock)) rdwrlk_wunlock(&sb_lock);
  const double s = xrbench::now_seconds() - t0;
  fs.count_journal_reads(false);
  if (rc != 0 || next == 0) fail("Journal_recover", rc);
  reads->bytes += fs.journal_bytes_read() - read0;
  reads->area += fs.area_bytes();
  return double(fs.area_bytes()) / s / 1e6;
}

// Megabytes a second of a sequential read of the area's bytes of the image.
double read_mbs(const JournalFs& fs) {
  int fd = open(fs.journal_image().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open the image");
  std::vector<uint8_t> buf(1 << 20);
  const double t0 = xrbench::now_seconds();
  uint64_t done = 0;
  while (done < fs.area_bytes()) {
    ssize_t r = pread(fd, buf.data(), buf.size(), off_t(fs.area_offset() + done));
    if (r <= 0) fail("read the image");
    done += uint64_t(r);
  }
  const double s = xrbench::now_seconds() - t0;
  close(fd);
  return double(done) / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const xrbench::Args args = xrbench::parse_args(argc, argv);
  const double seconds = args.smoke ? 0.05 : 1.0;
  xrbench::ScratchDir dir("journal");
  struct statfs sfs {};
  const bool tmpfs = statfs(dir.path().c_str(), &sfs) == 0 && long(sfs.f_type) == kTmpfsMagic;
  JournalFs fs(dir.path());

  const char* const sync_row =
      "synchronous commit, single-item 4 KiB transactions, device path vs SQLite WAL synchronous=FULL";
  const char* const group_row = "group commit, 8 threads vs 1 thread";
  if (tmpfs) {
    const std::string why = "the scratch folder is on tmpfs, where a sync costs nothing";
    xrbench::print_skip(sync_row, ">= 1.00x", why);
    xrbench::print_skip(group_row, ">= 4.00x", why);
  } else {
    Trans_init();
    ic_journal_init(0);
    meta_io_hook_set(&counting_io);
    SqliteWal sqlite(dir.path() + "/anchor.db");
    journal_rate(1, seconds / 4);  // warm both
    sqlite.rate(seconds / 4);
    xrbench::Row sync{sync_row, "commits/s", xrbench::Goal::AtLeast, 1.0, {}, {}};
    Batching one;
    xrbench::interleave(
        &sync, args.reps, [&] { return journal_rate(1, seconds, &one); },
        [&] { return sqlite.rate(seconds); });
    xrbench::Row group{group_row, "commits/s", xrbench::Goal::AtLeast, 4.0, {}, {}};
    Batching eight;
    xrbench::interleave(
        &group, args.reps, [&] { return journal_rate(8, seconds, &eight); },
        [&] { return journal_rate(1, seconds); });
    if (ic_journal_stop_for_test(30000) != 0) fail("stopping the journal");
    meta_io_hook_set(nullptr);
    trans_reset_for_test();
    trans_layer_reset_for_test();
    xrbench::print_row(sync, one.text());
    xrbench::print_row(group, eight.text());
  }

  const std::vector<uint8_t> log =
      full_log(uint32_t(fs.area_bytes() / journal_max_buf()));
  xrbench::Row cold{"recovery of a full 64 MiB journal, cold, device path vs cold sequential read",
                    "MB/s", xrbench::Goal::AtLeast, 0.5, {}, {}};
  LogReads cold_reads, warm_reads;
  xrbench::interleave(
      &cold, args.reps,
      [&] {
        fs.write_area(0, log);
        drop_cache(fs.journal_image());
        drop_cache(fs.meta_image());
        return recover_mbs(fs, &cold_reads);
      },
      [&] {
        drop_cache(fs.journal_image());
        return read_mbs(fs);
      });
  fs.write_area(0, log);
  fs.memory_device(true);
  read_mbs(fs);  // the image's bytes in the page cache for the warm reads
  xrbench::Row warm{"recovery, warm: scan, checksum, replay into a memory device vs warm read",
                    "MB/s", xrbench::Goal::AtLeast, 0.3, {}, {}};
  xrbench::interleave(
      &warm, args.reps,
      [&] {
        // The log goes back on the memory device only: a write to the LUN
        // goes around the page cache (direct I/O) and would leave the next
        // warm read reading the disk.
        std::memcpy(fs.mem_journal().data() + JournalFs::kAreaBase * JournalFs::kBlock, log.data(),
                    log.size());
        return recover_mbs(fs, &warm_reads);
      },
      [&] { return read_mbs(fs); });
  fs.memory_device(false);
  xrbench::print_row(cold, cold_reads.text());
  xrbench::print_row(warm, warm_reads.text());
  rj_replay_rows(args);
  rj_sync_rows(args, dir.path(), tmpfs);
  return 0;
}
