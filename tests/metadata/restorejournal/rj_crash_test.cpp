// The restore journal's files under crashes: a run of the restore journal
// (a start: recovery's replay into the temporary file, the truncate of the
// metadata journal, the mount's take-over into numbered files; then the
// flusher writing and syncing items and a roll to the next file) logs every
// step that changes what its files hold on disk (create, write, sync,
// directory sync, rename, unlink, the superblock writes and the truncate).
// Each step is a crash point, seen two ways: after a power cut (each file
// holds what its last sync left, names as the last directory sync left them
// and any number of the renames, creates and unlinks after it, in order),
// and after the process alone died (the files as they stood). From each,
// the next start runs as a mount does (RJ_Init, recovery replaying what the
// metadata journal still held at that step, its truncate, RJ_start) and
// must keep every item that was already on disk for good (synced, with its
// file's name synced), hold every item recovery replayed exactly once in
// the completed files, each followed by its inode record, cut no completed
// file short and leave the restore journal on. The next start is itself
// logged and cut at each of its steps, and the start after that checked the
// same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "tests/metadata/journal/crash_fixture.h"
#include "tests/metadata/restorejournal/rj_lives.h"
#include "tests/metadata/restorejournal/rj_lives_fixture.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "rj_fixture.h"
#include "server/rdwrlk.h"
#include "winsim/paths.h"

namespace {

using Files = std::map<std::string, std::vector<uint8_t>>;
constexpr int kSbWrite = 100;
// The moment the metadata journal lets go of items: recovery writes its
// truncate record after the replay, the writer lets its tail pass items the
// flusher has synced.
constexpr int kAcknowledged = 101;

// A committed transaction of setattr items still in the metadata journal,
// which recovery replays.
struct JTrans {
  uint64_t lsn;
  std::vector<uint64_t> cookies;
};
using Journal = std::vector<JTrans>;

std::vector<uint8_t> read_path(const std::string& p) { return rjw::read_all(p); }

// The bytes of an open file (even one opened for writing only).
std::vector<uint8_t> read_fd(int fd) { return read_path("/proc/self/fd/" + std::to_string(fd)); }

// The cookies of the setattr items in a restore-journal file's bytes, up to
// its first damaged item, as often as they occur; with `bare` given, the
// cookies whose item is not followed by its child inode record.
std::multiset<uint64_t> items_in(const std::vector<uint8_t>& b, std::set<uint64_t>* bare = nullptr) {
  std::multiset<uint64_t> out;
  if (b.size() < RJ_HEADER_SIZE) return out;
  size_t off = RJ_HEADER_SIZE;
  rj_item_t h;
  const uint8_t* d;
  uint64_t pending = 0;  // a setattr item waiting for its inode record
  bool waiting = false;
  while (rj_next_item(b.data(), b.size(), &off, &h, &d) == RJ_NEXT_ITEM) {
    rj_inode_rec_t r;
    if (waiting && bare &&
        !(h.type == RJ_CHILD_INODE && rj_decode_inode_rec(d, h.length, &r) == 0 &&
          r.inode_cookie == pending))
      bare->insert(pending);
    waiting = false;
    uint64_t c = 0;
    if (h.type == RJ_SETATTR && rj_decode_cookie_rec(d, h.length, &c) == 0) {
      out.insert(c);
      pending = c;
      waiting = true;
    }
  }
  if (waiting && bare) bare->insert(pending);
  return out;
}

std::set<uint64_t> cookies_in(const std::vector<uint8_t>& b) {
  std::multiset<uint64_t> m = items_in(b);
  return {m.begin(), m.end()};
}

// One logged step.
struct Step {
  int kind = 0;                     // RJ_STEP_* or kSbWrite
  std::string name, name2;          // file names in the directory
  int file = -1;                    // the file (see Log) created or synced
  std::vector<uint8_t> content;     // a sync: the file's bytes
  uint32_t sb = 0;                  // sb_RJseqno after the step
  Journal journal;                  // what the metadata journal held after it
  Files live;                       // the directory as the step left it
  std::vector<uint64_t> acked;      // kAcknowledged: the items
};

// The log of one run: the directory it started from and its steps.
struct Log {
  Files start;
  uint32_t start_sb = 0;
  Journal start_journal;
  std::vector<Step> steps;
};

bool synced_in_log(const Log& log, int k, int file) {
  for (int i = 0; i <= k; ++i)
    if (log.steps[size_t(i)].kind == RJ_STEP_SYNC && log.steps[size_t(i)].file == file) return true;
  return false;
}

bool namespace_op(int k) {
  return k == RJ_STEP_CREATE || k == RJ_STEP_RENAME || k == RJ_STEP_UNLINK;
}

// The directory after a power cut right after step k (-1: before any), with
// the first `ops` namespace operations of steps 0..k kept; `synced_here`
// receives the names whose bytes a sync of this log left.
Files power_cut(const Log& log, int k, size_t ops, std::set<std::string>* synced_here = nullptr) {
  std::map<std::string, int> names;  // name -> file
  std::map<int, std::vector<uint8_t>> synced;
  int next_file = 0;
  for (const auto& [n, bytes] : log.start) {
    names[n] = next_file;
    synced[next_file++] = bytes;
  }
  size_t seen = 0;
  for (int i = 0; i <= k; ++i) {
    const Step& s = log.steps[size_t(i)];
    if (namespace_op(s.kind) && seen++ >= ops) continue;
    switch (s.kind) {
      case RJ_STEP_CREATE:
        names[s.name] = s.file;
        break;
      case RJ_STEP_RENAME:
        if (names.count(s.name)) {
          names[s.name2] = names[s.name];
          names.erase(s.name);
        }
        break;
      case RJ_STEP_UNLINK:
        names.erase(s.name);
        break;
      case RJ_STEP_SYNC:
        synced[s.file] = s.content;
        break;
      default:
        break;
    }
  }
  Files out;
  int first_new = int(log.start.size());
  for (const auto& [n, f] : names) {
    out[n] = synced.count(f) ? synced[f] : std::vector<uint8_t>{};
    if (synced_here && synced.count(f) && (f >= first_new || synced_in_log(log, k, f)))
      synced_here->insert(n);
  }
  return out;
}

// Namespace operations among steps 0..k: all, and those a directory sync
// has made durable.
std::pair<size_t, size_t> namespace_ops(const Log& log, int k) {
  size_t all = 0, durable = 0;
  for (int i = 0; i <= k; ++i) {
    int kind = log.steps[size_t(i)].kind;
    if (namespace_op(kind)) ++all;
    if (kind == RJ_STEP_DIR_SYNC) durable = all;
  }
  return {all, durable};
}

uint32_t sb_after(const Log& log, int k) { return k < 0 ? log.start_sb : log.steps[size_t(k)].sb; }
const Journal& journal_after(const Log& log, int k) {
  return k < 0 ? log.start_journal : log.steps[size_t(k)].journal;
}

class RjCrash : public rjt::RjFixture {
 protected:
  void SetUp() override {
    RjFixture::SetUp();
    rj_wait_period_for_test(5);
    // Thousands of starts sync their files: a memory file system keeps
    // that cheap where there is one.
    {
      static int serial = 0;
      dir_ = xrfs_test::memory_base() + "/xrfs-rjcrash-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
      snprintf(RestoreJournalDir, sizeof RestoreJournalDir, "%s", dir_.c_str());
      own_dir_ = true;
    }
    host_dir_ = winsim::host_path(dir_);
    install();
  }
  void TearDown() override {
    rj_step_hook = nullptr;
    RjFixture::TearDown();
    if (own_dir_) std::filesystem::remove_all(host_dir_);
  }

