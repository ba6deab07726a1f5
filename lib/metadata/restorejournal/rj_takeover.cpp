// The start of a mount: every file of this file system in the restore
// journal's folder is read once and ends in exactly one place, and the
// transactions the completed files lack go into a new completed file, under
// the contract of restorejournal.h.
//
//  - Completed files, ".save" files and files not named for this file
//    system are only read. A file another live process holds is neither
//    taken nor completed: what it holds is only compared with what this
//    start writes.
//  - A numbered file (left by a start that died, or by an earlier start in
//    this process) or a temporary file (the items a recovery replayed) is
//    read to its end. Whole transactions stay; where the reading stops
//    (a tail never synced, or damage) the transaction it cuts goes when a
//    replay of the same journal life holds it; otherwise what follows cannot
//    be told from damage inside what was synced, and the file is kept as
//    damaged and said. The last transaction of a whole file may be one cut
//    short between its items: it goes when a replay holds its LSN.
//  - A numbered file whole in its reading is completed in place; its tail of
//    operations a completed file already holds is cut off first. The rest of
//    the sources are copied into one new completed file per journal life,
//    each operation unless the same transaction is proven in a completed
//    file of that life: one in the folder that the side file knows for that
//    life holds its LSN and operation bytes (as often as there). Nothing is
//    taken for present from a bound: a collected file's highest LSN, or a
//    completed file the side file does not know (another life may have
//    used the same LSNs), only makes the start say what it writes.
//  - Whatever the start writes or completes that it cannot prove absent
//    from every completed file, present or collected, is said in one line
//    per reason with its LSN range.
//  - The rename of a new file to its completed name is the step after which
//    the sources are consumed (marked so in the side file before any goes).
//    A kill before it leaves every source where it was, and the next start
//    does the same again; a kill after it leaves sources whose every
//    transaction the next start finds in the completed files.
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
#include <set>
#include <string>
#include <unordered_map>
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

constexpr size_t STAMP_DIGITS = 20;
uint64_t g_last_stamp = 0;

std::string prefix() { return std::string(".restore_journal-") + lib_settings.fs_name + "."; }
std::string visible_prefix() { return std::string("restore_journal-") + lib_settings.fs_name + "."; }

bool all_digits(const std::string& s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits off the text up to the next '.': false when there is none.
bool take_field(std::string* s, std::string* field) {
  size_t dot = s->find('.');
  if (dot == std::string::npos) return false;
  *field = s->substr(0, dot);
  *s = s->substr(dot + 1);
  return true;
}

// One to ten digits.
bool short_number(const std::string& s) { return !s.empty() && s.size() <= 10 && all_digits(s, s.size()); }

// The stamp of ".restore_journal-<fs>.tmp.<stamp>.<pid>.<n>", or of the
// ".recovered.<stamp>.<pid>.<n>" and ".taken.<seq>.<stamp>.<pid>.<n>" files
// earlier versions left; 0 when the name is none of these. The whole name is
// matched: a file system whose name is this one's followed by ".tmp.<stamp>"
// (names may hold dots and digits) has files of its own that begin the
// same way, and they are not this one's.
uint64_t temp_stamp_of(const std::string& name) {
  const std::string p = prefix();
  if (name.compare(0, p.size(), p) != 0) return 0;
  std::string s = name.substr(p.size()), kind, field, stamp;
  if (!take_field(&s, &kind)) return 0;
  if (kind == "taken" && !(take_field(&s, &field) && all_digits(field, 10))) return 0;
  if (kind != "tmp" && kind != "taken" && kind != "recovered") return 0;
  if (!take_field(&s, &stamp) || !all_digits(stamp, STAMP_DIGITS)) return 0;
  if (!take_field(&s, &field) || !short_number(field) || !short_number(s)) return 0;
  return strtoull(stamp.c_str(), nullptr, 10);
}

// The number of "restore_journal-<fs>.<digits>" (completed: with
// ".completed" after it), or -1.
int64_t number_of(const std::string& name, bool* completed) {
  const std::string p = visible_prefix();
  if (name.compare(0, p.size(), p) != 0) return -1;
  std::string rest = name.substr(p.size());
  *completed = false;
  const std::string done = ".completed";
  if (rest.size() > done.size() && rest.compare(rest.size() - done.size(), done.size(), done) == 0) {
    *completed = true;
    rest.resize(rest.size() - done.size());
  }
  if (rest.size() < 6 || rest.size() > 10 || !all_digits(rest, rest.size())) return -1;
  uint64_t v = strtoull(rest.c_str(), nullptr, 10);
  return v <= RJ_MAX_SEQ ? int64_t(v) : -1;
}

std::string path_of(const std::string& name) { return std::string(RestoreJournalDir) + "/" + name; }

std::string base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

std::string hex(uint64_t v) {
  char b[24];
  xsnprintf(b, sizeof b, "0x%" PRIx64, v);
  return b;
}

// ---- the folder ----

enum file_class { F_NUMBERED, F_COMPLETED, F_TEMP, F_KEPT, F_OTHER };
struct folder_entry_t {
  std::string name;
  file_class cls = F_OTHER;
  uint32_t seq = 0;    // F_NUMBERED, F_COMPLETED
  uint64_t stamp = 0;  // F_TEMP
  std::string was;     // F_KEPT: the name it had
};

std::vector<folder_entry_t> classify() {
  std::vector<folder_entry_t> out;
  dir_stream_t* d = dir_open(RestoreJournalDir);
  if (!d) return out;
  const std::string hidden = prefix();
  for (dir_entry_t* e = dir_read(d); e; e = dir_read(d)) {
    folder_entry_t f;
    f.name = e->name;
    bool completed = false;
    const int64_t n = number_of(f.name, &completed);
    if (n >= 0) {
      f.cls = completed ? F_COMPLETED : F_NUMBERED;
      f.seq = uint32_t(n);
    } else if ((f.stamp = temp_stamp_of(f.name)) != 0) {
      f.cls = F_TEMP;
    } else if (f.name.rfind(hidden + "damaged.", 0) == 0 || f.name.rfind(hidden + "foreign.", 0) == 0) {
      // <prefix><what>.<stamp>.<the name it had>
      f.cls = F_KEPT;
      const size_t at = f.name.find('.', hidden.size());
      if (at != std::string::npos && at + 1 + STAMP_DIGITS + 1 < f.name.size())
        f.was = f.name.substr(at + 1 + STAMP_DIGITS + 1);
    }
    out.push_back(f);
  }
  dir_close(d);
  std::sort(out.begin(), out.end(),
            [](const folder_entry_t& a, const folder_entry_t& b) { return a.name < b.name; });
  return out;
}

// A stamp later than every stamp in the directory and every one given out.
std::string next_stamp(const std::vector<folder_entry_t>& folder) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t v = uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
  for (const folder_entry_t& f : folder)
    if (f.cls == F_TEMP) v = std::max<uint64_t>(v, f.stamp + 1);
  v = std::max(v, g_last_stamp + 1);
  g_last_stamp = v;
  char b[32];
  xsnprintf(b, sizeof b, "%020" PRIu64, v);
  return b;
}

