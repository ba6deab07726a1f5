// The side file: what a start needs to know of the restore journal's files
// that no file of the format may hold (see rj_int.h). Two slots of
// RJ_SIDE_SLOT bytes take turns; each carries a generation and a checksum,
// so that a write torn by a crash leaves the other slot, one generation
// older, good. A slot is written in place and forced to disk on its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/base/alloc.h"
#include "common/base/log.h"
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

// A slot: u32 magic, u32 version, u64 generation, u64 newest temporary
// stamp and u32 highest file number in the folder when the side file was
// made (files up to those are older than it: unknown when they have no
// entry), u32 entries, the entries (u32 kind, u32 flags, u64 id, u64 synced
// length, u64 highest LSN), and the CRC-32 of everything before it in its
// last four bytes.
constexpr uint32_t SIDE_MAGIC = 0x524A5346;  // "RJSF"
constexpr uint32_t SIDE_VERSION = 1;
constexpr size_t HDR = 32;
constexpr size_t ENTRY = 32;
constexpr size_t CAPACITY = (RJ_SIDE_SLOT - HDR - 4) / ENTRY;
constexpr uint32_t FLAG_COMPLETED = 1;

struct entry_t {
  uint32_t flags = 0;
  uint64_t synced = 0;
  uint64_t max_lsn = 0;
};
using key_t = std::pair<uint32_t, uint64_t>;  // kind, id

struct side_t {
  std::mutex m;
  int fd = -1;
  std::string path;
  uint64_t generation = 0;
  uint64_t legacy_stamp = 0;
  uint32_t legacy_seq = 0;
  std::map<key_t, entry_t> entries;
  bool dirty = false;
};
side_t& side() {
  static auto* s = new side_t;
  return *s;
}

std::string side_path() {
  return std::string(RestoreJournalDir) + "/.restore_journal-" + lib_settings.fs_name + ".state";
}

void encode(const side_t& s, uint64_t generation, uint8_t out[RJ_SIDE_SLOT]) {
  std::memset(out, 0, RJ_SIDE_SLOT);
  put_be32(out, 0, SIDE_MAGIC);
  put_be32(out, 4, SIDE_VERSION);
  put_be64(out, 8, generation);
  put_be64(out, 16, s.legacy_stamp);
  put_be32(out, 24, s.legacy_seq);
  put_be32(out, 28, uint32_t(s.entries.size()));
  size_t off = HDR;
  for (const auto& [k, e] : s.entries) {
    put_be32(out, off, k.first);
    put_be32(out, off + 4, e.flags);
    put_be64(out, off + 8, k.second);
    put_be64(out, off + 16, e.synced);
    put_be64(out, off + 24, e.max_lsn);
    off += ENTRY;
  }
  put_be32(out, RJ_SIDE_SLOT - 4, crc32_compute(out, int(RJ_SIDE_SLOT - 4)));
}

// A good slot into s; false when the slot is not whole.
bool decode(const uint8_t in[RJ_SIDE_SLOT], side_t* s) {
  if (get_be32(in, 0) != SIDE_MAGIC || get_be32(in, 4) != SIDE_VERSION) return false;
  if (get_be32(in, RJ_SIDE_SLOT - 4) != crc32_compute(in, int(RJ_SIDE_SLOT - 4))) return false;
  uint32_t n = get_be32(in, 28);
  if (n > CAPACITY) return false;
  s->generation = get_be64(in, 8);
  s->legacy_stamp = get_be64(in, 16);
  s->legacy_seq = get_be32(in, 24);
  s->entries.clear();
  for (uint32_t i = 0; i < n; ++i) {
    size_t off = HDR + i * ENTRY;
    entry_t e;
    e.flags = get_be32(in, off + 4);
    e.synced = get_be64(in, off + 16);
    e.max_lsn = get_be64(in, off + 24);
    s->entries[{get_be32(in, off), get_be64(in, off + 8)}] = e;
  }
  return true;
}