  // The fixture's hooks, with the superblock writes logged as steps.
  void install() {
    rjt::install_hooks();
    // The superblock changes on the thread that writes it; the log keeps
    // the value it wrote.
    rj_hooks.sb_put = [] {
      if (current_) current_->sb_written(icSB->sb_RJseqno);
      return 0;
    };
    rj_hooks.sb_trans = [](void (*change)(superblock_t*)) {
      change(icSB);
      if (current_) current_->sb_written(icSB->sb_RJseqno);
      return 0;
    };
  }

  std::string base(const char* path) const {
    std::string p = path ? path : "";
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }
  Files directory() const {
    Files out;
    if (!std::filesystem::exists(host_dir_)) return out;
    for (const auto& e : std::filesystem::directory_iterator(host_dir_))
      out[e.path().filename().string()] = read_path(e.path().string());
    return out;
  }
  // The folder as a crash left it: the same folder, with these files.
  void put_directory(const Files& f) {
    std::filesystem::create_directories(host_dir_);
    for (const auto& e : std::filesystem::directory_iterator(host_dir_)) std::filesystem::remove_all(e.path());
    for (const auto& [n, bytes] : f) spit(host_dir_ + "/" + n, bytes);
  }

  // Starts logging steps into log.
  void begin_log(Log* log) {
    std::lock_guard<std::mutex> g(m_);
    log_ = log;
    log->start = directory();
    log->start_sb = icSB->sb_RJseqno;
    log->start_journal = journal_;
    sb_ = icSB->sb_RJseqno;
    files_.clear();
    std::filesystem::create_directories(host_dir_);
    // The files found are numbered in name order, as power_cut numbers them.
    int index = 0;
    for (const auto& [n, bytes] : log->start) {
      struct stat st;
      if (::stat((host_dir_ + "/" + n).c_str(), &st) == 0) files_[st.st_ino] = index;
      ++index;
    }
    next_file_ = int(log->start.size());
    current_ = this;
    rj_step_hook = [](int step, const char* p, const char* p2, int fd) {
      if (current_) current_->logged(step, p, p2, fd);
    };
  }
  void end_log() {
    std::lock_guard<std::mutex> g(m_);
    current_ = nullptr;
    log_ = nullptr;
    rj_step_hook = nullptr;
  }
  void sb_written(uint32_t value) {
    {
      std::lock_guard<std::mutex> g(m_);
      sb_ = value;
    }
    logged(kSbWrite, nullptr, nullptr, -1);
  }
  void logged(int kind, const char* p, const char* p2, int fd,
              const std::vector<uint64_t>* acked = nullptr) {
    std::lock_guard<std::mutex> g(m_);
    if (!log_) return;
    Step s;
    s.kind = kind;
    if (acked) s.acked = *acked;
    s.name = base(p);
    s.name2 = base(p2);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
      if (kind == RJ_STEP_CREATE) files_[st.st_ino] = next_file_++;
      s.file = files_.count(st.st_ino) ? files_[st.st_ino] : -1;
    }
    if (kind == RJ_STEP_SYNC) s.content = read_fd(fd);
    s.sb = sb_;
    s.journal = journal_;
    s.live = directory();
    log_->steps.push_back(std::move(s));
  }

  // Recovery as a mount runs it: the transactions the metadata journal
  // holds replayed into the temporary file (each to its end), the file
  // synced, the journal truncated (which acknowledges the items), and the
  // restore journal told when it asked to be.
  void recover() {
    std::vector<uint64_t> items;
    for (const JTrans& t : journal_) {
      replay(t.cookies, t.lsn);
      rj_replay_trans_end();
      items.insert(items.end(), t.cookies.begin(), t.cookies.end());
    }
    ASSERT_NE(jrnrec_replay_sync_hook, nullptr);
    jrnrec_replay_sync_hook();
    {
      std::lock_guard<std::mutex> g(m_);
      journal_.clear();
    }
    acknowledge(items);
    if (jrnrec_replay_done_hook) jrnrec_replay_done_hook(next_lsn_);
  }
  void mount() {
    rdwrlk_wlock(&sb_lock);
    RJ_start();
    rdwrlk_wunlock(&sb_lock);
  }