// Renames a file of the folder to a name no file has; false after a
// severity-1 report.
bool rename_in_dir(const std::string& from, const std::string& to) {
  const std::string a = path_of(from), b = path_of(to);
  int err = W_EEXIST;
  if (rj_exists_sys(b.c_str()) || rj_rename_sys(a.c_str(), b.c_str(), &err) != 0) {
    RJ_report(1, "Failed to rename %s to %s: %s", a.c_str(), b.c_str(), winsim::crt_strerror(err));
    return false;
  }
  rj_sync_dir_of(b.c_str());
  return true;
}

void remove_file(const std::string& name) {
  const std::string path = path_of(name);
  rj_unlink_sys(path.c_str());
  rj_sync_dir_of(path.c_str());
}

// Keeps a file the start does not take whole, under a name no start takes
// as one of its files, and says where and why.
bool keep_as(const char* what, const std::string& name, const std::string& why) {
  // The stamp makes the new name unique; the original name follows it, cut
  // to what a folder entry holds (its number or stamp comes first).
  std::string to = prefix() + what + "." + next_stamp({}) + "." + name;
  if (to.size() > NAME_MAX) to.resize(NAME_MAX);
  if (!rename_in_dir(name, to)) return false;
  RJ_report(0, "Restore journal file %s %s; kept as %s.\n", path_of(name).c_str(), why.c_str(),
            path_of(to).c_str());
  return true;
}

// ---- presence ----

struct lsn_key_t {
  uint64_t lsn, key;
  bool operator==(const lsn_key_t& o) const { return lsn == o.lsn && key == o.key; }
};
struct lsn_key_hash {
  size_t operator()(const lsn_key_t& k) const { return size_t(k.lsn * 0x9E3779B97F4A7C15ull ^ k.key); }
};
// How often each operation (an LSN and its item's bytes) is there.
using presence_t = std::unordered_map<lsn_key_t, uint32_t, lsn_key_hash>;

// LSN ranges that may be twice in the completed files, by reason.
struct doubled_t {
  std::map<std::string, std::pair<uint64_t, uint64_t>> ranges;
  void add(const std::string& why, uint64_t lsn) {
    auto [it, fresh] = ranges.try_emplace(why, lsn, lsn);
    if (!fresh) {
      it->second.first = std::min(it->second.first, lsn);
      it->second.second = std::max(it->second.second, lsn);
    }
  }
  // One line per reason, before the file takes its completed name.
  void say(const std::string& file) {
    for (const auto& [why, r] : ranges) {
      char text[RJ_PATH_SIZE + 512];
      xsnprintf(text, sizeof text,
                "Restore journal: the transactions of LSN 0x%" PRIx64 " to 0x%" PRIx64
                " in %s may already be in a completed file, in the folder or collected (%s): "
                "they may be there twice.\n",
                r.first, r.second, file.c_str(), why.c_str());
      xr_msg_text(MSG_WARNING, text);
    }
    ranges.clear();
  }
};

// ---- judging a file ----

enum verdict_t { V_NOTHING, V_FOREIGN, V_TAKE };

// A file the start reads: a numbered file or a temporary file.
struct source_t {
  std::string name;
  bool numbered = false;
  uint32_t seq = 0;
  uint32_t kind = 0;
  uint64_t id = 0;        // number, or temporary stamp
  bool ours = false;      // a trusted side file knows it
  bool replayed = false;  // a temporary file whose recovery's replay ended whole
  uint32_t life = 0;      // of the journal whose transactions it holds
  std::vector<rj_unit_t> units;  // those taken (whole, before usable_end)
  uint64_t usable_end = RJ_HEADER_SIZE;
  uint64_t size = 0;
  bool whole = false;     // nothing of it stays behind once taken
  std::string why;        // V_FOREIGN, or what stopped the reading
  rj_header_t header{};
  bool header_good = false;
  std::vector<bool> write;  // per unit: copied into the new file
};

