// The side file: what a start needs to know of the restore journal's files
// that no file of the format may hold (see rj_int.h). Two slots of
// RJ_SIDE_SLOT bytes take turns; each carries a generation and a checksum,
// so that a write torn by a crash leaves the other slot, one generation
// older, good. A slot is written in place and forced to disk on its own.
//
// Several processes of one file system may share the folder: every change
// is made under an exclusive lock of the side file, on the newest slot as
// the file holds it then, so that no process writes over another's
// entries. When the entries outgrow a slot, completed files' go first, then
// the oldest others: a file without an entry is read whole as a stranger's.
//
// What it says is trusted only while it is provably this folder's and
// current: made for this folder (its inode number), for this file system
// (its epoch), and knowing every number and temporary stamp the folder and
// the superblock show. Otherwise what it said of the past is dropped, the
// reason is kept in it (the doubt) until a take-over has ended, and the
// start writes whatever it cannot prove present and says so.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "disks/crc.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

using md::get_be32;
using md::get_be64;
using md::put_be32;
using md::put_be64;

// A slot: u32 magic, u32 version, u64 generation, u64 the folder's inode
// number, u64 the file system's epoch (0: not known yet), u64 the newest
// temporary stamp and u32 the highest file number ever made in the folder,
// u32 entries, u32 the journal life, u32 the doubt, u64 where the journal
// has been in its life; the entries (u32 kind, u32 flags, u64 id, u64
// highest LSN, u32 zero (once the operations of that LSN), u32 life); the
// CRC-32 of everything before it in its last four bytes. Earlier versions (a record
// of every sync) are judged stale.
constexpr uint32_t SIDE_MAGIC = 0x524A5346;  // "RJSF"
constexpr uint32_t SIDE_VERSION = 3;
constexpr size_t HDR = 64;
constexpr size_t ENTRY = 32;
constexpr size_t CAPACITY = (RJ_SIDE_SLOT - HDR - 4) / ENTRY;
constexpr uint32_t FLAG_COMPLETED = 1, FLAG_CONSUMED = 2, FLAG_REPLAYED = 4;
// How long a process waits for the side file's lock: one that holds it
// longer is stopped or hung, and the waiting process goes on without the
// side file (see detach).
constexpr int LOCK_WAIT_SECONDS = 10;

enum doubt_t : uint32_t {
  DOUBT_NONE, DOUBT_MISSING, DOUBT_DAMAGED, DOUBT_VERSION, DOUBT_FOLDER, DOUBT_OLDER, DOUBT_EPOCH, DOUBT_HELD
};
const char* const DOUBT_TEXT[] = {
    "",
    "the state file was missing or empty",
    "the state file was damaged or cut",
    "the state file was written by an earlier version",
    "the state file was made for another folder (copied or restored)",
    "the state file was older than the files (put back from an earlier moment)",
    "the state file belonged to another file system",
    "the state file is held by a process that does not let go of it",
};

using side_key_t = std::pair<uint32_t, uint64_t>;  // kind, id

struct state_t {
  uint64_t generation = 0;
  uint64_t folder = 0;
  uint64_t epoch = 0;
  uint64_t hi_stamp = 0;
  uint32_t hi_seq = 0;
  uint32_t life = 0;
  uint32_t doubt = DOUBT_NONE;
  uint64_t life_lsn = 0;
  std::map<side_key_t, rj_side_entry_t> entries;
};

// A change not yet written: applied again on top of whatever the file holds
// when it is written.
struct change_t {
  enum { SET, FORGET, MARKS, JOURNAL, DOUBT, EPOCH, ALLOC } what;
  side_key_t key{};
  rj_side_entry_t entry{};
  uint64_t a = 0, b = 0;
};

struct side_t {
  std::mutex m;
  int fd = -1;
  std::string path;
  state_t st;
  std::vector<change_t> pending;
  bool detached = false;   // the lock was not had in time: kept in memory only
  bool new_life = false;   // the last JOURNAL change began a journal life
  uint32_t allocated = 0;  // the number the last ALLOC change took
};
side_t& side() {
  static auto* s = new side_t;
  return *s;
}

