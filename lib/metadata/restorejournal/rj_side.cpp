// The side file: what a start needs to know of the restore journal's files
// that no file of the format may hold (see rj_int.h). Two slots take turns;
// each carries a generation and a checksum, so that a write torn by a crash
// leaves the other slot, one generation older, good. A slot is written in
// place and forced to disk on its own.
//
// Several processes of one file system may share the folder: every change
// is made under an exclusive lock of the side file, on the newest slot as
// the file holds it then, so that no process writes over another's
// entries. A slot is RJ_SIDE_SLOT bytes or a multiple of it (the file's
// size is two slots): when the entries of files that still await their
// take-over outgrow it, the side file is made again with larger slots under
// a new name and renamed over the old one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "disks/crc.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "metadata/sb/sb.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

namespace {

using md::get_be32;
using md::get_be64;
using md::put_be32;
using md::put_be64;

// A slot: u32 magic, u32 version, u64 generation, u64 newest temporary
// stamp and u32 highest file number in the folder when the side file was
// made (files up to those are older than it: unknown when they have no
// entry), u32 entries, u64 the highest LSN recorded in the current journal
// life, u32 the first file number of that life, u32 the slot's size, 8 zero
// bytes; the entries (u32 kind, u32 flags, u64 id, u64 synced length, u64
// highest LSN, u64 the file system's epoch when recorded, 0: not known);
// the CRC-32 of everything before it in its last four bytes.
constexpr uint32_t SIDE_MAGIC = 0x524A5346;  // "RJSF"
constexpr uint32_t SIDE_VERSION = 2;
constexpr size_t HDR = 64;
constexpr size_t ENTRY = 40;
constexpr uint32_t FLAG_COMPLETED = 1;
// Every transaction of the file is in a completed file: it only awaits its
// removal.
constexpr uint32_t FLAG_CONSUMED = 2;
// The upper half of the flags: how many operations of its highest LSN the
// file holds (0: not known), so that a start can tell, for that LSN, whether
// the replay holds more than the file did after the file was collected.
constexpr int OPS_SHIFT = 16;
constexpr uint32_t OPS_MAX = 0xFFFF;
// How long a start waits for the side file's lock: a process that holds it
// longer is stopped or hung, and the start does without it.
constexpr int LOCK_WAIT_SECONDS = 10;
constexpr size_t MAX_SLOT = size_t{1} << 24;

size_t capacity(size_t slot) { return (slot - HDR - 4) / ENTRY; }

struct entry_t {
  uint32_t flags = 0;
  uint64_t synced = 0;
  uint64_t max_lsn = 0;
  uint64_t epoch = 0;
};
using key_t = std::pair<uint32_t, uint64_t>;  // kind, id

// What a slot says.
struct state_t {
  uint64_t generation = 0;
  uint64_t legacy_stamp = 0;
  uint32_t legacy_seq = 0;
  rj_side_life_t life;
  std::map<key_t, entry_t> entries;
};

// A change not yet written: applied again on top of whatever the file holds
// when it is written.
struct change_t {
  enum { SET, FORGET, COMPLETED, CONSUMED, LIFE } what;
  key_t key;
  entry_t entry;
  rj_side_life_t life;
};

struct side_t {
  std::mutex m;
  int fd = -1;
  std::string path;
  size_t slot = RJ_SIDE_SLOT;
  state_t st;
  std::vector<change_t> pending;
};
side_t& side() {
  static auto* s = new side_t;
  return *s;
}

std::string side_path() {
  return std::string(RestoreJournalDir) + "/.restore_journal-" + lib_settings.fs_name + ".state";
}

void apply(state_t* st, const change_t& c) {
  switch (c.what) {
    case change_t::SET: {
      entry_t& e = st->entries[c.key];
      e = c.entry;
      // The highest LSN of this journal life (unsigned, as LSNs compare).
      if (c.entry.max_lsn > st->life.hi_lsn) st->life.hi_lsn = c.entry.max_lsn;
      break;
    }
    case change_t::FORGET:
      st->entries.erase(c.key);
      break;
    case change_t::COMPLETED:
    case change_t::CONSUMED: {
      auto it = st->entries.find(c.key);
      if (it != st->entries.end())
        it->second.flags |= c.what == change_t::COMPLETED ? FLAG_COMPLETED : FLAG_CONSUMED;
      break;
    }
    case change_t::LIFE:
      st->life = c.life;
      break;
  }
}

void encode(const state_t& st, uint64_t generation, size_t slot, uint8_t* out) {
  std::memset(out, 0, slot);
  put_be32(out, 0, SIDE_MAGIC);
  put_be32(out, 4, SIDE_VERSION);
  put_be64(out, 8, generation);
  put_be64(out, 16, st.legacy_stamp);
  put_be32(out, 24, st.legacy_seq);
  put_be32(out, 28, uint32_t(st.entries.size()));
  put_be64(out, 32, st.life.hi_lsn);
  put_be32(out, 40, st.life.first_seq);
  put_be32(out, 44, uint32_t(slot));
  size_t off = HDR;
  for (const auto& [k, e] : st.entries) {
    put_be32(out, off, k.first);
    put_be32(out, off + 4, e.flags);
    put_be64(out, off + 8, k.second);
    put_be64(out, off + 16, e.synced);
    put_be64(out, off + 24, e.max_lsn);
    put_be64(out, off + 32, e.epoch);
    off += ENTRY;
  }
  put_be32(out, uint32_t(slot - 4), crc32_compute(out, int(slot - 4)));
}

// A good slot of `slot` bytes into st; false when the slot is not whole.
bool decode(const uint8_t* in, size_t slot, state_t* st) {
  if (get_be32(in, 0) != SIDE_MAGIC || get_be32(in, 4) != SIDE_VERSION) return false;
  if (get_be32(in, 44) != slot) return false;
  if (get_be32(in, uint32_t(slot - 4)) != crc32_compute(in, int(slot - 4))) return false;
  uint32_t n = get_be32(in, 28);
  if (n > capacity(slot)) return false;
  st->generation = get_be64(in, 8);
  st->legacy_stamp = get_be64(in, 16);
  st->legacy_seq = get_be32(in, 24);
  st->life.hi_lsn = get_be64(in, 32);
  st->life.first_seq = get_be32(in, 40);
  st->entries.clear();
  for (uint32_t i = 0; i < n; ++i) {
    size_t off = HDR + i * ENTRY;
    entry_t e;
    e.flags = get_be32(in, off + 4);
    e.synced = get_be64(in, off + 16);
    e.max_lsn = get_be64(in, off + 24);
    e.epoch = get_be64(in, off + 32);
    st->entries[{get_be32(in, off), get_be64(in, off + 8)}] = e;
  }
  return true;
}

enum load_t { LOAD_GOOD, LOAD_EMPTY, LOAD_DAMAGED };

// Reads the newest good slot of the open file into st.
load_t load(int fd, size_t* slot, state_t* st) {
  struct stat sb{};
  if (fstat(fd, &sb) != 0 || sb.st_size == 0) return LOAD_EMPTY;
  const size_t size = size_t(sb.st_size);
  if (size % (2 * RJ_SIDE_SLOT) != 0 || size / 2 > MAX_SLOT) return LOAD_DAMAGED;
  const size_t s = size / 2;
  std::vector<uint8_t> bytes(size);
  if (::pread(fd, bytes.data(), size, 0) != ssize_t(size)) return LOAD_DAMAGED;
  state_t a, b;
  const bool ga = decode(bytes.data(), s, &a), gb = decode(bytes.data() + s, s, &b);
  if (!ga && !gb) return LOAD_DAMAGED;
  *st = ga && (!gb || a.generation > b.generation) ? a : b;
  *slot = s;
  return LOAD_GOOD;
}

int fail_busy(side_t& s) {
  RJ_report(1, "Restore journal state file %s is locked by another process for more than %d "
               "seconds: another process holds the folder %s.",
            s.path.c_str(), LOCK_WAIT_SECONDS, RestoreJournalDir);
  return -1;
}

int fail(side_t& s, const char* what) {
  RJ_report(1, "Failed to write restore journal state file %s: %s", s.path.c_str(), what);
  return -1;
}

// Writes slots of `slot` bytes with st at generation gen into fd, both
// (a new file) or the one gen selects, and forces them to disk.
bool write_slots(int fd, const state_t& st, uint64_t gen, size_t slot, bool both) {
  std::vector<uint8_t> bytes(slot);
  encode(st, gen, slot, bytes.data());
  for (int i = 0; i < 2; ++i) {
    if (!both && uint64_t(i) != (gen & 1)) continue;
    ssize_t w;
    do w = ::pwrite(fd, bytes.data(), slot, off_t(i * slot));
    while (w < 0 && errno == EINTR);
    if (w != ssize_t(slot)) {
      if (w >= 0) errno = ENOSPC;
      return false;
    }
  }
  return (both ? fsync(fd) : fdatasync(fd)) == 0;
}

// Takes fd's exclusive lock, waiting at most LOCK_WAIT_SECONDS for a
// process that holds it: false when that one holds it longer.
bool lock_bounded(int fd) {
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR && errno != EWOULDBLOCK) return false;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= LOCK_WAIT_SECONDS) return false;
    const timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Holds the side file's lock; the descriptor is that of the file now at