  // The next start from a directory, superblock and metadata journal:
  // RJ_Init, recovery and RJ_start.
  void next_start(const Files& files, uint32_t sb, const Journal& journal, Log* log) {
    rj_reset_for_test();
    install();
    rj_wait_period_for_test(5);
    put_directory(files);
    icSB->sb_RJseqno = sb;
    journal_ = journal;
    RestoreJournal = 1;
    rjt::clear_captured();
    if (log) begin_log(log);
    RJ_Init();
    if (RJ_enabled()) recover();
    if (RJ_enabled()) mount();
    if (log) end_log();
  }

  // What a started restore journal must show: on, every cookie of `kept`
  // exactly once in its completed files (a start settles every file it
  // finds), those of `once` also followed there by their inode records, no
  // completed file cut short, no file of this file system left but the
  // completed files, the side file and the new open file. Empty when it
  // holds.
  std::string check_started(const std::set<uint64_t>& kept, const std::set<uint64_t>& once) {
    if (!RJ_enabled()) {
      std::string m = "the restore journal went off:";
      for (const auto& msg : rjt::messages()) m += " " + msg.second;
      return m;
    }
    rj_reset_for_test();  // closes the open file (its header reaches the disk)
    std::set<uint64_t> present, bare;
    std::multiset<uint64_t> completed;
    std::string prefix = "restore_journal-fsone.";
    int open = 0;
    for (const auto& [n, bytes] : directory()) {
      if (n.rfind(prefix, 0) != 0) {
        if (n != ".restore_journal-fsone.state") return "left in the folder: " + n;
        continue;
      }
      if (n.find(".completed") == std::string::npos && ++open > 1) return "left in the folder: " + n;
      auto c = cookies_in(bytes);
      present.insert(c.begin(), c.end());
      if (n.size() > 10 && n.compare(n.size() - 10, 10, ".completed") == 0) {
        rj_file_summary_t sum;
        std::string path = dir_ + "/" + n;
        if (RJ_read_file(path.c_str(), &sum, nullptr, nullptr) != 0 || sum.end != RJ_NEXT_END)
          return "completed file " + n + " is cut short";
        auto items = items_in(bytes, &bare);
        completed.insert(items.begin(), items.end());
      }
    }
    for (uint64_t c : kept) {
      if (!present.count(c)) return "item " + std::to_string(c) + " is lost";
      if (completed.count(c) != 1)
        return "item " + std::to_string(c) + " is " + std::to_string(completed.count(c)) +
               " times in the completed files";
    }
    for (uint64_t c : once) {
      if (completed.count(c) != 1)
        return "item " + std::to_string(c) + " is " + std::to_string(completed.count(c)) +
               " times in the completed files";
      if (bare.count(c)) return "item " + std::to_string(c) + " lacks its inode record";
    }
    return "";
  }

  // The items that must outlive a crash right after step k, given those
  // that had to outlive one right before it: the items acknowledged at step
  // k, and those that every power cut right after it keeps because a sync
  // of this log put them on disk with a durable name.
  static void keep_step(const Log& log, int k, std::set<uint64_t>* kept) {
    if (k < 0) return;
    const Step& s = log.steps[size_t(k)];
    kept->insert(s.acked.begin(), s.acked.end());
    auto [all, durable] = namespace_ops(log, k);
    std::set<std::string> synced;
    for (const auto& [n, bytes] : power_cut(log, k, durable, &synced)) {
      if (!synced.count(n)) continue;
      auto c = cookies_in(bytes);
      kept->insert(c.begin(), c.end());
    }
  }
  void acknowledge(const std::vector<uint64_t>& cookies) {
    logged(kAcknowledged, nullptr, nullptr, -1, &cookies);
  }

  // Every crash state of the log: the next start from each must keep what
  // was kept; with `depth` 1 the next start is logged and swept too.
  void sweep(const Log& log, const std::set<uint64_t>& kept_before, const std::set<uint64_t>& once,
             int depth, uint64_t* states, std::vector<std::string>* failures,
             const std::string& where) {
    std::set<uint64_t> kept = kept_before;
    for (int k = -1; k < int(log.steps.size()); ++k) {
      keep_step(log, k, &kept);
      // Sanitizer builds start again from a sample of the steps.
      if (crash::sanitized() && (k + 1) % 4 != 0 && k + 1 != int(log.steps.size())) continue;
      std::vector<std::pair<std::string, Files>> views;
      auto [all, durable] = k < 0 ? std::pair<size_t, size_t>{0, 0} : namespace_ops(log, k);
      for (size_t ops = durable; ops <= all; ++ops)
        views.push_back({"power cut keeping " + std::to_string(ops) + " of " + std::to_string(all) +
                             " name changes",
                         power_cut(log, k, ops)});
      views.push_back({"process crash", k < 0 ? log.start : log.steps[size_t(k)].live});
      for (const auto& [how, files] : views) {
        ++*states;
        Log next;
        next_start(files, sb_after(log, k), journal_after(log, k), depth > 0 ? &next : nullptr);
        std::string bad = check_started(kept, once);
        std::string at = where + "step " + std::to_string(k) +
                         (k >= 0 ? " (kind " + std::to_string(log.steps[size_t(k)].kind) + " " +
                                       log.steps[size_t(k)].name + ")"
                                 : "") +
                         ", " + how;
        if (!bad.empty()) {
          if (failures->size() < 5) failures->push_back(at + ": " + bad);
          continue;
        }
        if (depth > 0) sweep(next, kept, once, depth - 1, states, failures, at + "; then ");
      }
    }
  }