// A temporary file whose recovery's replay ended whole and that reads
// whole, with the LSNs of its operations: it holds every transaction of its
// journal life from the lowest to the highest of them (every one committed
// before the highest of them was committed before that recovery).
struct replay_t {
  std::string name;
  uint32_t life;
  uint64_t lowest, highest;
};

// Whether a replay other than `except` holds every transaction of the life
// from LSN lsn on that a file which ended before that replay can hold.
bool replayed(const std::vector<replay_t>& replays, uint32_t life, const std::string& except, uint64_t lsn) {
  for (const replay_t& r : replays)
    if (r.life == life && r.name != except && r.lowest && r.lowest <= lsn && lsn <= r.highest) return true;
  return false;
}

// The journal life of a file the side file does not know, by the highest
// LSN of its whole operations: at or above where the journal goes on, they
// are of an earlier life (the journal counted its LSNs from the start
// again since), and no completed file is known to be of that life.
constexpr uint32_t LIFE_EARLIER = ~uint32_t{0};
uint32_t g_life_now = 0;
uint64_t g_journal_next = 0;  // 0: not known
uint32_t life_of_stranger(uint64_t max_lsn) {
  return g_journal_next && max_lsn >= g_journal_next ? LIFE_EARLIER : g_life_now;
}

verdict_t judge(source_t* s, const std::vector<replay_t>& replays) {
  std::vector<rj_unit_t> units;
  rj_scan_t scan;
  const std::string path = path_of(s->name);
  if (rj_scan_units(path.c_str(), RJ_WHOLE_FILE, &scan, [&](const rj_unit_t& u, const uint8_t*) {
        units.push_back(u);
        return 0;
      }) != 0) {
    s->why = "cannot be read as a file";
    return V_FOREIGN;
  }
  s->size = scan.size;
  if (!scan.header_read) {
    // Too short for a header: made, and killed before its header was whole.
    if (s->ours || scan.size == 0) return V_NOTHING;
    s->why = "is too short for a restore journal's header";
    return V_FOREIGN;
  }
  const rj_header_t& h = scan.header;
  s->header = h;
  if (h.rjh_magic != RJ_HEADER_MAGIC || h.rjh_major != RJ_MAJOR_VERSION ||
      strncmp(h.rjh_fsname, lib_settings.fs_name, RJH_FSNAME_SIZE) != 0) {
    if (!s->ours) {
      s->why = "is no restore journal of this file system";
      return V_FOREIGN;
    }
    s->why = "has a damaged header";
    return V_TAKE;  // nothing taken; kept as damaged
  }
  if (s->numbered && (h.rjh_epoch != icSB->sb_Epoch || h.rjh_seqno != s->seq)) {
    s->why = h.rjh_epoch != icSB->sb_Epoch ? "belongs to another epoch of the file system"
                                           : "names another number in its header";
    return V_FOREIGN;
  }
  s->header_good = true;
  const size_t bad = size_t(std::find_if(units.begin(), units.end(),
                                         [](const rj_unit_t& u) { return !u.whole; }) -
                            units.begin());
  const bool damaged = bad < units.size() || scan.stop != RJ_NEXT_END;
  // The transaction where the reading stops: that of the first operation
  // without its records, else the one the item the reading stopped at names,
  // else (nothing names one) that of the last whole operation before it.
  // Everything after it is of its LSN or later.
  const bool cut_known = bad < units.size() || scan.stop_lsn_known || !units.empty();
  const uint64_t cut = bad < units.size() ? units[bad].lsn
                       : damaged && scan.stop_lsn_known ? scan.stop_lsn
                       : !units.empty()   ? units.back().lsn
                                          : 0;
  // A replay of this journal life holds every transaction from the cut on:
  // the end is a tail never synced (or a transaction a kill cut between its
  // items), and the replay brings it whole. So it is with a temporary file of
  // ours whose replay never ended: its recovery let the metadata journal
  // keep every transaction it replayed (or said they were lost when it could
  // not sync them). A replay that ended whole and reads whole holds whole
  // transactions to its end: nothing of it goes.
  const bool ended = std::any_of(replays.begin(), replays.end(), [&](const replay_t& r) {
    return r.name == s->name;
  });
  const bool unfinished = !s->numbered && s->ours && !s->replayed;
  const bool held = !(ended && !damaged) && cut_known &&
                    (unfinished || replayed(replays, s->life, s->name, cut));
  const uint64_t stop_at = bad < units.size() ? units[bad].begin : scan.end;
  units.resize(bad);
  s->whole = !damaged || held;
  if (held || (damaged && cut_known))
    while (!units.empty() && units.back().lsn == cut) units.pop_back();
  if (damaged && held && !unfinished)
    RJ_report(0, "Restore journal file %s ends inside a record after byte %" PRIu64
                 ": a tail never synced, or damage; a replay holds every transaction from LSN 0x%" PRIx64
                 " on, so the rest is cut off.\n",
              path.c_str(), stop_at, cut);
  if (!s->whole)
    s->why = "is damaged after byte " + std::to_string(stop_at) +
             " (or cut there; no replay holds LSN " + hex(cut) +
             ", so what follows cannot be told from a tail never synced)";
  s->units = units;
  s->usable_end = units.empty() ? RJ_HEADER_SIZE : units.back().end;
  // One of ours that holds nothing goes; a stranger's stays, completed.
  if (s->whole && units.empty() && s->ours) return V_NOTHING;
  return V_TAKE;
}