void apply(side_t& s, state_t* st, const change_t& c) {
  switch (c.what) {
    case change_t::SET:
      st->entries[c.key] = c.entry;
      // A file recorded is one the folder had; what a completed file of this
      // life holds is where the journal has been.
      if (c.key.first == RJ_SIDE_TEMP) st->hi_stamp = std::max(st->hi_stamp, c.key.second);
      if (c.key.first == RJ_SIDE_NUMBERED) st->hi_seq = std::max<uint32_t>(st->hi_seq, uint32_t(c.key.second));
      if (c.entry.completed && c.entry.life == st->life) st->life_lsn = std::max(st->life_lsn, c.entry.max_lsn);
      break;
    case change_t::FORGET:
      st->entries.erase(c.key);
      break;
    case change_t::MARKS:
      st->hi_seq = std::max<uint32_t>(st->hi_seq, uint32_t(c.a));
      break;
    case change_t::JOURNAL: {
      // The journal goes on below where it has been in this life: it counts
      // its LSNs from the start again, a new life. (LSNs compare as unsigned
      // numbers, as recovery compares them.)
      const uint64_t been = std::max(st->life_lsn, c.b);
      s.new_life = been && c.a < been;
      if (s.new_life) {
        ++st->life;
        auto it = st->entries.find(c.key);
        if (it != st->entries.end()) it->second.life = st->life;
      }
      st->life_lsn = c.a;
      break;
    }
    case change_t::DOUBT:
      st->doubt = uint32_t(c.a);
      break;
    case change_t::EPOCH:
      st->epoch = c.a;
      break;
    case change_t::ALLOC: {
      // Taken under the lock: processes sharing the folder never take one
      // number twice, and no number a collected file had is used again.
      s.allocated = rj_free_number(std::max<uint32_t>(uint32_t(c.a), st->hi_seq));
      if (!s.allocated) break;
      st->hi_seq = s.allocated;
      st->entries[{RJ_SIDE_NUMBERED, s.allocated}] = c.entry;
      break;
    }
  }
}

void encode(const state_t& st, uint64_t generation, uint8_t* out) {
  std::memset(out, 0, RJ_SIDE_SLOT);
  put_be32(out, 0, SIDE_MAGIC);
  put_be32(out, 4, SIDE_VERSION);
  put_be64(out, 8, generation);
  put_be64(out, 16, st.folder);
  put_be64(out, 24, st.epoch);
  put_be64(out, 32, st.hi_stamp);
  put_be32(out, 40, st.hi_seq);
  put_be32(out, 44, uint32_t(st.entries.size()));
  put_be32(out, 48, st.life);
  put_be32(out, 52, st.doubt);
  put_be64(out, 56, st.life_lsn);
  size_t off = HDR;
  for (const auto& [k, e] : st.entries) {
    put_be32(out, off, k.first);
    put_be32(out, off + 4, (e.completed ? FLAG_COMPLETED : 0) | (e.consumed ? FLAG_CONSUMED : 0) |
                               (e.replayed ? FLAG_REPLAYED : 0));
    put_be64(out, off + 8, k.second);
    put_be64(out, off + 16, e.max_lsn);
    put_be32(out, off + 28, e.life);
    off += ENTRY;
  }
  put_be32(out, uint32_t(RJ_SIDE_SLOT - 4), crc32_compute(out, int(RJ_SIDE_SLOT - 4)));
}

// A good slot into st; false when the slot is not whole.
bool decode(const uint8_t* in, state_t* st) {
  const uint32_t n = get_be32(in, 44);
  if (get_be32(in, 0) != SIDE_MAGIC || get_be32(in, 4) != SIDE_VERSION || n > CAPACITY ||
      get_be32(in, uint32_t(RJ_SIDE_SLOT - 4)) != crc32_compute(in, int(RJ_SIDE_SLOT - 4)))
    return false;
  st->generation = get_be64(in, 8);
  st->folder = get_be64(in, 16);
  st->epoch = get_be64(in, 24);
  st->hi_stamp = get_be64(in, 32);
  st->hi_seq = get_be32(in, 40);
  st->life = get_be32(in, 48);
  st->doubt = get_be32(in, 52);
  st->life_lsn = get_be64(in, 56);
  st->entries.clear();
  for (uint32_t i = 0; i < n; ++i) {
    const size_t off = HDR + i * ENTRY;
    const uint32_t flags = get_be32(in, off + 4);
    rj_side_entry_t e;
    e.known = true;
    e.completed = flags & FLAG_COMPLETED;
    e.consumed = flags & FLAG_CONSUMED;
    e.replayed = flags & FLAG_REPLAYED;
    e.max_lsn = get_be64(in, off + 16);
    e.life = get_be32(in, off + 28);
    st->entries[{get_be32(in, off), get_be64(in, off + 8)}] = e;
  }
  return true;
}

