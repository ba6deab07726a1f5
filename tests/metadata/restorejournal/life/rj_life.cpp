// One life of the restore journal in a process of its own, over a world
// (rj_world.h): the start of a mount (RJ_Init, recovery's replay of what the
// metadata journal holds with its hooks in recovery's order, the truncate,
// RJ_start), the threads, commits, tail moves and rolls, and an end. A test
// kills the process from outside with SIGKILL: at a file step it names
// (the life stops right after that step and says so on descriptor 4), or
// whenever it likes. With a file-size limit every write of the restore
// journal past that many bytes of its file fails, as on a full disk (the
// world's own files are written without the limit).
//
//   rj_life WORLD [--seed S] [--commits N] [--starts K] [--kill-step K]
//           [--fsize BYTES] [--roll PERCENT] [--tail PERCENT]
//           [--end exit|roll|threads|stop|hold] [--kill-at TEXT [--kill-nth N]]
//           [--pause-at TEXT] [--zero-journal LSN]
//           [--wait-ms MS] [--progress 1] [--tail-all 1]
//
// --starts runs that many starts in this process, one after the other (each
// with its recovery), --end says how the last one ends: exit (the process
// ends with the threads running), roll (a roll, then that), threads (the
// threads are ended, the file keeps its name), stop (the stop request
// completes the file) or hold (what is queued is synced, "holding" is
// reported and the process waits, its files open, until it is killed).
// --tail-all moves the tail past every commit when it moves. On
// descriptor 4 (when open) the life reports "killed K" at its kill step and
// "steps N" when it ends; --kill-at kills at the Nth step whose description
// holds TEXT ("commit", "tail", "acknowledged", "superblock", "recovered"
// after recovery's done hook, or a file step: "create", "write", "sync",
// "dir sync", "rename", "unlink", "listed" (a take-over listed the folder)
// and the file's name); --pause-at stops the process (SIGSTOP) at the first
// step whose description holds TEXT, after reporting "paused K"; the test
// goes on with it by SIGCONT. --zero-journal empties the metadata journal
// before the first start, as zeroing its area does: its LSNs count from LSN
// again (the world's journal keeps the earlier transactions for the
// reader). --wait-ms sets the period of the threads' timed waits;
// --progress reports "tx N" after each commit.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "server/rdwrlk.h"
#include "tests/metadata/restorejournal/rj_world.h"