// Removes a file of ours whose every transaction is in a completed file (or
// that holds none): recorded as consumed first, so that a kill between
// finds either the file known as consumed or no file; its entry goes with
// the next write. False after a severity-1 report.
bool drop(const source_t& s, rj_side_entry_t e) {
  if (e.known && !e.consumed) {
    e.consumed = true;
    if (rj_side_put(s.kind, s.id, e, true) != 0) return false;
  }
  remove_file(s.name);
  rj_side_forget(s.kind, s.id);
  return true;
}

// The locks of the files a start reads: held until it is done with them,
// so that no other start takes them meanwhile.
struct held_files_t {
  std::vector<int> fds;
  ~held_files_t() {
    for (int fd : fds) ::close(fd);
  }
  // Takes the lock of a file of the folder; false when another process
  // holds it. A file that cannot be opened is judged as it is.
  bool take(const std::string& name) {
    int err = 0;
    const int fd = rj_open_sys(path_of(name).c_str(), O_RDONLY, 0, &err);
    if (fd < 0) return true;
    if (!rj_lock_file(fd)) {
      ::close(fd);
      return false;
    }
    fds.push_back(fd);
    return true;
  }
};

// ---- the completed files ----

// The completed files of one journal life as this start sees them. Only a
// file the side file knows for one of this life proves an operation (its
// LSN and bytes) present; a completed file it does not know may be of an
// earlier life that used the same LSNs, and what it holds is only said.
struct life_view_t {
  presence_t present;  // in completed files of this life in the folder
  presence_t maybe;    // in completed files the side file does not know
  std::string doubt;
  uint64_t max_known = 0;  // the highest LSN a completed file of it holds, as far as known
  uint64_t collected = 0;  // the highest LSN of a completed file of it no longer in the folder
};

// Reads the completed files of the life that can hold an operation at or
// above min_lsn: every one the side file knows whose highest LSN is not below
// it (a file's LSNs are not always above those of the files before it), and
// those it does not know from the newest back to the first that holds an
// LSN below it. A file that is gone when it is read was collected after the
// folder was listed: it counts as collected.
void index_completed(const std::vector<uint32_t>& completed, uint32_t life, uint64_t min_lsn,
                     life_view_t* v, std::set<uint32_t>* vanished) {
  if (life == LIFE_EARLIER) return;
  bool strangers_done = false;
  for (auto it = completed.rbegin(); it != completed.rend(); ++it) {
    const rj_side_entry_t e = rj_side_get(RJ_SIDE_NUMBERED, *it);
    if (e.known && e.life != life) continue;  // another life's: its LSNs are others
    if (!e.known && strangers_done) continue;
    if (e.known && e.completed && e.max_lsn && e.max_lsn < min_lsn) continue;
    char path[RJ_PATH_SIZE];
    if (rj_completed_name(*it, path) != 0) continue;
    rj_scan_t scan;
    uint64_t lowest = 0, highest = 0;
    presence_t here;
    if (rj_scan_units(path, RJ_WHOLE_FILE, &scan, [&](const rj_unit_t& u, const uint8_t*) {
          if (u.lsn && (!lowest || u.lsn < lowest)) lowest = u.lsn;
          if (u.whole && u.lsn >= min_lsn) ++here[{u.lsn, u.key}];
          if (u.whole) highest = std::max(highest, u.lsn);
          return 0;
        }) != 0) {
      vanished->insert(*it);
      if (!(e.known && e.completed) && v->doubt.empty())
        v->doubt = "completed file " + base_name(path) + " was collected while the start read it";
      continue;
    }
    if (!scan.header_read || scan.header.rjh_epoch != icSB->sb_Epoch) continue;
    if (e.known || life_of_stranger(highest) == life) v->max_known = std::max(v->max_known, highest);
    if (scan.stop != RJ_NEXT_END && v->doubt.empty())
      v->doubt = "completed file " + base_name(path) + " cannot be read whole";
    for (const auto& [k, n] : here) (e.known ? v->present : v->maybe)[k] += n;
    if (!e.known && lowest && lowest < min_lsn) strangers_done = true;
  }
}

// The highest LSN the side file records of a completed file of the life that
// is no longer in the folder (collected): what it held cannot be compared.
uint64_t collected_max(const std::set<uint32_t>& here, uint32_t life) {
  uint64_t m = 0;
  for (const auto& [k, d] : rj_side_all())
    if (k.first == RJ_SIDE_NUMBERED && d.completed && d.life == life && !here.count(uint32_t(k.second)))
      m = std::max(m, d.max_lsn);
  return m;
}

// Why an operation this start writes may be in a completed file already
// (empty: it is in none, as far as the folder and the side file tell).
std::string may_be_there(const life_view_t& v, const lsn_key_t& k) {
  if (v.maybe.count(k)) return "a completed file the state file does not know holds the same LSN and operation";
  if (k.lsn <= v.collected)
    return "a completed file of this journal life that held LSNs up to " + hex(v.collected) +
           " was collected, so they cannot be compared with it";
  return "";
}

