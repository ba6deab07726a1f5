// The temporary files of starts, from the replay of recovery to the mount's
// take-over into a completed numbered file, so that a kill at any moment
// leaves every replayed item in exactly one place; see rj_int.h.
//
// A start's recovery replays into its temporary file the restore-journal
// items of the transactions it replays; until the recovery has truncated the
// metadata journal, the journal holds those transactions too and the next
// recovery replays them again. So a temporary file is marked recovered only
// after that truncate, and one left unmarked by a start that died is judged
// by the next recovery: when that recovery replayed its transactions again
// the file goes, otherwise its truncate went through and it counts as
// recovered. The take-over names every file it consumes after the numbered
// file it fills (claims them) before copying, and the rename of that file to
// its completed name is the one step after which they are consumed: a start
// that finds claimed files finishes or undoes the take-over accordingly.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "metadata/restorejournal/restorejournal.h"
#include "metadata/restorejournal/rj_int.h"
#include "metadata/sb/sb.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

constexpr uint32_t RJ_COPY_PIECE = 4u << 20;
constexpr size_t STAMP_DIGITS = 20;

enum temp_kind { TEMP_BEING_WRITTEN, TEMP_RECOVERED, TEMP_TAKEN };

// A temporary file of some start, by its name in the directory.
struct temp_file_t {
  std::string name;
  temp_kind kind = TEMP_BEING_WRITTEN;
  uint32_t seq = 0;    // TEMP_TAKEN: the numbered file it goes into
  std::string stamp;   // when its start made it
  std::string rest;    // the start's own part (pid.n)
};

// Newest start first.
bool newer(const temp_file_t& a, const temp_file_t& b) {
  return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
}

// The LSNs of the transactions this start's recovery replayed, and whether
// it replayed any into the temporary file.
std::unordered_set<uint64_t> g_replayed;
bool g_replay_began = false;
uint64_t g_last_stamp = 0;

std::string prefix() { return std::string(".restore_journal-") + lib_settings.fs_name + "."; }

bool all_digits(const std::string& s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits off the text up to the next '.': false when there is none.
bool take_field(std::string* s, std::string* field) {
  size_t dot = s->find('.');
  if (dot == std::string::npos) return false;
  *field = s->substr(0, dot);
  *s = s->substr(dot + 1);
  return true;
}

bool parse_temp(const std::string& name, temp_file_t* t) {
  const std::string p = prefix();
  if (name.compare(0, p.size(), p) != 0) return false;
  std::string s = name.substr(p.size()), kind;
  if (!take_field(&s, &kind)) return false;
  t->name = name;
  if (kind == "tmp") {
    t->kind = TEMP_BEING_WRITTEN;
  } else if (kind == "taken") {
    std::string seq;
    if (!take_field(&s, &seq) || !all_digits(seq, 10)) return false;
    uint64_t v = strtoull(seq.c_str(), nullptr, 10);
    if (v > 0x7FFFFFFF) return false;
    t->kind = TEMP_TAKEN;
    t->seq = uint32_t(v);
  } else if (kind == "recovered") {
    t->kind = TEMP_RECOVERED;
  } else {
    return false;
  }
  if (!take_field(&s, &t->stamp) || !all_digits(t->stamp, STAMP_DIGITS) || s.empty()) return false;
  t->rest = s;
  return true;
}

std::string path_of(const std::string& name) {
  return std::string(RestoreJournalDir) + "/" + name;
}

std::string base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// This file system's temporary files in the directory, in name order.
std::vector<temp_file_t> list_temps() {
  std::vector<temp_file_t> out;
  dir_stream_t* d = dir_open(RestoreJournalDir);
  if (!d) return out;
  for (dir_entry_t* e = dir_read(d); e; e = dir_read(d)) {
    temp_file_t t;
    if (parse_temp(e->name, &t)) out.push_back(t);
  }
  dir_close(d);
  std::sort(out.begin(), out.end(),
            [](const temp_file_t& a, const temp_file_t& b) { return a.name < b.name; });
  return out;
}

// A stamp later than every stamp in the directory and every one given out.
std::string next_stamp(const std::vector<temp_file_t>& temps) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t v = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
  for (const temp_file_t& t : temps)
    if (!t.stamp.empty()) v = std::max<uint64_t>(v, strtoull(t.stamp.c_str(), nullptr, 10) + 1);
  v = std::max(v, g_last_stamp + 1);
  g_last_stamp = v;
  char b[32];
  xsnprintf(b, sizeof b, "%020" PRIu64, v);
  return b;
}

