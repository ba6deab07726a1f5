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
#include <set>
#include <string>
#include <vector>

#include "tests/metadata/journal/crash_fixture.h"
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

std::vector<uint8_t> read_path(const std::string& p) {
  std::vector<uint8_t> out;
  int r = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (r < 0) return out;
  uint8_t buf[65536];
  for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  ::close(r);
  return out;
}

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
    if (::access("/dev/shm", W_OK) == 0) {
      static int serial = 0;
      dir_ = "/dev/shm/xrfs-rjcrash-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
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
  void put_directory(const Files& f) {
    std::filesystem::remove_all(host_dir_);
    std::filesystem::create_directories(host_dir_);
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
    for (const auto& e : std::filesystem::directory_iterator(host_dir_)) {
      struct stat st;
      if (::stat(e.path().c_str(), &st) == 0) files_[st.st_ino] = int(files_.size());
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
  // holds replayed into the temporary file, the file synced, the journal
  // truncated (which acknowledges the items), and the restore journal told.
  void recover() {
    std::vector<uint64_t> items;
    for (const JTrans& t : journal_) {
      replay(t.cookies, t.lsn);
      items.insert(items.end(), t.cookies.begin(), t.cookies.end());
    }
    ASSERT_NE(jrnrec_replay_sync_hook, nullptr);
    jrnrec_replay_sync_hook();
    {
      std::lock_guard<std::mutex> g(m_);
      journal_.clear();
    }
    acknowledge(items);
    ASSERT_NE(jrnrec_replay_done_hook, nullptr);
    jrnrec_replay_done_hook();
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
  // in one of its files, every cookie of `once` exactly once in its
  // completed files and followed there by its inode record, no completed
  // file cut short. Empty when it holds.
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
    for (const auto& [n, bytes] : directory()) {
      if (n.rfind(prefix, 0) != 0) continue;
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
    for (uint64_t c : kept)
      if (!present.count(c)) return "item " + std::to_string(c) + " is lost";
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
  void commit_and_sync(const std::vector<uint64_t>& cookies, uint64_t lsn) {
    rjt::fake_trans t;
    t.lsn = lsn;
    for (uint64_t c : cookies) RestoreJournalInodeTrans(tp_of(&t), c, RJ_SETATTR);
    RestoreJournalCommit(tp_of(&t));
    RestoreJournalCheckTail(lsn + 1);
    acknowledge(cookies);
  }

  static trans_t* tp_of(rjt::fake_trans* t) { return rjt::tp_of(t); }

  static inline RjCrash* current_ = nullptr;
  std::mutex m_;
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
// takes the items before the damage, says so, and keeps the file (under a
// name no start takes over) instead of removing the items it could not read.
TEST_F(RjCrash, TakeOverKeepsATemporaryFileDamagedInItsMiddle) {
  journal_ = {{TRANS_LSN_MAKE(2, 4), {1}}, {TRANS_LSN_MAKE(2, 6), {2}}};
  RJ_Init();
  ASSERT_TRUE(RJ_enabled());
  recover();  // the start dies before its mount: its file stays recovered
  Files files = directory();
  std::string temp;
  for (const auto& [n, bytes] : files)
    if (n.find(".recovered.") != std::string::npos) temp = n;
  ASSERT_FALSE(temp.empty());
  std::vector<uint8_t>& bytes = files[temp];
  ASSERT_EQ(items_in(bytes), (std::multiset<uint64_t>{1, 2}));
  // The third item (the second setattr) loses its marker.
  size_t off = RJ_HEADER_SIZE, third = 0;
  rj_item_t h;
  const uint8_t* d;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(rj_next_item(bytes.data(), bytes.size(), &off, &h, &d), RJ_NEXT_ITEM);
  third = off;
  bytes[third] ^= 0xFF;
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
      auto c = items_in(b);
      completed.insert(c.begin(), c.end());
    }
    EXPECT_EQ(n.find(".taken."), std::string::npos) << n;
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(completed, (std::multiset<uint64_t>{1}));
  bool said = false;
  for (const auto& m : rjt::messages())
    if (m.second.find("is damaged after byte " + std::to_string(third)) != std::string::npos) said = true;
  EXPECT_TRUE(said);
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