// Appends the units of s chosen for the new file to the open file.
bool copy_chosen(const source_t& s) {
  size_t i = 0;
  bool ok = true;
  rj_scan_t scan;
  const std::string path = path_of(s.name);
  if (rj_scan_units(path.c_str(), s.usable_end, &scan, [&](const rj_unit_t& u, const uint8_t* bytes) {
        ok = i < s.units.size() && u.begin == s.units[i].begin;
        if (ok && s.write[i++]) {
          ok = RJ_gzwrite(gzRJfilep, bytes, uint32_t(u.end - u.begin)) == 0;
          if (ok) rj_note_lsn(u.lsn);
        }
        return ok ? 0 : 1;
      }) != 0 ||
      !ok || i != s.units.size()) {
    if (RJ_enabled())
      RJ_report(1, "Failed to read from temp rj file %s: %s", path.c_str(), winsim::crt_strerror(W_EIO));
    return false;
  }
  return true;
}

// Cuts a numbered file to its whole transactions and gives it its completed
// name, recorded first.
int complete_in_place(const source_t& s, doubled_t* doubled) {
  const std::string path = path_of(s.name);
  if (s.size > s.usable_end) {
    int err = 0;
    int fd = rj_open_sys(path.c_str(), O_WRONLY, 0, &err);
    if (fd < 0 || ftruncate(fd, off_t(s.usable_end)) != 0 || fsync(fd) != 0) {
      RJ_report(1, "Failed to cut %s to its whole transactions: %s", path.c_str(),
                fd < 0 ? rj_open_error_text(err) : strerror(errno));
      if (fd >= 0) ::close(fd);
      return -1;
    }
    rj_step(RJ_STEP_SYNC, path.c_str(), nullptr, fd);
    ::close(fd);
  }
  uint64_t max_lsn = 0;
  for (const rj_unit_t& u : s.units) max_lsn = std::max(max_lsn, u.lsn);
  char done[RJ_PATH_SIZE];
  if (rj_completed_name(s.seq, done) != 0) return -1;
  doubled->say(done);
  if (rj_side_put(RJ_SIDE_NUMBERED, s.seq, rj_completion(max_lsn, s.life), true) != 0) return -1;
  if (!rename_in_dir(s.name, base_name(done))) return -1;
  RJ_report(0, "Restore journal file %s left by an earlier start completed.\n", path.c_str());
  return 0;
}

// The files the side file knows that are not in the folder under any name:
// a numbered file recorded completed was collected; one that is not was
// removed, or completed and collected while the side file did not say so.
// Their entries go.
void settle_missing(const std::vector<folder_entry_t>& folder, std::map<uint32_t, std::string>* doubts) {
  std::set<uint32_t> seqs, open;
  std::set<uint64_t> stamps;
  for (const folder_entry_t& f : folder) {
    bool completed = false;
    const std::string& n = f.cls == F_KEPT ? f.was : f.name;
    const int64_t seq = number_of(n, &completed);
    if (seq >= 0) seqs.insert(uint32_t(seq));
    if (f.cls == F_NUMBERED) open.insert(f.seq);
    if (const uint64_t st = temp_stamp_of(n)) stamps.insert(st);
  }
  bool changed = false;
  for (auto [k, e] : rj_side_all()) {
    if (k.first == RJ_SIDE_TEMP && !stamps.count(k.second)) {
      rj_side_forget(k.first, k.second);
      changed = true;
    }
    // A completion is recorded before its rename. A file still under its
    // numbered name, or removed as consumed, was never completed: what the
    // record says it held is in no completed file, and is read from the file
    // itself (or was taken over from it).
    if (k.first == RJ_SIDE_NUMBERED && e.completed && (e.consumed || open.count(uint32_t(k.second)))) {
      e.completed = false;
      e.max_lsn = 0;
      rj_side_put(k.first, k.second, e, false);
      changed = true;
    }
    if (k.first != RJ_SIDE_NUMBERED || e.completed || seqs.count(uint32_t(k.second))) continue;
    if (!e.consumed) {
      char name[RJ_PATH_SIZE];
      rj_numbered_name(uint32_t(k.second), name);
      RJ_report(0, "Restore journal file %s, recorded in the state file, is not in the folder: it "
                   "was completed and collected, or removed; what it held cannot be told.\n",
                name);
      (*doubts)[e.life] = "restore journal file " + base_name(name) + " is not in the folder";
    }
    rj_side_forget(k.first, k.second);
    changed = true;
  }
  if (changed) rj_side_write();
}

// Whether a numbered or completed file's header names its own number for
// this file system: a file that does not (empty, another's, a stray) gives
// the numbering nothing.
bool names_itself(const std::string& name, uint32_t seq) {
  rj_scan_t scan;
  if (rj_scan_units(path_of(name).c_str(), RJ_HEADER_SIZE, &scan, nullptr) != 0) return false;
  return scan.header_read && scan.header.rjh_magic == RJ_HEADER_MAGIC &&
         scan.header.rjh_major == RJ_MAJOR_VERSION && scan.header.rjh_seqno == seq &&
         strncmp(scan.header.rjh_fsname, lib_settings.fs_name, RJH_FSNAME_SIZE) == 0;
}