std::string recovered_name(const std::string& stamp, const std::string& rest) {
  return prefix() + "recovered." + stamp + "." + rest;
}

// Where a source whose items stop at damage is kept once the rest is taken
// over: a name no start takes as one of its temporary files.
std::string damaged_name(const std::string& stamp, const std::string& rest) {
  return prefix() + "damaged." + stamp + "." + rest;
}

std::string taken_name(uint32_t seq, const std::string& stamp, const std::string& rest) {
  char s[16];
  xsnprintf(s, sizeof s, "%010u", seq);
  return prefix() + "taken." + s + "." + stamp + "." + rest;
}

// Renames a file of the directory; false after a severity-1 report.
bool rename_in_dir(const std::string& from, const std::string& to) {
  if (from == to) return true;
  const std::string a = path_of(from), b = path_of(to);
  int err = 0;
  if (rj_rename_sys(a.c_str(), b.c_str(), &err) != 0) {
    RJ_report(1, "Failed to rename %s to %s: %s", a.c_str(), b.c_str(), winsim::crt_strerror(err));
    return false;
  }
  return true;
}

// A source whose items were copied into a completed file goes, unless its
// items stop at damage in its middle: the items past it cannot be found
// again, so the file is kept for the administrator, under a name no start
// takes over.
void retire_source(const std::string& path) {
  rj_file_summary_t sum;
  temp_file_t t;
  if (RJ_read_file(path.c_str(), &sum, nullptr, nullptr) == 0 && sum.end == RJ_NEXT_CORRUPT &&
      parse_temp(base_name(path.c_str()), &t)) {
    const std::string to = damaged_name(t.stamp, t.rest);
    if (rename_in_dir(t.name, to))
      RJ_report(0, "Restore journal temporary file %s kept as %s.\n", path.c_str(),
                path_of(to).c_str());
    return;
  }
  rj_unlink_sys(path.c_str());
}

// Whether a file that RJ_read_file cannot read holds nothing (shorter than
// a header): such a file goes; any other stays for the administrator.
bool holds_nothing(const std::string& path) {
  stat_record_t st;
  return fs_stat(path.c_str(), &st) != 0 || st.size < RJ_HEADER_SIZE;
}

int collect_lsn(void* ctx, const rj_item_t* h, const uint8_t*) {
  static_cast<std::unordered_set<uint64_t>*>(ctx)->insert(h->lsn);
  return 0;
}

int append_to_open_file(void*, const rj_item_t* h, const uint8_t* data) {
  uint8_t head[RJ_ITEM_HDR_SIZE];
  rj_item_hdr_encode(h, head);
  if (RJ_gzwrite(gzRJfilep, head, sizeof head) != 0) return -1;
  if (h->length && RJ_gzwrite(gzRJfilep, data, h->length) != 0) return -1;
  return 0;
}

}  // namespace

void rj_note_replayed(uint64_t lsn) {
  g_replay_began = true;
  g_replayed.insert(lsn);
}

void rj_takeover_reset() {
  g_replayed.clear();
  g_replay_began = false;
}

int rj_temp_path(char path[RJ_PATH_SIZE]) {
  static std::atomic<unsigned> counter{0};
  int n = xsnprintf(path, RJ_PATH_SIZE, "%s/%stmp.%s.%d.%u", RestoreJournalDir, prefix().c_str(),
                    next_stamp(list_temps()).c_str(), static_cast<int>(getpid()), counter.fetch_add(1));
  return n > 0 && size_t(n) < RJ_PATH_SIZE ? 0 : -1;
}