  // Recovery's replay of a DR operation holding setattr items for cookies.
  void replay(const std::vector<uint64_t>& cookies, uint64_t lsn) {
    next_lsn_ = std::max(next_lsn_, lsn + 1);
    std::vector<std::vector<uint8_t>> images;
    std::vector<rj_jop_t> ops;
    std::vector<uint8_t> payload;
    for (uint64_t c : cookies) {
      images.emplace_back(binodeblksize, uint8_t(c));
      inode_location_t loc = inode_locate(c);
      ops.push_back({RJ_JOP_INODE, loc.sg, loc.fs_block, loc.byte_offset, binodeblksize,
                     images.back().data()});
      std::vector<uint8_t> rec(RJ_COOKIE_REC_SIZE);
      rj_encode_cookie_rec(rec.data(), c);
      size_t at = payload.size();
      payload.resize(at + RJ_ITEM_HDR_SIZE + rec.size());
      rj_item_t h{RJ_ITEM_MAGIC, RJ_SETATTR, 0, uint32_t(rec.size()), RJ_ITEM_MAGIC2};
      rj_item_hdr_encode(&h, payload.data() + at);
      std::memcpy(payload.data() + at + RJ_ITEM_HDR_SIZE, rec.data(), rec.size());
    }
    ops.push_back({RJ_JOP_DR, 0, 0, 0, uint32_t(payload.size()), payload.data()});
    rj_jtrans_t t{lsn, ops.data(), ops.size()};
    rj_replay_dr(&ops.back(), &t);
  }
  // A committed transaction of setattr items, and the journal's wait until
  // the flusher has synced them.
  // The metadata journal holds the transaction from its commit until its
  // tail passes it, which the restore journal allows once it has synced it.
  void commit_and_sync(const std::vector<uint64_t>& cookies, uint64_t lsn) {
    next_lsn_ = std::max(next_lsn_, lsn + 1);
    rjt::fake_trans t;
    t.lsn = lsn;
    for (uint64_t c : cookies) ASSERT_EQ(rjt::setattr_op(&t, c), 0);
    {
      std::lock_guard<std::mutex> g(m_);
      journal_.push_back({lsn, cookies});
    }
    RestoreJournalCommit(tp_of(&t));
    RestoreJournalCheckTail(lsn + 1);
    {
      std::lock_guard<std::mutex> g(m_);
      journal_.clear();
    }
    acknowledge(cookies);
  }

  static trans_t* tp_of(rjt::fake_trans* t) { return rjt::tp_of(t); }

  static inline RjCrash* current_ = nullptr;
  std::mutex m_;
  uint64_t next_lsn_ = 0;  // where the metadata journal goes on after a recovery
  Log* log_ = nullptr;
  std::map<ino_t, int> files_;
  int next_file_ = 0;
  uint32_t sb_ = 0;  // the superblock's sb_RJseqno as last written
  std::string host_dir_;
  bool own_dir_ = false;
  Journal journal_;  // what the metadata journal holds
};