enum load_t { LOAD_GOOD, LOAD_EMPTY, LOAD_DAMAGED, LOAD_VERSION, LOAD_HELD };

// Reads the newest good slot of the open file into st.
load_t load(int fd, state_t* st) {
  std::vector<uint8_t> bytes(2 * RJ_SIDE_SLOT + 1);
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  if (n <= 0) return LOAD_EMPTY;
  if (n >= 8 && get_be32(bytes.data(), 0) == SIDE_MAGIC && get_be32(bytes.data(), 4) < SIDE_VERSION)
    return LOAD_VERSION;
  state_t a, b;
  const bool whole = size_t(n) == 2 * RJ_SIDE_SLOT;
  const bool ga = whole && decode(bytes.data(), &a), gb = whole && decode(bytes.data() + RJ_SIDE_SLOT, &b);
  if (!ga && !gb) return LOAD_DAMAGED;
  *st = ga && (!gb || a.generation > b.generation) ? a : b;
  return LOAD_GOOD;
}

// Writes the slot that generation gen selects (both: a new file) and forces
// it to disk.
bool write_slots(int fd, const state_t& st, uint64_t gen, bool both) {
  std::vector<uint8_t> bytes(RJ_SIDE_SLOT);
  encode(st, gen, bytes.data());
  for (int i = 0; i < 2; ++i) {
    if (!both && uint64_t(i) != (gen & 1)) continue;
    ssize_t w;
    do w = ::pwrite(fd, bytes.data(), RJ_SIDE_SLOT, off_t(i * RJ_SIDE_SLOT));
    while (w < 0 && errno == EINTR);
    if (w != ssize_t(RJ_SIDE_SLOT)) {
      if (w >= 0) errno = ENOSPC;
      return false;
    }
  }
  return (both ? fsync(fd) : fdatasync(fd)) == 0;
}