void rj_replay_done() {
  if (!RJ_enabled() || RestoreJournalFd < 0 || !RestoreJournalFilePath[0]) return;
  temp_file_t own;
  if (!parse_temp(base_name(RestoreJournalFilePath), &own) || own.kind != TEMP_BEING_WRITTEN)
    return;
  std::vector<temp_file_t> temps = list_temps();
  std::sort(temps.begin(), temps.end(), newer);
  // The transactions replayed by this recovery and by every later start
  // than the file at hand: a file of a start that died before its mark
  // whose transactions one of them replayed again is a copy of a replay
  // that the journal still held.
  std::unordered_set<uint64_t> seen = g_replayed;
  for (const temp_file_t& t : temps) {
    if (t.name == own.name) continue;
    const std::string path = path_of(t.name);
    rj_file_summary_t sum;
    std::unordered_set<uint64_t> lsns;
    if (RJ_read_file(path.c_str(), &sum, collect_lsn, &lsns) != 0) {
      if (holds_nothing(path))
        rj_unlink_sys(path.c_str());
      else
        RJ_report(0, "Restore journal temporary file %s cannot be read; left as it is.\n",
                  path.c_str());
      continue;
    }
    if (t.kind == TEMP_BEING_WRITTEN) {
      const bool again =
          std::any_of(lsns.begin(), lsns.end(), [&](uint64_t l) { return seen.count(l) != 0; });
      if (again || sum.items == 0) {
        if (sum.items)
          RJ_report(0, "Restore journal temporary file %s dropped: its items were replayed again.\n",
                    path.c_str());
        rj_unlink_sys(path.c_str());
        continue;
      }
      // No later recovery replayed them: its own recovery truncated the
      // metadata journal before its start died.
      if (!rename_in_dir(t.name, recovered_name(t.stamp, t.rest))) return;
    }
    seen.insert(lsns.begin(), lsns.end());
  }
  // This start's items are on disk (synced before the truncate); the mark
  // says that the journal no longer holds their transactions.
  if (rj_sync_open_file("temp restore journal file") != 0) return;
  const std::string marked = recovered_name(own.stamp, own.rest);
  if (!rename_in_dir(own.name, marked)) return;
  xsnprintf(RestoreJournalFilePath, RJ_PATH_SIZE, "%s", path_of(marked).c_str());
  rj_sync_dir_of(RestoreJournalFilePath);
}

void rj_finish_takeovers() {
  std::map<uint32_t, std::vector<std::string>> taken;
  for (const temp_file_t& t : list_temps())
    if (t.kind == TEMP_TAKEN) taken[t.seq].push_back(path_of(t.name));
  if (taken.empty()) return;
  const uint32_t current = icSB->sb_RJseqno & 0x7FFFFFFF;
  for (const auto& [seq, sources] : taken) {
    char done[RJ_PATH_SIZE], numbered[RJ_PATH_SIZE];
    if (rj_completed_name(seq, done) != 0 || rj_numbered_name(seq, numbered) != 0) continue;
    bool consumed = rj_exists_sys(done);
    if (!consumed && rj_exists_sys(numbered)) {
      if (current == seq) {
        // The superblock names the file: its copy was whole on disk before
        // that; only its completing rename was missing.
        int err = 0;
        if (rj_rename_sys(numbered, done, &err) != 0) {
          RJ_report(1, "Rename of %s to %s failed: %s.", numbered, done, winsim::crt_strerror(err));
          return;
        }
        rj_sync_dir_of(done);
        consumed = true;
      } else {
        // A copy cut short: its sources are whole and are taken over again.
        RJ_report(0, "Unfinished restore journal %s removed; its sources are taken over again.\n",
                  numbered);
        rj_unlink_sys(numbered);
      }
    }
    if (consumed)
      for (const std::string& p : sources) retire_source(p);
  }
  char any[RJ_PATH_SIZE];
  if (rj_numbered_name(current, any) == 0) rj_sync_dir_of(any);
}