// the path (another process may have made it again).
class file_lock {
 public:
  explicit file_lock(side_t& s) : s_(s) {
    for (int tries = 0; s_.fd >= 0 && tries < 100; ++tries) {
      if (!lock_bounded(s_.fd)) {
        busy_ = true;
        break;
      }
      struct stat a{}, b{};
      std::string host;
      if (fstat(s_.fd, &a) == 0 && winsim::host_path(s_.path, &host) && ::stat(host.c_str(), &b) == 0 &&
          a.st_ino == b.st_ino && a.st_dev == b.st_dev)
        return;
      // Replaced: the file now at the path is the one to change.
      int err = 0;
      const int fd = rj_open_sys(s_.path.c_str(), O_RDWR, 0, &err);
      if (fd < 0) break;
      ::close(s_.fd);
      s_.fd = fd;
    }
    held_ = false;
  }
  ~file_lock() {
    if (s_.fd >= 0) flock(s_.fd, LOCK_UN);
  }
  bool held() const { return held_ && s_.fd >= 0; }
  // Another process held the lock past the time limit.
  bool busy() const { return busy_; }

 private:
  side_t& s_;
  bool held_ = true;
  bool busy_ = false;
};

// The side file again with slots of `slot` bytes, under a new name renamed
// over the old one; the new descriptor replaces the old (lock held).
bool grow(side_t& s, const state_t& st, uint64_t gen, size_t slot) {
  const std::string tmp = s.path + ".new";
  rj_unlink_sys(tmp.c_str());
  int err = 0;
  const int fd = rj_open_sys(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &err);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !write_slots(fd, st, gen, slot, true) ||
      rj_rename_sys(tmp.c_str(), s.path.c_str(), &err) != 0) {
    ::close(fd);
    rj_unlink_sys(tmp.c_str());
    return false;
  }
  rj_step(RJ_STEP_SYNC, s.path.c_str(), nullptr, fd);
  rj_sync_dir_of(s.path.c_str());
  flock(s.fd, LOCK_UN);
  ::close(s.fd);
  s.fd = fd;
  s.slot = slot;
  return true;
}