namespace {

std::string g_world;
std::atomic<long> g_steps{0};
long g_kill_step = 0;
std::string g_kill_at;  // kill at the g_kill_nth step whose description holds this
long g_kill_nth = 1;
std::string g_pause_at;  // stop at the first step whose description holds this
bool g_paused = false;
std::atomic<long> g_kill_seen{0};
bool g_progress = false;
rlim_t g_fsize = RLIM_INFINITY;
std::mutex g_world_io;  // the world's writes lift the file-size limit

void report(const std::string& text) {
  std::string line = text + "\n";
  ssize_t n;
  do n = ::write(4, line.data(), line.size());
  while (n < 0 && errno == EINTR);
}

void log_line(const char* text) {
  std::string line = std::to_string(getpid()) + ": " + text;
  if (line.empty() || line.back() != '\n') line += "\n";
  int fd = ::open(rjw::log_path(g_world).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

// A step that changes what is on disk has happened: at the kill step the
// life says so and waits for its end.
void step(const char* what) {
  long n = ++g_steps;
  bool named = !g_kill_at.empty() && strstr(what, g_kill_at.c_str()) && ++g_kill_seen == g_kill_nth;
  if ((g_kill_step && n == g_kill_step) || named) {
    report("killed " + std::to_string(n) + " " + what);
    for (;;) pause();
  }
  if (!g_pause_at.empty() && !g_paused && strstr(what, g_pause_at.c_str())) {
    g_paused = true;
    report("paused " + std::to_string(n) + " " + what);
    raise(SIGSTOP);
  }
}

void set_fsize(rlim_t limit) {
  rlimit r{limit, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &r);
}

// The world's files are the metadata device, not the restore journal's
// folder: they are written without the limit.
template <typename F>
void world_io(F f) {
  std::lock_guard<std::mutex> g(g_world_io);
  if (g_fsize != RLIM_INFINITY) set_fsize(RLIM_INFINITY);
  f();
  if (g_fsize != RLIM_INFINITY) set_fsize(g_fsize);
}

[[noreturn]] void fail(const std::string& what) {
  report("failed " + what);
  fprintf(stderr, "rj_life: %s\n", what.c_str());
  _exit(3);
}

void write_at(const std::string& path, const std::vector<uint8_t>& b, bool append) {
  world_io([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0), 0600);
    if (fd < 0) fail("open " + path);
    ssize_t n = append ? ::write(fd, b.data(), b.size()) : ::pwrite(fd, b.data(), b.size(), 0);
    if (n != ssize_t(b.size()) || fdatasync(fd) != 0) fail("write " + path);
    ::close(fd);
  });
}

// ---- the superblock word ----
void sb_written() {
  std::vector<uint8_t> b;
  rjw::put32(&b, icSB->sb_RJseqno);
  write_at(rjw::sb_path(g_world), b, false);
  step("superblock");
}

// ---- transactions ----
struct LifeTrans {
  rj_list_t list{nullptr, nullptr};
  uint64_t lsn = 0;
};
LifeTrans* lt(trans_t* tp) { return reinterpret_cast<LifeTrans*>(tp); }

void install_hooks() {
  rj_hooks.trans_list = [](trans_t* tp) { return &lt(tp)->list; };
  rj_hooks.trans_lsn = [](trans_t* tp) { return lt(tp)->lsn; };
  rj_hooks.find_inode_item = [](trans_t*, uint64_t) -> const idinode_t* { return nullptr; };
  rj_hooks.dr_add = [](trans_t*, const void*, uint32_t) { return 0; };
  rj_hooks.sb_get = [] { return 0; };
  rj_hooks.sb_put = [] {
    sb_written();
    return 0;
  };
  rj_hooks.sb_trans = [](void (*change)(superblock_t*)) {
    change(icSB);
    sb_written();
    return 0;
  };
  rj_hooks.journal_force = [] {};
}

std::vector<uint8_t> op_item(const rjw::Op& o, uint64_t lsn) {
  std::vector<uint8_t> rec = rjw::op_record(o);
  std::vector<uint8_t> item(RJ_ITEM_HDR_SIZE + rec.size());
  rj_item_t h{RJ_ITEM_MAGIC, o.type, lsn, uint32_t(rec.size()), RJ_ITEM_MAGIC2};
  rj_item_hdr_encode(&h, item.data());
  std::memcpy(item.data() + RJ_ITEM_HDR_SIZE, rec.data(), rec.size());
  return item;
}

// The metadata journal, its tail and the next LSN and transaction number.
// Only the transactions of its current life (after the last zeroing) are
// in it; the world keeps the earlier ones for the reader.
struct Journal {
  std::vector<rjw::Tx> txs;
  uint64_t tail = 0;
  uint64_t lsn = 0;  // of the log buffer being filled
  uint64_t txid = 0;
};

Journal load_journal(uint64_t first_lsn) {
  Journal j;
  uint64_t whole = 0;
  std::vector<rjw::Tx> all = rjw::read_journal(g_world, &whole);
  // A record torn by a kill was never committed: it goes before the next.
  world_io([&] {
    if (truncate(rjw::journal_path(g_world).c_str(), off_t(whole)) != 0 && errno != ENOENT)
      fail("truncate journal");
  });
  const rjw::Life life = rjw::read_life(g_world);
  if (life.first_lsn) first_lsn = life.first_lsn;
  for (size_t i = 0; i < all.size(); ++i) {
    j.txid = all[i].txid;
    if (i >= life.first_tx) j.txs.push_back(all[i]);
  }
  j.tail = rjw::read_tail(g_world);
  j.lsn = j.tail ? j.tail : first_lsn;
  for (const rjw::Tx& t : j.txs)
    if (!rjw::lsn_below(t.lsn, j.lsn)) j.lsn = t.lsn + 1;
  return j;
}

// Zeroes the journal: its transactions so far are of an earlier life, its
// tail and LSNs start again at first_lsn.
void zero_journal(uint64_t first_lsn) {
  const size_t n = rjw::read_journal(g_world).size();
  write_at(rjw::life_path(g_world), rjw::encode_life({n, first_lsn}), false);
  std::vector<uint8_t> b;
  rjw::put64(&b, first_lsn);
  write_at(rjw::tail_path(g_world), b, false);
}

void acknowledge(uint64_t from, uint64_t to) {
  if (!rjw::lsn_below(from, to)) return;
  write_at(rjw::acked_path(g_world), rjw::encode_range({from, to}), true);
  step("acknowledged");
}

void move_tail(Journal* j, uint64_t to, bool acked) {
  if (!rjw::lsn_below(j->tail, to)) return;
  if (acked) {
    // Only transactions committed by now are acknowledged: a life killed
    // before its tail is written leaves the LSNs above them to the next
    // life, whose transactions the restore journal may never hold (it may
    // be off then, and say so).
    uint64_t committed = j->tail;
    for (const rjw::Tx& t : j->txs)
      if (!rjw::lsn_below(t.lsn, committed)) committed = t.lsn + 1;
    acknowledge(j->tail, rjw::lsn_below(committed, to) ? committed : to);
  }
  std::vector<uint8_t> b;
  rjw::put64(&b, to);
  write_at(rjw::tail_path(g_world), b, false);
  step("tail");
  j->tail = to;
  // The writer fills no log buffer behind its tail.
  if (rjw::lsn_below(j->lsn, to)) j->lsn = to;
}

// Recovery as Journal_recover runs it: each committed transaction at or
// above the tail replayed (the restore journal's hook for each DR
// operation, then the release of what it kept for the transaction), the
// sync hook, the truncate, the done hook.
void recover(Journal* j) {
  std::list<std::vector<uint8_t>> keep;
  bool replayed_any = false;
  uint64_t next = j->lsn;
  for (const rjw::Tx& t : j->txs) {
    if (rjw::lsn_below(t.lsn, j->tail)) continue;
    replayed_any = true;
    std::vector<jrnrec_op_t> ops;
    std::map<uint64_t, bool> imaged;
    for (const rjw::Op& o : t.ops)
      for (uint64_t c : {o.cookie, o.parent}) {
        if (!c || imaged[c]) continue;
        imaged[c] = true;
        keep.push_back(rjw::image(c, t.txid));
        inode_location_t loc = inode_locate(c);
        ops.push_back({t.txid, JOURNAL_OP_INODE, loc.sg, loc.fs_block, loc.byte_offset,
                       binodeblksize, keep.back().data(), nullptr, 0, 0});
      }
    for (const rjw::Op& o : t.ops) {
      keep.push_back(op_item(o, 0));
      keep.back().resize((keep.back().size() + 7) & ~size_t{7}, 0);
      ops.push_back({t.txid, JOURNAL_OP_DR, 0, 0, 0, uint32_t(keep.back().size()),
                     keep.back().data(), nullptr, 0, 0});
    }
    for (size_t i = 0; i + 1 < ops.size(); ++i) ops[i].jro_next = &ops[i + 1];
    jrnrec_trans_t tr{};
    tr.jrt_lsn = t.lsn;
    tr.jrt_tid = t.txid;
    tr.jrt_committed = 1;
    tr.jrt_numops = tr.jrt_opcount = int(ops.size());
    tr.jrt_ops_head = ops.data();
    tr.jrt_ops_tail = &ops.back();
    for (jrnrec_op_t& op : ops)
      if (op.jro_type == JOURNAL_OP_DR && jrnrec_write_dr_hook)
        jrnrec_write_dr_hook(&op, &tr);
    jrnrec_dr_view_release(&tr);
    if (!rjw::lsn_below(t.lsn, next)) next = t.lsn + 1;
  }
  bool synced = false;
  if (RestoreJournal && jrnrec_replay_sync_hook) {
    jrnrec_replay_sync_hook();
    synced = RJ_enabled() != 0;
  }
  // The truncate: nothing the journal held is replayed again.
  if (replayed_any || rjw::lsn_below(j->tail, next)) move_tail(j, next, synced);
  j->lsn = next;
  if (jrnrec_replay_done_hook) jrnrec_replay_done_hook(next);
  step("recovered");
}

void commit(Journal* j, std::mt19937_64& rng) {
  rjw::Tx t;
  t.txid = ++j->txid;
  t.lsn = j->lsn;
  int nops = 1 + int(rng() % 3);
  std::vector<uint64_t> used;
  auto fresh = [&] {
    for (;;) {
      uint64_t c = 2 + rng() % 40;
      bool seen = false;
      for (uint64_t u : used) seen |= u == c;
      if (!seen) {
        used.push_back(c);
        return c;
      }
    }
  };
  for (int k = 0; k < nops; ++k) {
    rjw::Op o;
    if (rng() % 3 == 0) {
      o.type = rjw::kCreate;
      o.cookie = fresh();
      o.parent = fresh();
      o.name = "n" + std::to_string(t.txid) + "_" + std::to_string(k);
    } else {
      o.type = rjw::kSetattr;
      o.cookie = fresh();
    }
    t.ops.push_back(o);
  }
  // The transaction's items, as the file-system code builds them.
  LifeTrans lt_;
  lt_.lsn = t.lsn;
  auto* tp = reinterpret_cast<trans_t*>(&lt_);
  if (RJ_enabled()) {
    for (const rjw::Op& o : t.ops) {
      std::vector<uint8_t> rec = rjw::op_record(o);
      RJ_add_item(tp, o.type, rec.data(), uint32_t(rec.size()));
      for (auto [type, cookie] : rjw::needed(o)) {
        std::vector<uint8_t> ir(RJ_INODE_REC_HDR + binodeblksize);
        std::vector<uint8_t> img = rjw::image(cookie, t.txid);
        rj_encode_inode_rec(ir.data(), cookie, 0x5EED, img.data(), binodeblksize);
        RJ_add_item(tp, type, ir.data(), uint32_t(ir.size()));
      }
    }
  }
  // Committed once its record is whole in the metadata journal; then the
  // journal's callback hands the items to the restore journal.
  write_at(rjw::journal_path(g_world), rjw::encode_tx(t), true);
  step("commit");
  j->txs.push_back(t);
  RestoreJournalCommit(tp);
  if (g_progress) report("tx " + std::to_string(t.txid));
  for (rj_node_t* n = lt_.list.head; n;) {
    rj_node_t* next = n->next;
    rj_node_free(n);
    n = next;
  }
  // The next transaction shares the log buffer, or takes a later one.
  if (rng() % 2) j->lsn += 1 + rng() % 3;
}

bool g_tail_all = false;

void tail_move(Journal* j, std::mt19937_64& rng) {
  // The tail passes what the oldest active items allow: up to some
  // committed transaction, or past all of them.
  std::vector<uint64_t> candidates;
  for (const rjw::Tx& t : j->txs)
    if (rjw::lsn_below(j->tail, t.lsn)) candidates.push_back(t.lsn);
  candidates.push_back(j->lsn + 1);
  uint64_t to = g_tail_all ? candidates.back() : candidates[rng() % candidates.size()];
  if (rng() % 2) RestoreJournalRequestFlush(to);
  RestoreJournalCheckTail(to);
  RestoreJournalAssertTail(to);
  move_tail(j, to, RJ_enabled() != 0);
}

struct Options {
  uint64_t seed = 1;
  int commits = 6;
  int starts = 1;
  int roll = 25;
  int tail = 50;
  std::string end = "exit";
  uint32_t wait_ms = 20;
  uint64_t zero = 0;
};

void one_start(Journal* j, const Options& o, std::mt19937_64& rng) {
  // A second start in this process: the earlier start's threads read the
  // switch until RJ_Init ends them.
  std::atomic_ref<int>(RestoreJournal).store(1, std::memory_order_release);
  RJ_Init();
  if (RJ_enabled()) recover(j);
  rdwrlk_wlock(&sb_lock);
  RJ_start();
  rdwrlk_wunlock(&sb_lock);
  StartRestoreJournalThreads();
  for (int i = 0; i < o.commits; ++i) {
    commit(j, rng);
    if (int(rng() % 100) < o.tail) tail_move(j, rng);
    if (int(rng() % 100) < o.roll) RestoreJournalFileRequest(RJ_FILE_ROLL);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: rj_life WORLD [options]\n");
    return 2;
  }
  g_world = argv[1];
  Options o;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seed") o.seed = strtoull(v.c_str(), nullptr, 10);
    else if (k == "--commits") o.commits = atoi(v.c_str());
    else if (k == "--starts") o.starts = atoi(v.c_str());
    else if (k == "--kill-step") g_kill_step = atol(v.c_str());
    else if (k == "--fsize") g_fsize = rlim_t(strtoull(v.c_str(), nullptr, 10));
    else if (k == "--roll") o.roll = atoi(v.c_str());
    else if (k == "--tail") o.tail = atoi(v.c_str());
    else if (k == "--end") o.end = v;
    else if (k == "--kill-at") g_kill_at = v;
    else if (k == "--kill-nth") g_kill_nth = atol(v.c_str());
    else if (k == "--wait-ms") o.wait_ms = uint32_t(atol(v.c_str()));
    else if (k == "--progress") g_progress = v == "1";
    else if (k == "--tail-all") g_tail_all = v == "1";
    else if (k == "--pause-at") g_pause_at = v;
    else if (k == "--zero-journal") o.zero = strtoull(v.c_str(), nullptr, 0);
    else {
      fprintf(stderr, "rj_life: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  signal(SIGXFSZ, SIG_IGN);
  if (g_fsize != RLIM_INFINITY) set_fsize(g_fsize);

  lib_hooks.msg_hook = [](int, const char* text) { log_line(text); };
  lib_hooks.event_hook = [](const char* name, const char* text, uint32_t, uint32_t) {
    log_line((std::string("event ") + name + ": " + text).c_str());
    return 0;
  };
  if (binode_set_geometry_fs(int(rjw::kInodeBytes), int(rjw::kFsBlock)) != 0) fail("geometry");
  set_fs_name(rjw::kFsName);
  snprintf(RestoreJournalDir, sizeof RestoreJournalDir, "%s", rjw::rj_dir(g_world).c_str());
  RestoreJournalMaxHours = 0;
  RestoreJournalMaxMB = 0;
  sb_init();
  icSB->sb_Epoch = rjw::kEpoch;
  icSB->sb_DumpSeqno = rjw::kDumpSeqno;
  icSB->sb_RJseqno = rjw::read_sb(g_world);
  install_hooks();
  rj_wait_period_for_test(o.wait_ms);
  rj_step_hook = [](int kind, const char* path, const char*, int) {
    static const char* names[] = {"", "create", "write", "sync", "dir sync", "rename", "unlink", "listed"};
    std::string what = (kind >= 1 && kind <= 7) ? names[kind] : "step";
    const char* slash = path ? strrchr(path, '/') : nullptr;
    what += std::string(" ") + (slash ? slash + 1 : (path ? path : ""));
    step(what.c_str());
  };

  std::mt19937_64 rng(o.seed);
  if (o.zero) zero_journal(o.zero);
  // Past 2^32 from the start, and the journal's cycle turns soon.
  Journal j = load_journal((uint64_t{5} << 32) | 0xFFFFFFF0u);
  for (int s = 0; s < o.starts; ++s) one_start(&j, o, rng);
  if (o.end == "stop") {
    RestoreJournalFileRequest(RJ_FILE_STOP);
    RestoreJournalStopThreads(60000);
  } else if (o.end == "roll") {
    RestoreJournalFileRequest(RJ_FILE_ROLL);
  } else if (o.end == "threads") {
    RestoreJournalStopThreads(60000);
  } else if (o.end == "hold") {
    // What is queued reaches the open file and the disk; the tail stays.
    RestoreJournalCheckTail(j.lsn + 1);
    report("holding");
    for (;;) pause();
  }
  report("steps " + std::to_string(g_steps.load()));
  _exit(0);
}