void rj_take_over(const char* name) {
  char temp[RJ_PATH_SIZE];
  xsnprintf(temp, sizeof temp, "%s", RestoreJournalFilePath);
  stat_record_t tst;
  if (fs_stat(temp, &tst) != 0) {
    RJ_report(1, "Failed to stat temp restore journal file %s: %s", temp,
              winsim::crt_strerror(errno));
    return;
  }
  if (tst.size < RJ_HEADER_SIZE) {
    RJ_report(1, "RJ file has corrupt or missing header");
    return;
  }
  if (RestoreJournalFd >= 0) ::close(RestoreJournalFd);
  RestoreJournalFd = -1;
  int err = 0;
  int tfd = rj_open_sys(temp, O_RDONLY, 0, &err);
  if (tfd < 0) {
    RJ_report(1, "Failed to open %s for reading", temp);
    return;
  }
  uint8_t bytes[RJ_HEADER_SIZE];
  ssize_t r = ::read(tfd, bytes, sizeof bytes);
  if (r < 0) {
    RJ_report(1, "Failed to read file header from tmp rj file %s: %s", temp,
              winsim::crt_strerror(winsim::crt_errno_from_linux(errno)));
    ::close(tfd);
    return;
  }
  if (static_cast<size_t>(r) != sizeof bytes) {
    RJ_report(1, "Short read of tmp rj file %s, wanted %d got %d from fd %d", temp,
              static_cast<int>(sizeof bytes), static_cast<int>(r), tfd);
    ::close(tfd);
    return;
  }
  rj_header_t h;
  rj_header_decode(bytes, &h);
  if (h.rjh_magic != RJ_HEADER_MAGIC || h.rjh_major != RJ_MAJOR_VERSION) {
    RJ_report(1, "Corrupt or out of date temp journal file %s", temp);
    ::close(tfd);
    return;
  }
  const uint32_t seq = icSB->sb_RJseqno + 1;
  h.rjh_dump_seqno = icSB->sb_DumpSeqno;
  h.rjh_flags = RJH_FLAG_FROM_TEMP;
  h.rjh_seqno = seq;
  h.rjh_epoch = icSB->sb_Epoch;
  rj_header_encode(&h, bytes);
  RestoreJournalFilePath[0] = '\0';

  // What goes into the numbered file: the recovered files of earlier starts
  // (and those of an unfinished take-over), oldest first, then this start's
  // own, unless its recovery replayed into it and did not finish (the
  // journal then still holds those transactions, and the next start judges
  // the file).
  std::vector<temp_file_t> temps = list_temps();
  temp_file_t own;
  const bool own_parsed = parse_temp(base_name(temp), &own);
  const bool own_taken =
      own_parsed && (own.kind != TEMP_BEING_WRITTEN || !g_replay_began);
  if (own_parsed && !own_taken)
    RJ_report(0, "Restore journal temporary file %s kept: its recovery did not finish.\n", temp);
  std::vector<temp_file_t> sources;
  for (const temp_file_t& t : temps) {
    if (t.kind == TEMP_BEING_WRITTEN || (own_parsed && t.name == own.name)) continue;
    const std::string path = path_of(t.name);
    rj_file_summary_t sum;
    if (RJ_read_file(path.c_str(), &sum, nullptr, nullptr) != 0) {
      if (holds_nothing(path))
        rj_unlink_sys(path.c_str());
      else
        RJ_report(0, "Restore journal temporary file %s cannot be read; left as it is.\n",
                  path.c_str());
      continue;
    }
    sources.push_back(t);
  }
  std::stable_sort(sources.begin(), sources.end(), [](const temp_file_t& a, const temp_file_t& b) {
    return a.stamp < b.stamp;
  });
  if (own_taken) sources.push_back(own);

  if (RJ_open_file(name) != 0) {
    ::close(tfd);
    return;
  }
  // Claims: each source is named after the numbered file before a byte of
  // it is copied, and the claims are on disk before the copy.
  std::vector<std::string> claimed;
  for (temp_file_t& t : sources) {
    const std::string to = taken_name(seq, t.stamp, t.rest);
    if (!rename_in_dir(t.name, to)) {
      ::close(tfd);
      return;
    }
    t.name = to;
    claimed.push_back(path_of(to));
  }
  rj_sync_dir_of(name);

  if (RJ_gzwrite(gzRJfilep, bytes, sizeof bytes) != 0) {
    ::close(tfd);
    return;
  }
  for (size_t i = 0; i + (own_taken ? 1 : 0) < sources.size(); ++i) {
    rj_file_summary_t sum;
    const std::string& path = claimed[i];
    if (RJ_read_file(path.c_str(), &sum, append_to_open_file, nullptr) != 0 || !RJ_enabled()) {
      if (RJ_enabled()) RJ_report(1, "Failed to read from temp rj file %s: %s", path.c_str(),
                                  winsim::crt_strerror(W_EIO));
      ::close(tfd);
      return;
    }
    if (sum.items) RJ_report(0, "Restore journal items of %s taken over.\n", path.c_str());
    if (sum.end == RJ_NEXT_CORRUPT)
      RJ_report(0,
                "Restore journal temporary file %s is damaged after byte %" PRIu64
                ": %" PRIu64 " items taken over, the file is kept.\n",
                path.c_str(), uint64_t(sum.good_bytes), uint64_t(sum.items));
  }
  if (own_taken) {
    auto* buf = static_cast<uint8_t*>(XR_ALLOC(RJ_COPY_PIECE));
    if (!buf) {
      RJ_report(1, "Failed to malloc copy buffer");
      ::close(tfd);
      return;
    }
    uint64_t left = tst.size - RJ_HEADER_SIZE;
    bool copied = true;
    while (left > 0) {
      uint32_t piece = left < RJ_COPY_PIECE ? static_cast<uint32_t>(left) : RJ_COPY_PIECE;
      ssize_t got = ::read(tfd, buf, piece);
      if (got < 0) {
        RJ_report(1, "Failed to read from temp rj file %s: %s", temp,
                  winsim::crt_strerror(winsim::crt_errno_from_linux(errno)));
        copied = false;
        break;
      }
      if (static_cast<uint32_t>(got) != piece) {
        RJ_report(1, "Short read on temp rj file %s", temp);
        copied = false;
        break;
      }
      if (RJ_gzwrite(gzRJfilep, buf, piece) != 0) {
        copied = false;
        break;
      }
      left -= piece;
    }
    XR_FREE(buf);
    if (!copied) {
      ::close(tfd);
      return;
    }
  }
  ::close(tfd);
  // The copy is whole on disk before the superblock names its number, so a
  // start that finds the superblock naming it completes it (above).
  if (zstream::gzflush(gzRJfilep, 3) != 0) {
    RJ_report(1, "Failed to full flush restore journal: %s, %s",
              zstream::gzerror(gzRJfilep, nullptr), strerror(errno));
    return;
  }
  if (rj_sync_open_file("restore journal file") != 0) return;
  icSB->sb_RJseqno += 1;
  if (rj_sb_put_now() != 0) RJ_report(2, "Failed to put sb: %s", winsim::crt_strerror(errno));
  // The completing rename is the step that consumes the claimed files.
  if (RJ_complete_file() != 0) return;
  for (const std::string& p : claimed) retire_source(p);
  rj_sync_dir_of(name);

  char next[RJ_PATH_SIZE];
  if (rj_numbered_name(icSB->sb_RJseqno + 1, next) != 0) {
    RJ_report(1, "Failed to open RJ file %s: %s", RestoreJournalDir,
              winsim::crt_strerror(W_EINVAL));
    return;
  }
  if (RJ_open_file(next) != 0) return;
  RJ_fill_header(icSB->sb_DumpSeqno, icSB->sb_RJseqno + 1, icSB->sb_Epoch, &h);
  rj_header_encode(&h, bytes);
  if (RJ_gzwrite(gzRJfilep, bytes, sizeof bytes) != 0) return;
  icSB->sb_RJseqno += 1;
  if (rj_sb_put_now() != 0) RJ_report(2, "Failed to put sb: %s.", winsim::crt_strerror(errno));
}