// Holds fd's exclusive lock, waiting at most LOCK_WAIT_SECONDS for a
// process that holds it: a process holding it longer is stopped or hung.
class file_lock {
 public:
  explicit file_lock(int fd) : fd_(fd) {
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((errno != EINTR && errno != EWOULDBLOCK) || now.tv_sec - start.tv_sec >= LOCK_WAIT_SECONDS) {
        busy_ = errno == EWOULDBLOCK;
        fd_ = -1;
        return;
      }
      const timespec pause{0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  ~file_lock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  bool held() const { return fd_ >= 0; }
  // Another process held it for the whole wait.
  bool busy() const { return busy_; }
  // Says why the lock is not held; -1.
  int fail(const std::string& path) const {
    RJ_report(1, "Failed to write restore journal state file %s: %s", path.c_str(), "the file cannot be locked");
    return -1;
  }

 private:
  int fd_;
  bool busy_ = false;
};

// Another process holds the side file's lock past the wait: this process
// goes on without the side file, on what it knows in memory, and writes
// nothing to it again. What it makes is then unknown to the next start,
// which reads such files whole and says what it writes that it cannot
// prove absent: the others' files stay safe and this restore journal on.
void detach(side_t& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.detached = true;
  s.pending.clear();
  RJ_report(0, "Restore journal: state file %s was held by another process for more than %d seconds; "
               "this process goes on without it.\n",
            s.path.c_str(), LOCK_WAIT_SECONDS);
}

// Writes the pending changes on top of what the file holds now (s.m held).
// 0, or -1 after a severity-1 report.
int write_pending(side_t& s) {
  auto fail = [&](const char* what) {
    RJ_report(1, "Failed to write restore journal state file %s: %s", s.path.c_str(), what);
    return -1;
  };
  if (s.detached) {
    s.pending.clear();  // applied in memory when made
    return 0;
  }
  if (s.fd < 0) return fail("the file is not open");
  file_lock lock(s.fd);
  if (!lock.held() && lock.busy()) {
    detach(s);
    return 0;
  }
  if (!lock.held()) return lock.fail(s.path);
  state_t st;
  if (load(s.fd, &st) != LOAD_GOOD) return fail("its slots are damaged");
  for (const change_t& c : s.pending) apply(s, &st, c);
  // Completed files' entries only spare a start doubts about collected
  // files: they go first when the slot is full, then the oldest others.
  while (st.entries.size() > CAPACITY) {
    auto victim = st.entries.begin();
    for (auto it = st.entries.begin(); it != st.entries.end(); ++it)
      if (it->second.completed > victim->second.completed ||
          (it->second.completed == victim->second.completed && it->first.second < victim->first.second))
        victim = it;
    st.entries.erase(victim);
  }
  const uint64_t gen = st.generation + 1;
  if (!write_slots(s.fd, st, gen, false)) return fail(strerror(errno));
  rj_step(RJ_STEP_SYNC, s.path.c_str(), nullptr, s.fd);
  st.generation = gen;
  s.st = st;
  s.pending.clear();
  return 0;
}

void add(side_t& s, const change_t& c) {
  s.pending.push_back(c);
  apply(s, &s.st, c);
}

void close_locked(side_t& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.detached = false;
  s.st = state_t{};
  s.pending.clear();
}

// Said once, when the doubt arises.
void say_doubt(const side_t& s) {
  if (s.st.doubt == DOUBT_NONE || s.st.doubt >= std::size(DOUBT_TEXT)) return;
  RJ_report(0, "Restore journal: %s (%s): what it said of the files made before is not used, and "
               "what a start cannot prove is in a completed file already is written and said.\n",
            DOUBT_TEXT[s.st.doubt], s.path.c_str());
}

uint64_t folder_inode() {
  stat_record_t st;
  return fs_stat(RestoreJournalDir, &st) == 0 ? st.ino : 0;
}

}  // namespace

int rj_side_open() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  close_locked(s);
  s.path = std::string(RestoreJournalDir) + "/.restore_journal-" + lib_settings.fs_name + ".state";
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
  file_lock lock(s.fd);
  if (!lock.held() && !lock.busy()) {
    lock.fail(s.path);
    close_locked(s);
    return -1;
  }
  uint32_t doubt = DOUBT_NONE;
  switch (lock.held() ? load(s.fd, &s.st) : LOAD_HELD) {
    case LOAD_GOOD: {
      uint64_t stamp = 0;
      uint32_t seq = 0;
      rj_folder_marks(&stamp, &seq);
      if (s.st.folder != folder_inode())
        doubt = DOUBT_FOLDER;
      else if (seq > s.st.hi_seq || stamp > s.st.hi_stamp)
        doubt = DOUBT_OLDER;
      if (doubt == DOUBT_NONE) return 0;
      break;
    }
    case LOAD_EMPTY:  // new, or made by a start that died at once
      doubt = DOUBT_MISSING;
      break;
    case LOAD_VERSION:
      doubt = DOUBT_VERSION;
      break;
    case LOAD_DAMAGED:
      doubt = DOUBT_DAMAGED;
      break;
    case LOAD_HELD:
      doubt = DOUBT_HELD;
      break;
  }
  // What it said of the folder's past is not this folder's, or not all of
  // it: a new side file that knows this folder and every number and stamp
  // in it, and keeps the doubt until a take-over ends.
  s.st = state_t{};
  s.st.folder = folder_inode();
  rj_folder_marks(&s.st.hi_stamp, &s.st.hi_seq);
  s.st.doubt = doubt;
  if (doubt == DOUBT_HELD) {
    detach(s);
    return 0;
  }
  if (ftruncate(s.fd, 0) != 0 || !write_slots(s.fd, s.st, 0, true)) {
    RJ_report(1, "Failed to write restore journal state file %s: %s", s.path.c_str(), strerror(errno));
    close_locked(s);
    return -1;
  }
  rj_step(RJ_STEP_SYNC, s.path.c_str(), nullptr, s.fd);
  rj_sync_dir_of(s.path.c_str());
  say_doubt(s);
  return 0;
}

