// A driver of the restore journal's lives, in a process of its own: it opens
// the small file system of rjfs.cpp, starts the restore journal as a mount
// does (RJ_Init, journal recovery with its replay, RJ_start, the writer, the
// threads), commits numbered transactions whose restore-journal items carry
// the transaction's number, rolls, and stops. Every commit that returned is
// written to <dir>/acks ("A n") before the next begins; "S n" is written
// before a commit begins.
//
// usage: rjdrv DIR [options]
//   --fresh            make the file system first
//   --count N          transactions to commit (default 20)
//   --first N          number of the first transaction (default: from acks)
//   --roll R           ask for a roll every R commits (0: never)
//   --stop MODE        end: "request" (stop request 3, default), "threads"
//                      (RestoreJournalStopThreads), "none" (exit at once)
//   --threads T        committing threads (default 1)
//   --maxmb M          RestoreJournalMaxMB
//   --second           after the end, start again in the same process and
//                      commit another --count transactions
//   --kill-at K        SIGKILL itself after K acknowledged commits
//   --fsname NAME      file-system name (default rjfs)
//   --epoch E --dump D superblock values of a fresh file system
//   --rjdir PATH       RestoreJournalDir (default DIR/rj)
//   --pace MS          pause between commits
//   --stop-early K     stop (as --stop says) from another thread after K acks
//   --start-lsn L      where the writer starts (a fresh file system's first life)
//   --nostart          recover and take over, then stop (request 3) at once
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/settings.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/journal/journal.h"
#include "metadata/journal/journal_format.h"
#include "metadata/journal/jrn_recover.h"
#include "metadata/journal/trans_dr_journal.h"
#include "metadata/journal/transaction.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "server/cfgtables.h"
#include "server/physio.h"
#include "server/rdwrlk.h"
#include "rjfs.h"