// Writes the pending changes on top of what the file holds now (lock not
// held, s.m held). 0, or -1 after a severity-1 report.
int write_pending(side_t& s) {
  if (s.fd < 0) return fail(s, "the file is not open");
  file_lock lock(s);
  if (lock.busy()) return fail_busy(s);
  if (!lock.held()) return fail(s, "the file cannot be locked");
  state_t st;
  size_t slot = s.slot;
  if (load(s.fd, &slot, &st) != LOAD_GOOD) return fail(s, "its slots are damaged");
  for (const change_t& c : s.pending) apply(&st, c);
  // Completed files' entries only spare a start some reading: the oldest
  // go first when the slot is full.
  while (st.entries.size() > capacity(slot)) {
    auto victim = st.entries.end();
    for (auto it = st.entries.begin(); it != st.entries.end(); ++it)
      if (it->second.flags & FLAG_COMPLETED) {
        victim = it;
        break;
      }
    if (victim == st.entries.end()) break;
    st.entries.erase(victim);
  }
  const uint64_t gen = st.generation + 1;
  if (st.entries.size() > capacity(slot)) {
    // Files that await their take-over: the slots grow.
    size_t bigger = slot;
    while (capacity(bigger) < st.entries.size() && bigger < MAX_SLOT) bigger *= 2;
    if (capacity(bigger) < st.entries.size() || !grow(s, st, gen, bigger)) {
      RJ_report(1, "Restore journal state file %s is full: %zu files await their take-over.",
                s.path.c_str(), st.entries.size());
      return -1;
    }
  } else if (!write_slots(s.fd, st, gen, slot, false)) {
    return fail(s, strerror(errno));
  } else {
    rj_step(RJ_STEP_SYNC, s.path.c_str(), nullptr, s.fd);
    s.slot = slot;
  }
  st.generation = gen;
  s.st = st;
  s.pending.clear();
  return 0;
}