void rj_side_close() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  close_locked(s);
}

void rj_side_refresh() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  state_t st;
  file_lock lock(s.fd);
  if (!lock.held() || load(s.fd, &st) != LOAD_GOOD) return;
  for (const change_t& c : s.pending) apply(s, &st, c);
  s.st = st;
}

int rj_side_check(uint64_t epoch, uint32_t sb_seq, uint64_t own_stamp, bool folder_has_completed) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  if (s.fd < 0 && !s.detached) return 0;
  uint32_t doubt = s.st.doubt;
  if (doubt == DOUBT_NONE && s.st.epoch && s.st.epoch != epoch)
    doubt = DOUBT_EPOCH;
  else if (doubt == DOUBT_NONE && sb_seq > s.st.hi_seq)
    doubt = DOUBT_OLDER;
  else if (doubt == DOUBT_MISSING && sb_seq == 0 && !folder_has_completed)
    doubt = DOUBT_NONE;  // a new file system: there is no past to know
  if (doubt != s.st.doubt) {
    if (s.st.doubt == DOUBT_NONE) {
      // Entries of another file system, or of an earlier moment: only this
      // start's own temporary file stays known.
      std::vector<side_key_t> keys;
      for (const auto& [k, e] : s.st.entries)
        if (k != side_key_t{RJ_SIDE_TEMP, own_stamp}) keys.push_back(k);
      for (const side_key_t& k : keys) add(s, {change_t::FORGET, k});
    }
    add(s, {change_t::DOUBT, {}, {}, doubt});
    say_doubt(s);
  }
  add(s, {change_t::EPOCH, {}, {}, epoch});
  add(s, {change_t::MARKS, {}, {}, sb_seq});
  return write_pending(s);
}

std::string rj_side_doubt() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  return s.st.doubt < std::size(DOUBT_TEXT) ? DOUBT_TEXT[s.st.doubt] : "the state file was not understood";
}

void rj_side_doubt_clear() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  if (s.st.doubt != DOUBT_NONE) add(s, {change_t::DOUBT, {}, {}, DOUBT_NONE});
}

rj_side_entry_t rj_side_get(uint32_t kind, uint64_t id) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.st.entries.find({kind, id});
  return it != s.st.entries.end() ? it->second : rj_side_entry_t{};
}

std::vector<std::pair<std::pair<uint32_t, uint64_t>, rj_side_entry_t>> rj_side_all() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  return {s.st.entries.begin(), s.st.entries.end()};
}

int rj_side_put(uint32_t kind, uint64_t id, rj_side_entry_t e, bool write) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  if (s.fd < 0 && !s.detached) return 0;
  e.known = true;
  add(s, {change_t::SET, {kind, id}, e});
  return write ? write_pending(s) : 0;
}

void rj_side_forget(uint32_t kind, uint64_t id) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  add(s, {change_t::FORGET, {kind, id}});
}

int rj_side_write() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  return s.pending.empty() ? 0 : write_pending(s);
}

uint32_t rj_side_made_numbered(uint32_t after, uint32_t life) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  rj_side_entry_t e;
  e.known = true;
  e.life = life;
  add(s, {change_t::ALLOC, {}, e, after});
  if (write_pending(s) != 0) return 0;
  if (!s.allocated)
    RJ_report(1, "No restore journal file number is left after %u in %s.", after, RestoreJournalDir);
  return s.allocated;
}

uint32_t rj_side_life() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  return s.st.life;
}

int rj_side_journal_at(uint64_t next_lsn, uint64_t been, uint64_t own_stamp, bool* new_life) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  *new_life = false;
  if (s.fd < 0 && !s.detached) return 0;
  add(s, {change_t::JOURNAL, {RJ_SIDE_TEMP, own_stamp}, {}, next_lsn, been});
  const int r = write_pending(s);
  *new_life = s.new_life;
  return r;
}