namespace {

std::string g_dir;
int g_ack_fd = -1;
uint64_t g_base_index = 0;
std::atomic<long> g_acked{0};
long g_kill_at = -1;
bool g_verbose = getenv("RJDRV_VERBOSE") != nullptr;

void msg_hook(int level, const char* text) {
  if (g_verbose || level >= 3) fprintf(stderr, "[msg %d] %s%s", level, text,
                                       (text[0] && text[strlen(text) - 1] == '\n') ? "" : "\n");
}
void syslog_hook(int level, const char* fmt, ...) {}
int event_hook(const char* ev, const char* text, uint32_t, uint32_t) {
  fprintf(stderr, "[event %s] %s\n", ev, text);
  return 0;
}

void log_line(const char* tag, long n) {
  char line[64];
  int len = snprintf(line, sizeof line, "%s %ld\n", tag, n);
  if (write(g_ack_fd, line, size_t(len)) != len) {
    perror("ack log");
    _exit(4);
  }
}

// ---- an inode item kind that journals the inode's image ----
struct ino_item_t {
  trans_item_t it;
  uint32_t sg;
  uint64_t blk;
  uint32_t off;
  uint8_t img[4096];
};
ino_item_t* ino_of(trans_item_t* i) { return reinterpret_cast<ino_item_t*>(i); }
void i_nop(trans_item_t*) {}
int i_trylock(trans_item_t*) { return TRANS_ITEM_SUCCESS; }
uint64_t i_committed(trans_item_t*, uint64_t lsn) { return lsn; }
void i_setcommit(trans_item_t* i, uint64_t lsn) { i->ti_commit_lsn = lsn; }
int i_format(trans_item_t* item, ic_journal_t* iclog, uint32_t offset, uint64_t tid, uint16_t split,
             uint32_t* split_offset, int* new_buffer) {
  ino_item_t* p = ino_of(item);
  uint32_t size = 0;
  uint8_t* buf = trans_layer.log_buffer(iclog, &size);
  uint64_t need = uint64_t(binodeblksize) + JOURNAL_OP_HEADER_SIZE + JOURNAL_BUF_TRAILER_SIZE;
  if (offset > size || size - offset < need) {
    *new_buffer = 1;
    return 1;
  }
  journal_op_header_t op{};
  op.jop_std_hdr = {JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_OP,
                    uint32_t(offset + JOURNAL_OP_HEADER_SIZE + binodeblksize)};
  op.jop_tid = tid;
  op.jop_type = JOURNAL_OP_INODE;
  op.jop_sg = p->sg;
  op.jop_physblk = p->blk;
  op.jop_offset = p->off;
  op.jop_len = binodeblksize;
  journal_op_header_encode(&op, buf, offset);
  memcpy(buf + offset + JOURNAL_OP_HEADER_SIZE, p->img, binodeblksize);
  return 0;
}
void i_flush(trans_item_t* item) {
  pthread_mutex_lock(trans_layer.ail_lock);
  Trans_ail_delete(item);
  free(item);
}
void i_flushbuf(trans_item_t*) { abort(); }
void i_abort(trans_item_t* item) {
  if (item->ti_state & TRANS_ITEM_IN_AIL) return;
  free(item);
}
uint32_t i_size(trans_item_t*) { return binodeblksize + JOURNAL_OP_HEADER_SIZE; }
const trans_item_ops_t ino_ops = {i_nop,      i_nop,  i_trylock, i_nop,     i_committed, i_setcommit,
                                  i_format,   i_flush, i_flushbuf, i_abort, i_size};

idinode_t g_before;
const idinode_t* find_inode_item(trans_t*, uint64_t) { return &g_before; }

uint64_t cookie(uint32_t k) { return g_base_index + k; }

idinode_t make_inode(long n, uint32_t mode) {
  idinode_t d;
  memset(&d, 0, sizeof d);
  d.idi_marker_st = 0x4E6F;
  d.idi_marker_en = 0x4465;
  d.idi_mode = mode;
  d.idi_size = uint64_t(n);
  d.idi_seqno = uint64_t(n);
  d.idi_gen = 1;
  return d;
}

void add_inode(trans_t* tp, uint64_t c, const idinode_t& d) {
  auto* p = static_cast<ino_item_t*>(calloc(1, sizeof(ino_item_t)));
  inode_location_t loc = inode_locate(c);
  p->sg = loc.sg;
  p->blk = loc.fs_block;
  p->off = loc.byte_offset;
  if (idinode_to_binode(&d, p->img) != 0) {
    fprintf(stderr, "idinode_to_binode refused\n");
    _exit(5);
  }
  p->it.ti_type = TRANS_ITEM_TYPE_INODE;
  p->it.ti_ops = &ino_ops;
  p->it.ti_trans = tp;
  Trans_add_item(tp, &p->it);
  tp->t_state |= TRANS_STATE_DIRTY;
  p->it.ti_tirp->tir_flags |= TIR_DIRTY;
}

constexpr uint32_t kDir = 0, kDir2 = 1, kShared = 2, kFiles = 8, kFileSlots = 1000;

void check(int rc, const char* what) {
  if (rc != 0) fprintf(stderr, "builder %s refused\n", what);
}

void commit_one(long n) {
  log_line("S", n);
  trans_t* tp = Trans_start(TRANS_SB_TYPE, 0, 16384);
  const uint64_t dir = cookie(kDir), dir2 = cookie(kDir2), shared = cookie(kShared);
  const uint64_t file = cookie(kFiles + uint32_t(n % kFileSlots));
  char name[32], name2[32];
  snprintf(name, sizeof name, "t%08ld", n);
  snprintf(name2, sizeof name2, "r%08ld", n);
  idinode_t fi = make_inode(n, 0100644), di = make_inode(n, 040755);
  switch (n % 4) {
    case 0:
    case 1:
      check(RestoreJournalLinkTrans(tp, RJ_CREATE, 0, dir, file, name), "link");
      check(RestoreJournalDinodeTrans(tp, RJ_CHILD_INODE, file, &fi), "child");
      check(RestoreJournalDinodeTrans(tp, RJ_PARENT_INODE, dir, &di), "parent");
      add_inode(tp, file, fi);
      add_inode(tp, dir, di);
      break;
    case 2:
      check(RestoreJournalInodeOp(tp, RJ_SETATTR, RJ_CHILD_INODE, shared, &fi), "setattr");
      add_inode(tp, shared, fi);
      break;
    case 3:
      check(RestoreJournalRenameTrans(tp, dir, dir2, file, 0, name, name2), "rename");
      check(RestoreJournalDinodeTrans(tp, RJ_PREVCHILD_INODE, file, &fi), "prevchild");
      check(RestoreJournalDinodeTrans(tp, RJ_PREVPARENT_INODE, dir, &di), "prevparent");
      check(RestoreJournalDinodeTrans(tp, RJ_PARENT_INODE, dir2, &di), "parent");
      add_inode(tp, file, fi);
      add_inode(tp, dir, di);
      add_inode(tp, dir2, di);
      break;
  }
  RestoreJournalMDJournalItems(tp);
  Trans_commit(tp, TRANS_SYNC);
  log_line("A", n);
  long acked = ++g_acked;
  if (g_kill_at >= 0 && acked >= g_kill_at) raise(SIGKILL);
}

long next_from_acks(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  long hi = 0;
  if (!f) return 1;
  char tag[8];
  long n;
  while (fscanf(f, "%7s %ld", tag, &n) == 2)
    if (n > hi) hi = n;
  fclose(f);
  return hi + 1;
}

void find_base() {
  // The first inode number whose slot is the first of metadata block 1024.
  for (uint64_t i = 0; i < (uint64_t{1} << 24); i += 8) {
    inode_location_t l = inode_locate(i);
    if (l.sg == 0 && l.fs_block == 1024 && l.byte_offset == 0) {
      g_base_index = i;
      break;
    }
  }
  inode_location_t last = inode_locate(cookie(kFiles + kFileSlots));
  if (g_base_index == 0 || last.fs_block >= 4096) {
    fprintf(stderr, "no inode range found (%" PRIu64 ")\n", last.fs_block);
    _exit(5);
  }
}

struct Opts {
  bool fresh = false, second = false, nostart = false;
  std::string rjdir;
  long pace_ms = 0;
  long stop_early = -1;
  uint64_t start_lsn = 0;
  long count = 20, first = -1, roll = 0;
  int threads = 1, maxmb = 0;
  std::string stop = "request", fsname = "rjfs";
  unsigned long long epoch = 0x1122334455667788ull;
  unsigned dump = 7;
};

void start_life(const Opts& o) {
  RestoreJournal = 1;
  RestoreJournalMaxMB = o.maxmb;
  RestoreJournalMaxHours = 0;
  Trans_init();
  rj_hooks.find_inode_item = find_inode_item;
  RJ_Init();
  rdwrlk_wlock(&sb_lock);
  if (sb_get() != 0) {
    fprintf(stderr, "sb_get failed\n");
    _exit(6);
  }
  uint64_t next = 0;
  int rc = Journal_recover(64, &next);
  if (rc != 0) fprintf(stderr, "Journal_recover: %d\n", rc);
  if (!RDWRLK_MYWLOCK(&sb_lock)) rdwrlk_wlock(&sb_lock);
  if (getenv("RJDRV_KILL_BEFORE_TAKEOVER")) raise(SIGKILL);
  RJ_start();
  rdwrlk_wunlock(&sb_lock);
  if (o.start_lsn) next = o.start_lsn;
  ic_journal_init(next);
  Trans_install_hooks();
  rj_hooks.find_inode_item = find_inode_item;
  StartRestoreJournalThreads();
  fprintf(stderr, "started: next_lsn 0x%" PRIx64 " RJ %d seqno 0x%x\n", next, RestoreJournal,
          icSB->sb_RJseqno);
}

void run_commits(const Opts& o, long first) {
  std::atomic<long> next{first};
  const long end = first + o.count;
  std::atomic<long> since_roll{0};
  auto body = [&] {
    if (o.threads > 1) Pio_thread_setup();
    for (;;) {
      long n = next++;
      if (n >= end) break;
      commit_one(n);
      if (o.pace_ms) usleep(useconds_t(o.pace_ms) * 1000);
      if (o.roll > 0 && ++since_roll % o.roll == 0) {
        uint32_t s = RestoreJournalFileRequest(RJ_FILE_ROLL);
        if (g_verbose) fprintf(stderr, "rolled: 0x%x\n", s);
      }
    }
    if (o.threads > 1) Pio_thread_clear();
  };
  std::thread stopper;
  if (o.stop_early >= 0)
    stopper = std::thread([&] {
      while (g_acked.load() < o.stop_early) std::this_thread::yield();
      if (o.stop == "threads") RestoreJournalStopThreads(30000);
      else RestoreJournalFileRequest(RJ_FILE_STOP);
    });
  if (o.threads <= 1) {
    body();
  } else {
    // With several threads the numbers are taken in order but committed in
    // any order: the acks file says which were acknowledged.
    std::vector<std::thread> pool;
    for (int t = 0; t < o.threads; ++t) pool.emplace_back(body);
    for (auto& th : pool) th.join();
  }
  if (stopper.joinable()) stopper.join();
}

void end_life(const Opts& o) {
  if (o.stop == "request") {
    uint32_t s = RestoreJournalFileRequest(RJ_FILE_STOP);
    fprintf(stderr, "stopped: 0x%x RJ %d\n", s, RestoreJournal);
  } else if (o.stop == "threads") {
    int rc = RestoreJournalStopThreads(30000);
    fprintf(stderr, "threads stopped: %d\n", rc);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: rjdrv DIR [options]\n");
    return 2;
  }
  g_dir = argv[1];
  Opts o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        fprintf(stderr, "missing value for %s\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--fresh") o.fresh = true;
    else if (a == "--second") o.second = true;
    else if (a == "--nostart") o.nostart = true;
    else if (a == "--count") o.count = atol(val().c_str());
    else if (a == "--first") o.first = atol(val().c_str());
    else if (a == "--roll") o.roll = atol(val().c_str());
    else if (a == "--stop") o.stop = val();
    else if (a == "--threads") o.threads = atoi(val().c_str());
    else if (a == "--maxmb") o.maxmb = atoi(val().c_str());
    else if (a == "--kill-at") g_kill_at = atol(val().c_str());
    else if (a == "--fsname") o.fsname = val();
    else if (a == "--rjdir") o.rjdir = val();
    else if (a == "--stop-early") o.stop_early = atol(val().c_str());
    else if (a == "--start-lsn") o.start_lsn = strtoull(val().c_str(), nullptr, 0);
    else if (a == "--pace") o.pace_ms = atol(val().c_str());
    else if (a == "--epoch") o.epoch = strtoull(val().c_str(), nullptr, 0);
    else if (a == "--dump") o.dump = unsigned(strtoul(val().c_str(), nullptr, 0));
    else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  lib_hooks.msg_hook = msg_hook;
  lib_hooks.syslog_hook = syslog_hook;
  lib_hooks.event_hook = event_hook;
  rjattack::open_fs(g_dir, o.fresh, o.epoch, o.dump);
  set_fs_name(o.fsname.c_str());
  snprintf(RestoreJournalDir, sizeof RestoreJournalDir, "%s",
           o.rjdir.empty() ? (g_dir + "/rj").c_str() : o.rjdir.c_str());
  find_base();
  g_before = make_inode(0, 0100644);
  const std::string acks = g_dir + "/acks";
  long first = o.first >= 0 ? o.first : next_from_acks(acks);
  g_ack_fd = open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);

  start_life(o);
  if (o.nostart) {
    end_life(o);
    _exit(0);
  }
  run_commits(o, first);
  end_life(o);
  if (o.second) {
    // A second start in the same process.
    first += o.count;
    fprintf(stderr, "second start\n");
    if (ic_journal_stop_for_test(30000) != 0) fprintf(stderr, "journal did not stop\n");
    trans_reset_for_test();
    trans_layer_reset_for_test();
    start_life(o);
    run_commits(o, first);
    end_life(o);
  }
  _exit(0);
}