void close_locked(side_t& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.st = state_t{};
  s.pending.clear();
  s.slot = RJ_SIDE_SLOT;
}

}  // namespace

int rj_side_open(uint64_t newest_stamp, uint32_t highest_seq) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  close_locked(s);
  s.path = side_path();
  int err = 0;
  s.fd = rj_open_sys(s.path.c_str(), O_RDWR, 0, &err);
  if (s.fd < 0 && err == W_ENOENT) {
    s.fd = rj_open_sys(s.path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &err);
    // Another process made it meanwhile.
    if (s.fd < 0 && err == W_EEXIST) s.fd = rj_open_sys(s.path.c_str(), O_RDWR, 0, &err);
  }
  if (s.fd < 0) {
    RJ_report(1, "Failed to open restore journal state file %s: %s", s.path.c_str(),
              rj_open_error_text(err));
    return -1;
  }
  file_lock lock(s);
  if (lock.busy() || !lock.held()) {
    if (lock.busy()) fail_busy(s);
    else fail(s, "the file cannot be locked");
    ::close(s.fd);
    s.fd = -1;
    return -1;
  }
  // What a side file made larger and not yet renamed left behind.
  rj_unlink_sys((s.path + ".new").c_str());
  size_t slot = RJ_SIDE_SLOT;
  const load_t l = load(s.fd, &slot, &s.st);
  if (l == LOAD_GOOD) {
    s.slot = slot;
    return 0;
  }
  // Neither slot is whole: what it said is lost, so every file now in the
  // folder is judged by reading it whole. (A start that died while it made
  // the side file left it short or empty: nothing was lost then.)
  struct stat sb{};
  if (l == LOAD_DAMAGED && fstat(s.fd, &sb) == 0 && size_t(sb.st_size) >= 2 * RJ_SIDE_SLOT) {
    char text[1280];
    xsnprintf(text, sizeof text,
              "Restore journal state file %s is damaged; the files in %s are judged by reading "
              "them whole.\n",
              s.path.c_str(), RestoreJournalDir);
    xr_msg_text(MSG_WARNING, text);
  }
  // A new side file knows nothing of the files already in the folder.
  s.st = state_t{};
  s.st.legacy_stamp = newest_stamp;
  s.st.legacy_seq = highest_seq;
  s.slot = RJ_SIDE_SLOT;
  if (ftruncate(s.fd, 0) != 0 || !write_slots(s.fd, s.st, 0, s.slot, true)) {
    RJ_report(1, "Failed to write restore journal state file %s: %s", s.path.c_str(), strerror(errno));
    ::close(s.fd);
    s.fd = -1;
    return -1;
  }
  rj_step(RJ_STEP_SYNC, s.path.c_str(), nullptr, s.fd);
  rj_sync_dir_of(s.path.c_str());
  return 0;
}