// Every step of a start: recovery's replay into the temporary file, its
// truncate and mark, and the mount's take-over; each crash state started
// again (and that start cut at each of its steps) must leave every replayed
// item exactly once in the completed files, with its inode record: the
// metadata journal replays what it still holds, so a temporary file whose
// recovery did not truncate it is dropped, and a take-over retires its
// sources in the one step that completes its file.
TEST_F(RjCrash, EveryStepOfAStartLeavesEachReplayedItemOnce) {
  auto t0 = std::chrono::steady_clock::now();
  const int n = 3 * crash::env_count("XRFS_CRASH_LENGTH");
  std::set<uint64_t> once;
  for (int i = 0; i < n; ++i) {
    std::vector<uint64_t> cookies{uint64_t(10 * i + 1)};
    if (i % 2 == 0) cookies.push_back(uint64_t(10 * i + 2));
    journal_.push_back({TRANS_LSN_MAKE(3, uint32_t(4 * i + 8)), cookies});
    once.insert(cookies.begin(), cookies.end());
  }
  Log log;
  begin_log(&log);
  RJ_Init();
  ASSERT_TRUE(RJ_enabled());
  recover();
  mount();
  end_log();
  ASSERT_TRUE(RJ_enabled());
  ASSERT_EQ(check_started(once, once), "");

  uint64_t states = 0;
  std::vector<std::string> failures;
  sweep(log, {}, once, 1, &states, &failures, "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char line[200];
  snprintf(line, sizeof line, "crash sweep \"restore journal start\": %zu steps, %llu states, %.1f s",
           log.steps.size(), static_cast<unsigned long long>(states), secs);
  crash::report(line);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// A temporary file of an earlier start damaged in its middle: the take-over
// takes the transactions before the damage, says so, and keeps the file
// (under a name no start takes over) instead of removing what it could not
// read. The transactions of the last LSN before the damage stay behind with
// the file when the damaged item no longer says which LSN it belongs to:
// it may have been part of one of them.
TEST_F(RjCrash, TakeOverKeepsATemporaryFileDamagedInItsMiddle) {
  const struct {
    const char* what;
    size_t at;  // in the fifth item (the third setattr)
    std::vector<uint8_t> with;
    std::multiset<uint64_t> taken;
  } cases[] = {
      {"its marker lost", 0, {0x00}, {1}},
      {"its length past the end of the file", 16, {0x00, 0x0F, 0x00, 0x00}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rj_reset_for_test();
    install();
    RestoreJournal = 1;
    put_directory({});
    journal_ = {{TRANS_LSN_MAKE(2, 4), {1}}, {TRANS_LSN_MAKE(2, 6), {2}}, {TRANS_LSN_MAKE(2, 8), {3}}};
    RJ_Init();
    ASSERT_TRUE(RJ_enabled());
    recover();  // the start dies before its mount
    Files files = directory();
    std::string temp;
    for (const auto& [n, bytes] : files)
      if (n.find(".tmp.") != std::string::npos) temp = n;
    ASSERT_FALSE(temp.empty());
    std::vector<uint8_t>& bytes = files[temp];
    ASSERT_EQ(items_in(bytes), (std::multiset<uint64_t>{1, 2, 3}));
    size_t off = RJ_HEADER_SIZE;
    rj_item_t h;
    const uint8_t* d;
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(rj_next_item(bytes.data(), bytes.size(), &off, &h, &d), RJ_NEXT_ITEM);
    const size_t fifth = off;
    std::copy(c.with.begin(), c.with.end(), bytes.begin() + long(fifth + c.at));
    const std::vector<uint8_t> damaged = bytes;

    next_start(files, icSB->sb_RJseqno, {}, nullptr);
    ASSERT_TRUE(RJ_enabled());
    rj_reset_for_test();
    bool kept = false;
    std::multiset<uint64_t> completed;
    for (const auto& [n, b] : directory()) {
      if (n.find(".damaged.") != std::string::npos) {
        kept = true;
        EXPECT_EQ(b, damaged) << n;
      }
      if (n.size() > 10 && n.compare(n.size() - 10, 10, ".completed") == 0) {
        auto got = items_in(b);
        completed.insert(got.begin(), got.end());
      } else if (n.find(".damaged.") == std::string::npos) {
        EXPECT_EQ(n.find(".tmp."), std::string::npos) << n;
      }
    }
    EXPECT_TRUE(kept);
    EXPECT_EQ(completed, c.taken);
    bool said = false;
    for (const auto& m : rjt::messages())
      if (m.second.find("is damaged after byte " + std::to_string(fifth)) != std::string::npos ||
          m.second.find("ends before its synced length after byte " + std::to_string(fifth)) !=
              std::string::npos)
        said = true;
    EXPECT_TRUE(said);
  }
}

// Every step of a run that replays, takes over, writes and syncs, and rolls.
TEST_F(RjCrash, EveryDurableStepLeavesTheOldOrTheNewState) {
  auto t0 = std::chrono::steady_clock::now();
  journal_ = {{TRANS_LSN_MAKE(2, 4), {1, 2, 3}}, {TRANS_LSN_MAKE(2, 6), {4}}};
  Log log;
  begin_log(&log);
  RJ_Init();
  ASSERT_TRUE(RJ_enabled());
  recover();
  mount();
  ASSERT_TRUE(RJ_enabled());
  StartRestoreJournalThreads();
  int rounds = crash::env_count("XRFS_CRASH_LENGTH");
  for (int r = 0; r < rounds; ++r) {
    uint64_t c = 100 * uint64_t(r + 1);
    uint32_t b = uint32_t(16 * r);
    commit_and_sync({c + 11, c + 12}, TRANS_LSN_MAKE(3, b + 1));
    commit_and_sync({c + 13}, TRANS_LSN_MAKE(3, b + 5));
    RestoreJournalFileRequest(RJ_FILE_ROLL);
    commit_and_sync({c + 21, c + 22, c + 23}, TRANS_LSN_MAKE(3, b + 9));
  }
  ASSERT_EQ(RestoreJournalStopThreads(3000), 0);
  end_log();
  ASSERT_TRUE(RJ_enabled()) << rjt::messages().size();

  uint64_t states = 0;
  std::vector<std::string> failures;
  sweep(log, {}, {1, 2, 3, 4}, 1, &states, &failures, "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char line[200];
  snprintf(line, sizeof line, "crash sweep \"restore journal files\": %zu steps, %llu states, %.1f s",
           log.steps.size(), static_cast<unsigned long long>(states), secs);
  crash::report(line);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace

// ---- Lives in processes of their own ----
//
// Each life of the restore journal runs in a process of its own (its
// recovery's replay and hooks, RJ_start, the threads, commits, tail moves
// and rolls) and is killed from outside; then one clean start runs and the
// world's reader checks what a restore would apply (rj_lives.h).

namespace {

namespace fs = std::filesystem;
using Args = rjl::Args;
using rjl::RjLives;

// A transaction synced in a numbered file whose start died, and the tail of
// the metadata journal past it: the next start completes that file. So does
// a second start in the same process with the first start's file.
TEST_F(RjLives, AFileLeftByAnEarlierStartIsCompleted) {
  const std::string w = world("dead");
  life(w, {"--commits", "1", "--tail", "100", "--tail-all", "1", "--roll", "0", "--end", "exit"});
  ASSERT_FALSE(rjw::read_acked(w).empty());
  EXPECT_EQ(finish(w), "");

  const std::string w2 = world("twice");
  life(w2, {"--starts", "2", "--commits", "1", "--tail", "100", "--tail-all", "1", "--roll", "0",
            "--end", "stop"});
  EXPECT_EQ(rjl::check_world(w2, false), "");
}

// Transactions synced and rolled into a completed file while the metadata
// journal still holds them: a start replays them and must not write them
// into a second completed file.
TEST_F(RjLives, SyncedTransactionsAreNotWrittenTwice) {
  for (int commits : {1, 30}) {
    SCOPED_TRACE(num(commits) + " transactions");
    const std::string w = world("rolled" + num(commits));
    life(w, {"--seed", num(commits), "--commits", num(commits), "--tail", "0", "--roll", "0", "--end",
             "roll"});
    EXPECT_EQ(finish(w), "");
  }
}

// Completed files are there to be collected: a backup moves them away as
// soon as they are completed. A start after that reports none of their
// transactions lost, and writes none of those the metadata journal still
// holds into a completed file again: with the collected files put back,
// every transaction is once in the completed files.
TEST_F(RjLives, CollectedCompletedFilesAreNeitherLostNorWrittenAgain) {
  const struct {
    const char* what;
    Args first, second;
  } cases[] = {
      {"lives ended by a stop",
       {"--seed", "1", "--commits", "3", "--roll", "0", "--tail", "60", "--end", "stop"},
       {"--seed", "2", "--commits", "3", "--roll", "0", "--tail", "60", "--end", "stop"}},
      {"a roll after every commit, the journal holding them all, a kill",
       {"--seed", "3", "--commits", "3", "--roll", "0", "--tail", "60", "--end", "stop"},
       {"--seed", "4", "--commits", "10", "--roll", "100", "--tail", "0", "--end", "exit"}},
      {"a roll after every commit, the tail moving, a kill",
       {"--seed", "5", "--commits", "3", "--roll", "0", "--tail", "60", "--end", "stop"},
       {"--seed", "6", "--commits", "10", "--roll", "100", "--tail", "50", "--end", "exit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string w = world("collected");
    life(w, c.first);
    life(w, c.second);
    const std::string away = root_ + "/away";
    fs::remove_all(away);
    fs::create_directories(away);
    int collected = 0;
    for (const auto& e : fs::directory_iterator(rjw::rj_dir(w)))
      if (rjl::ends_with(e.path().filename().string(), ".completed")) {
        fs::rename(e.path(), away + "/" + e.path().filename().string());
        ++collected;
      }
    ASSERT_GT(collected, 0);
    fs::remove(rjw::log_path(w));
    rjl::LifeRun r =
        rjl::run_life(w, {"--seed", "99", "--commits", "1", "--roll", "0", "--end", "stop"});
    ASSERT_TRUE(r.ok) << r.said;
    const std::vector<uint8_t> log = rjw::read_all(rjw::log_path(w));
    const std::string said(log.begin(), log.end());
    EXPECT_EQ(said.find("is gone"), std::string::npos) << said;
    EXPECT_EQ(said.find("in no restore journal file"), std::string::npos) << said;
    for (const auto& e : fs::directory_iterator(away))
      fs::rename(e.path(), rjw::rj_dir(w) + "/" + e.path().filename().string());
    EXPECT_EQ(rjl::check_world(w, false), "");
  }
}

// The side file put back as it was earlier in the same life (a copy taken
// by hand, a folder restored from a backup): it records the open numbered
// file as never synced, or with a shorter synced length than it has now,
// and the metadata journal no longer holds what was synced since. The
// next start reads the file whole: nothing acknowledged is cut or deleted.
TEST_F(RjLives, AnEarlierSideFilePutBackCutsNothingUnread) {
  const Args args = {"--seed", "17", "--commits", "6", "--tail", "100", "--tail-all", "1", "--roll", "0",
                     "--wait-ms", "5"};
  auto plus = [&](const Args& more) {
    Args a = args;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const struct {
    const char* what;
    const char* kill_at;
    const char* nth;
  } cases[] = {
      {"recorded as never synced", "commit", "1"},
      {"recorded with a shorter synced length", "acknowledged", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string early = world("early");
    life(early, plus({"--kill-at", c.kill_at, "--kill-nth", c.nth}));
    const std::string side = std::string("/.restore_journal-") + rjw::kFsName + ".state";
    const std::vector<uint8_t> state = rjw::read_all(rjw::rj_dir(early) + side);
    ASSERT_FALSE(state.empty());
    const std::string w = world("late");
    life(w, plus({"--end", "exit"}));
    ASSERT_FALSE(rjw::read_acked(w).empty());
    {
      FILE* f = fopen((rjw::rj_dir(w) + side).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(fwrite(state.data(), 1, state.size(), f), state.size());
      fclose(f);
    }
    EXPECT_EQ(finish(w), "");
  }
}

// A temporary file whose recovery synced it and truncated the metadata
// journal, then damaged in its middle: an item length raised past the end
// of the file, a bad magic, bytes zeroed. The items before the damage are
// taken over, the file is kept as damaged and said; nothing after the
// damage is deleted.
TEST_F(RjLives, DamageInTheMiddleIsKeptNotDeleted) {
  const std::string base = journal_only("base", 6);
  life(base, {"--kill-at", "tail"});
  const std::string temp = temp_of(base);
  ASSERT_FALSE(temp.empty());
  const std::vector<uint8_t> bytes = rjw::read_all(temp);
  const size_t mid = rjl::middle_item(bytes);
  ASSERT_GT(mid, 0u);
  const struct {
    const char* what;
    size_t off;
    std::vector<uint8_t> with;
  } damages[] = {
      {"a length past the end", mid + 16, {0x00, 0x0F, 0xFF, 0xFF}},
      {"a bad magic", mid, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"zeroed bytes", mid, std::vector<uint8_t>(64, 0)},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    const std::string w = copy(base, "damaged");
    const std::string t = temp_of(w);
    poke(t, d.off, d.with);
    EXPECT_EQ(finish(w, true, rjl::touched(bytes, d.off, d.off + d.with.size())), "");
    bool kept = false;
    for (const auto& e : fs::directory_iterator(rjw::rj_dir(w)))
      kept |= e.path().filename().string().find(".damaged.") != std::string::npos;
    EXPECT_TRUE(kept);
  }
}

// An operation never reaches a completed file without its inode records:
// the disk fills while recovery replays into the temporary file, or the
// temporary file is cut inside its last record.
TEST_F(RjLives, AnOperationIsNeverWithoutItsInodeRecords) {
  for (uint64_t kib : {4, 12, 20}) {
    SCOPED_TRACE(num(kib) + " KiB free during the replay");
    const std::string w = journal_only("full" + num(kib), int(kib / 4 * 3));
    life(w, {"--fsize", num(kib * 1024), "--commits", "0", "--end", "exit"});
    EXPECT_EQ(finish(w), "");
  }
  const std::string base = journal_only("cutbase", 3);
  life(base, {"--kill-at", "tail"});
  const std::vector<uint8_t> bytes = rjw::read_all(temp_of(base));
  const size_t last = rjl::last_item(bytes);
  ASSERT_GT(last, 0u);
  std::vector<std::string> failures;
  // ThreadSanitizer runs the suite in one process: it samples thinner.
  const size_t stride = !crash::sanitized() ? 13 : crash::state_stride() > 1 ? 401 : 97;
  for (size_t at = last + 1; at < bytes.size(); at += stride) {
    const std::string w = copy(base, "cut");
    cut(temp_of(w), at);
    note(&failures, "cut at byte " + num(at), finish(w, true, rjl::touched(bytes, at, bytes.size())));
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// A take-over killed after the superblock named its numbered file and
// before the rename that completes it, the file then cut: the next start
// reads it before completing anything, and every transaction is once in
// the completed files.
TEST_F(RjLives, AnUnfinishedTakeOverIsReadBeforeItIsCompleted) {
  const std::string base = journal_only("base", 4);
  life(base, {"--kill-at", "superblock"});
  std::string numbered;
  for (const std::string& p : rjl::open_files(base))
    if (p.find("/restore_journal-") != std::string::npos) numbered = p;
  ASSERT_FALSE(numbered.empty());
  const size_t size = rjw::read_all(numbered).size();
  std::vector<std::string> failures;
  for (size_t by : {size_t{1}, size_t{24}, size_t{1000}, size_t{1070}, size - 1345}) {
    if (by == 0 || by >= size) continue;
    const std::string w = copy(base, "cut");
    std::string n = w + numbered.substr(base.size());
    cut(n, size - by);
    note(&failures, "cut by " + num(by), finish(w, true));
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace

namespace {

// The seeds of the lives' sweeps and how many times longer they run
// (XRFS_CRASH_SEEDS, XRFS_CRASH_LENGTH; scripts/crash-sweep.sh sets both).
std::vector<uint64_t> life_seeds() {
  std::vector<uint64_t> out;
  for (int i = 0; i < crash::sweep_seeds(); ++i) out.push_back(uint64_t(1 + 7 * i));
  return out;
}
int life_length() { return crash::env_count("XRFS_CRASH_LENGTH"); }

// A life's workload: commits, tail moves and rolls.
Args workload(uint64_t seed, int commits, const std::string& end = "exit") {
  return {"--seed", std::to_string(seed), "--commits", std::to_string(commits), "--roll", "30",
          "--tail", "60", "--end", end};
}
Args with(Args a, const Args& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Every step of a life (its recovery, take-over, commits, tail moves,
// rolls): killed there, then killed once more at some step of the next
// life for a part of them, then one clean start.
TEST_F(RjLives, KillAtEveryStepOfALife) {
  std::vector<std::string> failures;
  for (uint64_t seed : life_seeds()) {
    // A world with completed files, a numbered file left open and
    // transactions the metadata journal still holds.
    const std::string w0 = world("w0");
    life(w0, workload(seed, 4));
    const Args args = workload(seed + 100, 3 * life_length());
    const std::string probe = copy(w0, "probe");
    const long steps = life(probe, args).steps;
    ASSERT_GT(steps, 10);
    const long stride = crash::sanitized() ? 7 : 1;
    for (long k = 1; k <= steps; k += stride) {
      const std::string w = copy(w0, "k");
      const rjl::LifeRun r = life(w, with(args, {"--kill-step", std::to_string(k)}));
      if (!r.ok) break;
      std::string where = "seed " + num(seed) + ", killed at step " + num(uint64_t(k)) + " (" + r.said + ")";
      if (k % 3 == 0) {
        // Twice in a row: the next life dies too, at a step of its start.
        const long j = 1 + (k * 7) % 40;
        const rjl::LifeRun r2 = life(w, with(workload(seed + 200, 2), {"--kill-step", num(uint64_t(j))}));
        where += ", then at step " + num(uint64_t(j)) + " (" + r2.said + ")";
      }
      note(&failures, where, finish(w));
    }
  }
  summary("a kill at every step");
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Two to six dead starts in a row, each killed at a random step or right
// after a random commit (wherever its threads then are), some running two
// starts in one process; then one clean start.
TEST_F(RjLives, DeadStartsInARowAtRandomMoments) {
  std::vector<std::string> failures;
  for (uint64_t seed : life_seeds()) {
    std::mt19937_64 rng(seed);
    const int rounds = 4 * life_length() / (crash::sanitized() ? 2 : 1);
    for (int round = 0; round < rounds; ++round) {
      const std::string w = world("r");
      life(w, workload(rng(), 3));
      const int dead = 2 + int(rng() % 5);
      std::string where = "seed " + num(seed) + " round " + num(uint64_t(round));
      for (int i = 0; i < dead; ++i) {
        Args a = workload(rng(), 2 + int(rng() % 6));
        if (rng() % 4 == 0) a = with(a, {"--starts", "2"});
        rjl::LifeRun r;
        if (rng() % 2) {
          r = life(w, with(a, {"--kill-step", num(1 + rng() % 60)}));
        } else {
          r = life(w, a, 1 + int(rng() % 4));
        }
        where += "; " + r.said;
      }
      note(&failures, where, finish(w));
    }
  }
  summary("dead starts in a row");
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Many dead starts in a row, some with a disk so full that not even the
// side file can take a record (a file-size limit of a few KiB): a start
// whose record of a synced file failed left that file without an entry,
// and the next start must read it, never delete it unread.
TEST_F(RjLives, DeadStartsInARowOnAFullDisk) {
  const uint64_t limits[] = {1344, 2000, 4096, 8192, 20000};
  std::vector<std::string> failures;
  for (uint64_t seed : life_seeds()) {
    std::mt19937_64 rng(seed + 1000);
    const int worlds = (crash::sanitized() ? 2 : 6) * life_length();
    for (int round = 0; round < worlds; ++round) {
      const std::string w = world("fulldead");
      const int dead = 20 + int(rng() % 20);
      for (int i = 0; i < dead; ++i) {
        Args a = {"--seed", num(rng()), "--commits", "3", "--kill-step", num(1 + rng() % 40), "--wait-ms", "5"};
        if (rng() % 10 < 3) a = with(a, {"--fsize", num(limits[rng() % 5])});
        // A life on a full disk may end by itself with the restore journal
        // switched off: only the world after it counts.
        rjl::run_life(w, a);
        ++lives_;
      }
      note(&failures, "seed " + num(seed) + " world " + num(uint64_t(round)) + " (" + num(uint64_t(dead)) +
                          " dead starts)",
           finish(w));
    }
  }
  summary("dead starts on a full disk");
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// A full disk at several levels (each file of the restore journal can grow
// only that far), while a start replays and takes over, and while it
// writes, syncs and rolls; the restore journal switches itself off and says
// so, the server goes on, and a start with room takes over what was kept,
// each transaction once.
TEST_F(RjLives, FullDiskAtSeveralLevels) {
  std::vector<std::string> failures;
  for (uint64_t seed : life_seeds()) {
    const std::vector<uint64_t> levels =
        crash::sanitized() ? std::vector<uint64_t>{4, 12} : std::vector<uint64_t>{2, 4, 8, 12, 20, 64};
    for (uint64_t kib : levels) {
      const std::string w = world("full");
      life(w, workload(seed, 4));
      // Few rolls: the files grow to the limit while the flusher writes.
      rjl::LifeRun r = life(w, {"--seed", num(seed + kib), "--commits", "12", "--roll", "5", "--tail",
                                "60", "--fsize", num(kib * 1024), "--end", "threads"});
      note(&failures, "seed " + num(seed) + ", " + num(kib) + " KiB (" + r.said + ")", finish(w));
      // The replay's own share: transactions only in the metadata journal.
      const std::string j = journal_only("fullj", 2 + int(kib / 4));
      life(j, with(workload(seed, 2), {"--fsize", num(kib * 1024)}));
      note(&failures, "seed " + num(seed) + ", " + num(kib) + " KiB during the replay", finish(j));
    }
  }
  summary("a full disk");
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Damage at every byte of the last record of a file a start reads (the
// numbered file a dead start left, and a temporary file whose recovery
// truncated the metadata journal) and in its middle: the start keeps the
// file as damaged and says so, takes what is whole before the damage, and
// every acknowledged transaction is once in the completed files or still
// in the kept file, unless the damage itself took its bytes.
TEST_F(RjLives, DamageAtEveryByteOfTheLastRecordAndInTheMiddle) {
  std::vector<std::string> failures;
  // A numbered file with synced transactions, left open by its start.
  const std::string left = world("left");
  life(left, {"--seed", "3", "--commits", "5", "--tail", "100", "--tail-all", "1", "--roll", "0",
              "--end", "exit"});
  // A temporary file whose recovery synced it and truncated the journal.
  const std::string temp = journal_only("temp", 5);
  life(temp, {"--kill-at", "tail"});
  const size_t stride = !crash::sanitized() ? (life_length() > 1 ? 1 : 7)
                        : crash::state_stride() > 1 ? 251 : 61;
  for (const std::string& base : {left, temp}) {
    std::string file;
    for (const std::string& p : rjl::open_files(base))
      if ((base == temp) == (p.find(".tmp.") != std::string::npos)) file = p.substr(base.size());
    ASSERT_FALSE(file.empty());
    const std::vector<uint8_t> bytes = rjw::read_all(base + file);
    const size_t last = rjl::last_item(bytes), mid = rjl::middle_item(bytes);
    ASSERT_GT(last, 0u);
    // Every byte of the record's item and record headers, then a sample
    // of its image (every byte in a longer run); a sanitizer build samples.
    const size_t every = crash::sanitized() ? 0 : 48;
    for (size_t at = last; at < bytes.size(); at += (at - last < every ? 1 : stride)) {
      const std::string w = copy(base, "d");
      cut(w + file, at);
      note(&failures, file + " cut at byte " + num(at),
           finish(w, true, rjl::touched(bytes, at, bytes.size())));
    }
    const struct {
      const char* what;
      size_t off;
      std::vector<uint8_t> with;
    } middle[] = {
        {"a length past the end", mid + 16, {0x00, 0x0F, 0xFF, 0xFF}},
        {"a bad magic", mid, {0x0B, 0xAD}},
        {"zeroed bytes", mid, std::vector<uint8_t>(100, 0)},
    };
    for (const auto& d : middle) {
      const std::string w = copy(base, "d");
      poke(w + file, d.off, d.with);
      note(&failures, file + " with " + d.what,
           finish(w, true, rjl::touched(bytes, d.off, d.off + d.with.size())));
    }
  }
  summary("damage");
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Two and three starts in one process, the last killed at each of its
// steps or ending with its threads running, stopped or not.
TEST_F(RjLives, SecondStartsInOneProcess) {
  std::vector<std::string> failures;
  for (uint64_t seed : life_seeds()) {
    const std::string w0 = world("s0");
    life(w0, workload(seed, 3));
    for (const char* end : {"exit", "threads", "stop"}) {
      const std::string w = copy(w0, "s");
      life(w, with(workload(seed + 1, 3, end), {"--starts", "3"}));
      note(&failures, std::string("seed ") + num(seed) + ", three starts ending " + end, finish(w));
    }
    const Args args = with(workload(seed + 2, 2), {"--starts", "2"});
    const std::string probe = copy(w0, "probe");
    const long steps = life(probe, args).steps;
    const long stride = crash::sanitized() ? 9 : 2;
    for (long k = steps / 2; k <= steps; k += stride) {
      const std::string w = copy(w0, "s");
      const rjl::LifeRun r = life(w, with(args, {"--kill-step", num(uint64_t(k))}));
      note(&failures, "seed " + num(seed) + ", two starts, killed at step " + num(uint64_t(k)) + " (" + r.said + ")",
           finish(w));
    }
  }
  summary("second starts in one process");
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