// Opens a new numbered file of the life after `after` and writes its
// header; one made from the temporary files says so, with the creation time
// of this start's own temporary file when it has one.
bool open_new(uint32_t after, uint32_t life, bool from_temp, const rj_header_t* like, uint32_t* seq) {
  if (rj_open_next_numbered(after, life, seq) != 0) return false;
  rj_header_t h;
  RJ_fill_header(icSB->sb_DumpSeqno, *seq, icSB->sb_Epoch, &h);
  if (like) std::memcpy(h.rjh_ctime, like->rjh_ctime, sizeof h.rjh_ctime);
  if (from_temp) h.rjh_flags = RJH_FLAG_FROM_TEMP;
  uint8_t bytes[RJ_HEADER_SIZE];
  rj_header_encode(&h, bytes);
  return RJ_gzwrite(gzRJfilep, bytes, sizeof bytes) == 0;
}

}  // namespace

int rj_temp_path(char path[RJ_PATH_SIZE]) {
  static std::atomic<unsigned> counter{0};
  int n = xsnprintf(path, RJ_PATH_SIZE, "%s/%stmp.%s.%d.%u", RestoreJournalDir, prefix().c_str(),
                    next_stamp(classify()).c_str(), static_cast<int>(getpid()), counter.fetch_add(1));
  return n > 0 && size_t(n) < RJ_PATH_SIZE ? 0 : -1;
}

uint64_t rj_temp_stamp(const char* path) { return temp_stamp_of(base_name(path)); }

void rj_folder_marks(uint64_t* newest_stamp, uint32_t* highest_seq) {
  *newest_stamp = 0;
  *highest_seq = 0;
  std::vector<folder_entry_t> numbered;
  for (const folder_entry_t& f : classify()) {
    if (f.cls == F_TEMP) *newest_stamp = std::max(*newest_stamp, f.stamp);
    if (f.cls == F_NUMBERED || f.cls == F_COMPLETED) numbered.push_back(f);
  }
  // The highest number of a file that names itself: a stray's name says
  // nothing of what the folder made.
  std::sort(numbered.begin(), numbered.end(),
            [](const folder_entry_t& a, const folder_entry_t& b) { return a.seq > b.seq; });
  for (const folder_entry_t& f : numbered)
    if (names_itself(f.name, f.seq)) {
      *highest_seq = f.seq;
      return;
    }
}