void rj_side_close() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  close_locked(s);
}

bool rj_side_is_open() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  return s.fd >= 0;
}

void rj_side_refresh() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  if (s.fd < 0) return;
  file_lock lock(s);
  state_t st;
  size_t slot = s.slot;
  if (!lock.held() || load(s.fd, &slot, &st) != LOAD_GOOD) return;
  for (const change_t& c : s.pending) apply(&st, c);
  s.st = st;
  s.slot = slot;
}

rj_side_entry_t rj_side_get(uint32_t kind, uint64_t id) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.st.entries.find({kind, id});
  if (it != s.st.entries.end())
    return {true, it->second.synced, it->second.max_lsn, it->second.epoch,
            (it->second.flags & FLAG_CONSUMED) != 0};
  // Every file of ours is recorded before it is made: one without an entry
  // is older than the side file, or not ours.
  return {false, RJ_SYNCED_UNKNOWN, 0, 0, false};
}

std::vector<rj_side_file_t> rj_side_unfinished() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  std::vector<rj_side_file_t> out;
  for (const auto& [k, e] : s.st.entries)
    if ((k.first == RJ_SIDE_NUMBERED || k.first == RJ_SIDE_TEMP) &&
        !(e.flags & (FLAG_COMPLETED | FLAG_CONSUMED)))
      out.push_back({k.first, k.second, e.synced, e.max_lsn});
  return out;
}

void rj_side_consumed(uint32_t kind, uint64_t id) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  change_t c{change_t::CONSUMED, {kind, id}, {}, {}};
  s.pending.push_back(c);
  apply(&s.st, c);
}

std::vector<std::pair<uint64_t, uint64_t>> rj_side_entries(uint32_t kind) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& [k, e] : s.st.entries)
    if (k.first == kind) out.emplace_back(k.second, e.synced);
  return out;
}

int rj_side_set(uint32_t kind, uint64_t id, uint64_t synced, uint64_t max_lsn, uint32_t ops_at_max) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  change_t c{change_t::SET, {kind, id}, {}, {}};
  // A count that does not fit is not known.
  c.entry.flags = ops_at_max < OPS_MAX ? ops_at_max << OPS_SHIFT : 0;
  c.entry.synced = synced;
  c.entry.max_lsn = max_lsn;
  c.entry.epoch = icSB ? icSB->sb_Epoch : 0;
  s.pending.push_back(c);
  apply(&s.st, c);
  return write_pending(s);
}

int rj_side_completed(uint64_t seq) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  change_t c{change_t::COMPLETED, {RJ_SIDE_NUMBERED, seq}, {}, {}};
  s.pending.push_back(c);
  apply(&s.st, c);
  if (s.fd < 0) return 0;
  // Written at once: a completion that reached only memory leaves the file
  // recorded as unfinished, and a start that finds it collected would take
  // it for lost.
  return write_pending(s);
}

std::vector<rj_side_done_t> rj_side_completed_files() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  std::vector<rj_side_done_t> out;
  for (const auto& [k, e] : s.st.entries)
    if (k.first == RJ_SIDE_NUMBERED && (e.flags & FLAG_COMPLETED))
      out.push_back({uint32_t(k.second), e.max_lsn, e.epoch, e.flags >> OPS_SHIFT});
  return out;
}

void rj_side_forget(uint32_t kind, uint64_t id) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  change_t c{change_t::FORGET, {kind, id}, {}, {}};
  s.pending.push_back(c);
  apply(&s.st, c);
}

rj_side_life_t rj_side_life() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  return s.st.life;
}

void rj_side_new_life(uint32_t first_seq) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  change_t c{change_t::LIFE, {}, {}, {0, first_seq}};
  s.pending.push_back(c);
  apply(&s.st, c);
}

int rj_side_write() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  return s.pending.empty() ? 0 : write_pending(s);
}