// Writes the next slot and forces it to disk (lock held). 0, or -1 after a
// severity-1 report.
int write_locked(side_t& s) {
  if (s.fd < 0) {
    RJ_report(1, "Failed to write restore journal state file %s: %s", s.path.c_str(),
              "the file is not open");
    return -1;
  }
  while (s.entries.size() > CAPACITY) {
    // Completed files' entries only spare a start some reading: the oldest
    // go first.
    auto victim = s.entries.end();
    for (auto it = s.entries.begin(); it != s.entries.end(); ++it)
      if (it->second.flags & FLAG_COMPLETED) {
        victim = it;
        break;
      }
    if (victim == s.entries.end()) {
      RJ_report(1, "Restore journal state file %s is full: %zu files await their take-over.",
                s.path.c_str(), s.entries.size());
      return -1;
    }
    s.entries.erase(victim);
  }
  uint8_t slot[RJ_SIDE_SLOT];
  const uint64_t gen = s.generation + 1;
  encode(s, gen, slot);
  const off_t at = off_t((gen & 1) * RJ_SIDE_SLOT);
  ssize_t w;
  do w = ::pwrite(s.fd, slot, sizeof slot, at);
  while (w < 0 && errno == EINTR);
  if (w != ssize_t(sizeof slot) || fdatasync(s.fd) != 0) {
    RJ_report(1, "Failed to write restore journal state file %s: %s", s.path.c_str(),
              w < 0 || w == ssize_t(sizeof slot) ? strerror(errno) : "short write");
    return -1;
  }
  rj_step(RJ_STEP_SYNC, s.path.c_str(), nullptr, s.fd);
  s.generation = gen;
  s.dirty = false;
  return 0;
}

void close_locked(side_t& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.entries.clear();
  s.dirty = false;
}

}  // namespace

int rj_side_open(uint64_t newest_stamp, uint32_t highest_seq) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  close_locked(s);
  s.path = side_path();
  int err = 0;
  s.fd = rj_open_sys(s.path.c_str(), O_RDWR, 0, &err);
  if (s.fd >= 0) {
    uint8_t slot[2][RJ_SIDE_SLOT];
    side_t a, b;
    bool good[2] = {false, false}, whole[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      whole[i] = ::pread(s.fd, slot[i], RJ_SIDE_SLOT, off_t(i * RJ_SIDE_SLOT)) == ssize_t(RJ_SIDE_SLOT);
      good[i] = whole[i] && decode(slot[i], i ? &b : &a);
    }
    side_t* best = good[0] && (!good[1] || a.generation > b.generation) ? &a : (good[1] ? &b : nullptr);
    if (best) {
      s.generation = best->generation;
      s.legacy_stamp = best->legacy_stamp;
      s.legacy_seq = best->legacy_seq;
      s.entries = best->entries;
      return 0;
    }
    // Neither slot is whole: what it said is lost, so every file now in
    // the folder is judged by reading it whole. (A start that died while
    // it made the side file left it short: nothing was lost then.)
    if (whole[0] || whole[1]) {
      char text[1280];
      xsnprintf(text, sizeof text,
                "Restore journal state file %s is damaged; the files in %s are judged by reading "
                "them whole.\n",
                s.path.c_str(), RestoreJournalDir);
      xr_msg_text(MSG_WARNING, text);
    }
  } else if (err != W_ENOENT) {
    RJ_report(1, "Failed to open restore journal state file %s: %s", s.path.c_str(),
              rj_open_error_text(err));
    return -1;
  } else {
    s.fd = rj_open_sys(s.path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &err);
    if (s.fd < 0) {
      RJ_report(1, "Failed to open restore journal state file %s: %s", s.path.c_str(),
                rj_open_error_text(err));
      return -1;
    }
  }
  // A new side file knows nothing of the files already in the folder.
  s.generation = 0;
  s.legacy_stamp = newest_stamp;
  s.legacy_seq = highest_seq;
  uint8_t slot[RJ_SIDE_SLOT];
  encode(s, 0, slot);
  if (::pwrite(s.fd, slot, sizeof slot, 0) != ssize_t(sizeof slot) ||
      ::pwrite(s.fd, slot, sizeof slot, RJ_SIDE_SLOT) != ssize_t(sizeof slot) || fsync(s.fd) != 0) {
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

rj_side_entry_t rj_side_get(uint32_t kind, uint64_t id) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.entries.find({kind, id});
  if (it != s.entries.end()) return {true, it->second.synced, it->second.max_lsn};
  const bool older = kind == RJ_SIDE_NUMBERED ? id <= s.legacy_seq : id <= s.legacy_stamp;
  return {false, older ? RJ_SYNCED_UNKNOWN : 0, 0};
}

int rj_side_set(uint32_t kind, uint64_t id, uint64_t synced, uint64_t max_lsn) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  entry_t& e = s.entries[{kind, id}];
  e.flags &= ~FLAG_COMPLETED;
  e.synced = synced;
  e.max_lsn = max_lsn;
  return write_locked(s);
}

void rj_side_completed(uint64_t seq) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.entries.find({RJ_SIDE_NUMBERED, seq});
  if (it != s.entries.end()) it->second.flags |= FLAG_COMPLETED;
}

void rj_side_forget(uint32_t kind, uint64_t id) {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  if (s.entries.erase({kind, id})) s.dirty = true;
}

int rj_side_write() {
  side_t& s = side();
  std::lock_guard<std::mutex> g(s.m);
  return s.dirty ? write_locked(s) : 0;
}