void rj_take_over() {
  // This start's temporary file is read by name like every other.
  const std::string own = base_name(RestoreJournalFilePath);
  const uint64_t own_stamp = rj_temp_stamp(RestoreJournalFilePath);
  if (RestoreJournalFd >= 0) ::close(RestoreJournalFd);
  RestoreJournalFd = -1;
  RestoreJournalFilePath[0] = '\0';
  rj_open_identity(0, 0, 0);
  // Other processes of the file system may share the folder and its side file.
  rj_side_refresh();

  // One view of the folder: a file that goes after this was collected.
  const std::vector<folder_entry_t> folder = classify();
  rj_step(RJ_STEP_LISTED, RestoreJournalDir, nullptr, -1);
  std::vector<uint32_t> completed;
  for (const folder_entry_t& f : folder)
    if (f.cls == F_COMPLETED) completed.push_back(f.seq);
  std::sort(completed.begin(), completed.end());
  if (rj_side_check(icSB->sb_Epoch, icSB->sb_RJseqno & RJ_MAX_SEQ, own_stamp, !completed.empty()) != 0)
    return;
  const std::string side_doubt = rj_side_doubt();
  if (!rj_recovered_next_lsn(&g_journal_next)) g_journal_next = 0;
  std::map<uint32_t, std::string> doubts;  // by journal life
  settle_missing(folder, &doubts);

  // Numbered files, oldest first; then temporary files as their starts
  // came (this start's own last): the order their transactions committed.
  std::vector<const folder_entry_t*> order;
  for (const folder_entry_t& f : folder)
    if (f.cls == F_NUMBERED) order.push_back(&f);
  std::sort(order.begin(), order.end(),
            [](const folder_entry_t* a, const folder_entry_t* b) { return a->seq < b->seq; });
  std::vector<const folder_entry_t*> temps;
  for (const folder_entry_t& f : folder)
    if (f.cls == F_TEMP) temps.push_back(&f);
  std::stable_sort(temps.begin(), temps.end(),
                   [](const folder_entry_t* a, const folder_entry_t* b) { return a->stamp < b->stamp; });
  order.insert(order.end(), temps.begin(), temps.end());

  // The LSNs of the whole operations each file holds: where the journal has
  // been, and from where each recovery replayed what the journal held.
  std::map<std::string, std::pair<uint64_t, uint64_t>> span;  // lowest, highest
  std::set<std::string> broken;                               // not whole to their end
  uint64_t been = 0;
  for (const folder_entry_t* f : order) {
    uint64_t lowest = 0, high = 0;
    bool whole = true;
    rj_scan_t scan;
    rj_scan_units(path_of(f->name).c_str(), RJ_WHOLE_FILE, &scan, [&](const rj_unit_t& u, const uint8_t*) {
      if (u.whole && u.lsn && (!lowest || u.lsn < lowest)) lowest = u.lsn;
      if (u.whole) high = std::max(high, u.lsn);
      whole = whole && u.whole;
      return 0;
    });
    span[f->name] = {lowest, high};
    if (!whole || scan.stop != RJ_NEXT_END) broken.insert(f->name);
    const rj_side_entry_t e = rj_side_get(f->cls == F_NUMBERED ? RJ_SIDE_NUMBERED : RJ_SIDE_TEMP,
                                          f->cls == F_NUMBERED ? f->seq : f->stamp);
    if (e.known && e.life == rj_side_life() && f->name != own) been = std::max(been, high);
  }
  // The journal's life is decided before any file is judged by it.
  bool new_life = false;
  if (g_journal_next && rj_side_journal_at(g_journal_next, been, own_stamp, &new_life) != 0) return;
  const uint32_t life_now = g_life_now = rj_side_life();
  if (new_life)
    RJ_report(0, "Restore journal: the metadata journal counts its LSNs from 0x%" PRIx64
                 " again; the files written from now on are of its new life.\n",
              g_journal_next);

  auto side_entry = [&](const folder_entry_t* f, source_t* s) {
    s->name = f->name;
    s->numbered = f->cls == F_NUMBERED;
    s->seq = f->seq;
    s->kind = s->numbered ? RJ_SIDE_NUMBERED : RJ_SIDE_TEMP;
    s->id = s->numbered ? f->seq : f->stamp;
    const rj_side_entry_t e = rj_side_get(s->kind, s->id);
    s->ours = e.known;
    s->replayed = e.replayed;
    s->life = e.known ? e.life : life_of_stranger(span[f->name].second);
    return e;
  };
  std::vector<replay_t> replays;
  for (const folder_entry_t* f : temps) {
    source_t s;
    if (side_entry(f, &s).replayed && !broken.count(f->name))
      replays.push_back({f->name, s.life, span[f->name].first, span[f->name].second});
  }

  // The highest number the numbering must pass: the superblock's, and that
  // of every file of ours that stays in the folder.
  uint32_t highest = icSB->sb_RJseqno & RJ_MAX_SEQ;
  held_files_t locks;
  std::map<uint32_t, presence_t> in_use;  // what files of live processes hold, by life
  std::vector<source_t> sources;
  const rj_header_t* own_header = nullptr;
  for (const folder_entry_t* f : order) {
    source_t s;
    const rj_side_entry_t e = side_entry(f, &s);
    if (!locks.take(f->name)) {
      // A live process writes it: it is its own, finished only when that
      // process (or the start after its end) completes it. What it holds
      // is compared with what this start writes.
      RJ_report(0, "Restore journal file %s is in use by another process; left as it is.\n",
                path_of(f->name).c_str());
      rj_scan_t scan;
      presence_t& p = in_use[s.life];
      rj_scan_units(path_of(f->name).c_str(), RJ_WHOLE_FILE, &scan, [&](const rj_unit_t& u, const uint8_t*) {
        if (u.whole) ++p[{u.lsn, u.key}];
        return 0;
      });
      if (f->cls == F_NUMBERED) highest = std::max(highest, f->seq);
      continue;
    }
    verdict_t v = e.consumed ? V_NOTHING : judge(&s, replays);
    switch (v) {
      case V_NOTHING:
        if (!drop(s, e)) return;
        break;
      case V_FOREIGN:
        if (!keep_as("foreign", s.name, s.why)) return;
        rj_side_forget(s.kind, s.id);
        break;
      case V_TAKE:
        sources.push_back(s);
        if (s.numbered) highest = std::max(highest, s.seq);
        break;
    }
  }
  for (const source_t& s : sources)
    if (s.name == own && s.header_good) own_header = &s.header;
  if (!RJ_enabled()) return;
  // The completed files of each life the sources belong to.
  std::map<uint32_t, life_view_t> views;
  std::map<uint32_t, uint64_t> min_lsn;
  for (const source_t& s : sources)
    for (const rj_unit_t& u : s.units)
      if (u.lsn && (!min_lsn.count(s.life) || u.lsn < min_lsn[s.life])) min_lsn[s.life] = u.lsn;
  std::set<uint32_t> vanished;
  for (const auto& [life, lowest] : min_lsn) {
    life_view_t& v = views[life];
    index_completed(completed, life, lowest, &v, &vanished);
    if (v.doubt.empty()) v.doubt = side_doubt;
    if (v.doubt.empty() && doubts.count(life)) v.doubt = doubts[life];
  }
  auto doubt_of = [&](const source_t& s) {
    const std::string& d = views[s.life].doubt;
    if (!d.empty() || s.ours) return d;
    return "file " + s.name + " is not one the state file knows";
  };

  std::set<uint32_t> here;  // the completed files still in the folder
  for (uint32_t seq : completed)
    if (!vanished.count(seq)) here.insert(seq);
  for (auto& [life, v] : views) v.collected = collected_max(here, life);
  // Why an operation of s that this start writes may be there twice.
  auto why_twice = [&](const source_t& s, const lsn_key_t& k) {
    std::string why = may_be_there(views[s.life], k);
    return why.empty() ? doubt_of(s) : why;
  };

  // Numbered files read whole are completed in place, their tail of
  // operations a completed file holds cut off first.
  std::vector<source_t> copied;
  for (source_t& s : sources) {
    char done[RJ_PATH_SIZE];
    if (!s.numbered || !s.whole || rj_completed_name(s.seq, done) != 0 || rj_exists_sys(done)) {
      copied.push_back(s);
      continue;
    }
    presence_t& present = views[s.life].present;
    presence_t used;
    const size_t had = s.units.size();
    size_t keep = had;
    while (keep > 0) {
      const rj_unit_t& u = s.units[keep - 1];
      uint32_t& n = used[{u.lsn, u.key}];
      if (present[{u.lsn, u.key}] <= n) break;
      ++n;
      --keep;
    }
    if (keep < s.units.size())
      RJ_report(0, "Restore journal file %s: its last %zu operations (LSN 0x%" PRIx64 " to 0x%" PRIx64
                   ") are in a completed file already; they are cut off.\n",
                path_of(s.name).c_str(), s.units.size() - keep, s.units[keep].lsn, s.units.back().lsn);
    s.units.resize(keep);
    s.usable_end = keep ? s.units.back().end : RJ_HEADER_SIZE;
    if (had && s.units.empty()) {
      // All of it is in completed files already.
      if (!drop(s, rj_side_get(s.kind, s.id))) return;
      continue;
    }
    doubled_t doubled;
    presence_t seen;
    for (const rj_unit_t& u : s.units) {
      const lsn_key_t k{u.lsn, u.key};
      const std::string why = present[k] > seen[k]++ ? "they are in a completed file of the folder already"
                                                     : why_twice(s, k);
      if (!why.empty()) doubled.add(why, u.lsn);
    }
    if (complete_in_place(s, &doubled) != 0) return;
    for (const rj_unit_t& u : s.units) ++present[{u.lsn, u.key}];
    if (!s.units.empty()) views[s.life].max_known = std::max(views[s.life].max_known, s.units.back().lsn);
  }

  // What the other sources hold that the completed files do not: one new
  // completed file for each journal life, the oldest life first; the
  // current life's is made even when it holds nothing.
  std::set<uint32_t> lives{life_now};
  for (const source_t& s : copied) lives.insert(s.life);
  for (uint32_t life : lives) {
    life_view_t& v = views[life];
    doubled_t doubled;
    size_t chosen = 0;
    presence_t& present = v.present;
    for (source_t& s : copied) {
      if (s.life != life) continue;
      s.write.assign(s.units.size(), false);
      presence_t seen;
      for (size_t i = 0; i < s.units.size(); ++i) {
        const rj_unit_t& u = s.units[i];
        const lsn_key_t k{u.lsn, u.key};
        uint32_t& have = present[k];
        if (have >= ++seen[k]) continue;  // in a completed file or the new one
        ++have;
        s.write[i] = true;
        ++chosen;
        if (in_use.count(life) && in_use[life].count(k))
          doubled.add("a file another live process holds has them", u.lsn);
        const std::string why = why_twice(s, k);
        if (!why.empty()) doubled.add(why, u.lsn);
        v.max_known = std::max(v.max_known, u.lsn);
      }
    }
    if (!chosen && life != life_now) continue;
    uint32_t seq = 0;
    if (!open_new(highest, life, true, own_header, &seq)) return;
    highest = seq;
    for (const source_t& s : copied) {
      if (s.life != life || std::none_of(s.write.begin(), s.write.end(), [](bool w) { return w; }))
        continue;
      if (!copy_chosen(s)) return;
      RJ_report(0, "Restore journal items of %s taken over.\n", path_of(s.name).c_str());
    }
    char done[RJ_PATH_SIZE];
    rj_completed_name(seq, done);
    doubled.say(done);
    icSB->sb_RJseqno = seq;
    if (rj_sb_put_now() != 0) RJ_report(2, "Failed to put sb: %s", winsim::crt_strerror(errno));
    if (RJ_complete_file() != 0) return;
  }

  // The sources are consumed: that they are is recorded before any goes,
  // so that a source found again after a kill is known for one. The doubt
  // about the folder's past ends with them.
  for (const source_t& s : copied) {
    rj_side_entry_t e = rj_side_get(s.kind, s.id);
    e.consumed = true;
    if (s.whole) rj_side_put(s.kind, s.id, e, false);
  }
  rj_side_doubt_clear();
  if (rj_side_write() != 0) return;
  for (const source_t& s : copied) {
    if (s.whole) {
      remove_file(s.name);
    } else if (!keep_as("damaged", s.name,
                        s.why + ": " + std::to_string(s.units.size()) +
                            " operations before it taken over")) {
      return;
    }
    rj_side_forget(s.kind, s.id);
  }

  // Transactions an earlier recovery replayed while the restore journal was
  // off: those above every completed file of their life are in none.
  for (const auto& [k, e] : rj_side_all()) {
    if (k.first != RJ_SIDE_GAP) continue;
    uint64_t held = views.count(e.life) ? views[e.life].max_known : 0;
    for (const auto& [k2, d] : rj_side_all())
      if (k2.first == RJ_SIDE_NUMBERED && d.completed && d.life == e.life) held = std::max(held, d.max_lsn);
    if (held < e.max_lsn) {
      char text[512];
      xsnprintf(text, sizeof text,
                "Restore journal: the transactions of LSN 0x%" PRIx64 " to 0x%" PRIx64
                " that an earlier recovery replayed while the restore journal was off are in no "
                "restore journal file.\n",
                std::max(k.second, held + 1), e.max_lsn);
      xr_msg_text(MSG_WARNING, text);
    }
    rj_side_forget(k.first, k.second);
  }

  uint32_t next = 0;
  if (!open_new(highest, life_now, false, nullptr, &next)) return;
  if (rj_side_write() != 0) return;
  icSB->sb_RJseqno = next;
  if (rj_sb_put_now() != 0) RJ_report(2, "Failed to put sb: %s.", winsim::crt_strerror(errno));
}
