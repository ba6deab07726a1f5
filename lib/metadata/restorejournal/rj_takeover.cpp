// The start of a mount: every file of this file system in the restore
// journal's folder is classified and ends in exactly one place, and the
// transactions the completed files lack go into one new completed file.
//
//  - A completed file, a ".save" file and a file not named for this file
//    system are only read.
//  - A numbered file (left by a start that died, or by an earlier start in
//    this process) is read to its end and judged against the length it had
//    at its last sync (the side file, rj_side.cpp). Whole to there, it is
//    completed in place with the whole transactions after it (a side file
//    put back from earlier records less than was synced); only a tail never
//    synced is cut off (its transactions the metadata journal still holds).
//    Otherwise its transactions before the damage are taken over like a
//    temporary file's.
//  - A temporary file (the items a recovery replayed, of this or an earlier
//    start, or one an older take-over claimed) is read the same way and its
//    transactions are taken over.
//  - Every numbered and temporary file is recorded in the side file before
//    it is made. A file recorded and never synced that holds no whole
//    operation holds nothing acknowledged: it goes. A file without an
//    entry (older than the side file, brought in by hand, or another's) is
//    read whole to its end: taken
//    over when it is this file system's, else kept as foreign; nothing is
//    deleted unread. A file whose header is another file system's, or
//    another epoch's, is kept as foreign. A file the side file knows as
//    synced that is gone is said, with what it held.
//  - Taking over: each operation (an operation item with its inode records)
//    goes into the new numbered file unless the same transaction is already
//    in a completed file or in the new file. A transaction is known by its
//    LSN and the bytes of its operation items: several transactions share
//    one LSN, so an operation is skipped only as often as it is already
//    there. A replayed transaction below the highest LSN the completed files
//    of this journal life held (the side file keeps it after they are
//    collected) is in one of them and is not written again; one of that LSN
//    is compared as above, or, when a file that held it is gone, skipped
//    only if the replay holds no more operations of it than the files did
//    (else written again, and said). Only the newest completed files that
//    can overlap the sources are read: from the newest back to the first that holds nothing at or above
//    the oldest LSN of the sources (the side file tells a completed file's
//    highest LSN without reading it).
//  - The rename of the new file to its completed name is the step after
//    which the sources are consumed: each read whole to its synced end goes,
//    each that stopped short of it (damage) is kept as damaged and said;
//    those that go are marked consumed in the side file first. A
//    kill before that rename leaves every source where it was, and the
//    next start does the same again; a kill after it leaves sources whose
//    every transaction the next start finds in the completed files.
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

enum temp_kind { TEMP_BEING_WRITTEN, TEMP_RECOVERED, TEMP_TAKEN };

// A temporary file of some start, by its name in the directory.
struct temp_file_t {
  std::string name;
  temp_kind kind = TEMP_BEING_WRITTEN;
  std::string stamp;  // when its start made it
};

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

// ".restore_journal-<fs>.tmp.<stamp>.<rest>", ".recovered.<stamp>.<rest>"
// or ".taken.<seq>.<stamp>.<rest>" (the last two left by earlier versions).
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
    t->kind = TEMP_TAKEN;
  } else if (kind == "recovered") {
    t->kind = TEMP_RECOVERED;
  } else {
    return false;
  }
  return take_field(&s, &t->stamp) && all_digits(t->stamp, STAMP_DIGITS) && !s.empty();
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
  return v <= 0x7FFFFFFF ? int64_t(v) : -1;
}

std::string path_of(const std::string& name) { return std::string(RestoreJournalDir) + "/" + name; }

std::string base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// ---- the folder ----

enum file_class { F_NUMBERED, F_COMPLETED, F_TEMP, F_KEPT, F_SIDE, F_OTHER };
struct folder_entry_t {
  std::string name;
  file_class cls = F_OTHER;
  uint32_t seq = 0;  // F_NUMBERED, F_COMPLETED; F_KEPT: the number it had (0: none)
  temp_file_t temp;  // F_TEMP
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
    int64_t n = number_of(f.name, &completed);
    if (n >= 0) {
      f.cls = completed ? F_COMPLETED : F_NUMBERED;
      f.seq = uint32_t(n);
    } else if (f.name == hidden + "state") {
      f.cls = F_SIDE;
    } else if (parse_temp(f.name, &f.temp)) {
      f.cls = F_TEMP;
    } else if (f.name.rfind(hidden + "damaged.", 0) == 0 || f.name.rfind(hidden + "foreign.", 0) == 0) {
      f.cls = F_KEPT;
      size_t at = f.name.find(visible_prefix());
      bool c = false;
      int64_t k = at == std::string::npos ? -1 : number_of(f.name.substr(at), &c);
      f.seq = k > 0 ? uint32_t(k) : 0;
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
    if (f.cls == F_TEMP) v = std::max<uint64_t>(v, strtoull(f.temp.stamp.c_str(), nullptr, 10) + 1);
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

// Removes a file of the folder for good before its entry in the side file
// goes: a file that came back after a power cut without its entry would be
// read whole as a stranger.
void remove_file(const std::string& name) {
  const std::string path = path_of(name);
  rj_unlink_sys(path.c_str());
  rj_sync_dir_of(path.c_str());
}

// Keeps a file the start does not take whole, under a name no start takes
// as one of its files, and says where and why.
bool keep_as(const char* what, const std::string& name, const std::string& why) {
  // The original name makes the new one unique: no number is used twice.
  const std::string to = prefix() + what + "." + next_stamp({}) + "." + name;
  if (!rename_in_dir(name, to)) return false;
  RJ_report(0, "Restore journal file %s %s; kept as %s.\n", path_of(name).c_str(), why.c_str(),
            path_of(to).c_str());
  return true;
}

// ---- judging a file ----

struct lsn_key_t {
  uint64_t lsn, key;
  bool operator==(const lsn_key_t& o) const { return lsn == o.lsn && key == o.key; }
};
struct lsn_key_hash {
  size_t operator()(const lsn_key_t& k) const { return size_t(k.lsn * 0x9E3779B97F4A7C15ull ^ k.key); }
};
using presence_t = std::unordered_map<lsn_key_t, uint32_t, lsn_key_hash>;

// LSNs of one journal compare as unsigned numbers, as recovery compares them.
bool lsn_below(uint64_t a, uint64_t b) { return a < b; }

enum verdict_t { V_NOTHING, V_FOREIGN, V_TAKE };

// The lowest LSN recovery replayed into a temporary file still in the
// folder (0: none): the metadata journal holds every LSN from it on.
uint64_t g_replay_min = 0;

uint64_t lowest_replayed(const std::vector<folder_entry_t>& folder) {
  uint64_t lowest = 0;
  for (const folder_entry_t& f : folder) {
    if (f.cls != F_TEMP) continue;
    rj_scan_t scan;
    rj_scan_units(path_of(f.name).c_str(), RJ_SYNCED_UNKNOWN, &scan, [&](const rj_unit_t& u, const uint8_t*) {
      if (u.whole && u.lsn && (!lowest || lsn_below(u.lsn, lowest))) lowest = u.lsn;
      return 0;
    });
  }
  return lowest;
}

// A file the start reads: a numbered file or a temporary file.
struct source_t {
  std::string name;
  bool numbered = false;
  uint32_t seq = 0;
  uint32_t side_kind = 0;
  uint64_t side_id = 0;
  uint64_t synced = 0;      // its synced length, RJ_SYNCED_UNKNOWN, or 0
  uint64_t size = 0;
  uint64_t usable_end = 0;  // the operations before this are taken over
  uint64_t taken = 0;       // operations before usable_end
  uint64_t stop_at = 0;     // where the reading stopped
  uint64_t min_lsn = 0;     // of the operations taken (0: none)
  rj_lsn_tally_t lsns;      // of the operations taken
  bool past_synced = false; // whole transactions after its synced length taken
  bool whole = false;       // every synced byte read as whole transactions
  std::string why;          // V_FOREIGN, or what stopped the reading
  rj_header_t header{};
  bool header_good = false;
};

verdict_t judge(source_t* s) {
  const rj_side_entry_t e = rj_side_get(s->side_kind, s->side_id);
  s->synced = e.synced;
  if (e.known && e.consumed) {
    // A take-over put every transaction of it into a completed file and
    // died before it removed it.
    s->whole = true;
    return V_NOTHING;
  }
  // A temporary file's header names no epoch; its entry does.
  if (e.known && e.epoch && e.epoch != icSB->sb_Epoch) {
    s->why = "belongs to another epoch of the file system";
    return V_FOREIGN;
  }
  // The file is read to its end whatever its entry says: a side file put
  // back from an earlier moment records less than the file holds, and
  // nothing is cut or deleted unread.
  std::vector<rj_unit_t> units;
  rj_scan_t scan;
  const std::string path = path_of(s->name);
  if (rj_scan_units(path.c_str(), RJ_SYNCED_UNKNOWN, &scan, [&](const rj_unit_t& u, const uint8_t*) {
        units.push_back(u);
        return 0;
      }) != 0) {
    s->why = "cannot be read as a file";
    return V_FOREIGN;
  }
  s->size = scan.size;
  s->stop_at = scan.end;
  const bool unknown = s->synced == RJ_SYNCED_UNKNOWN;
  if (s->synced == 0 && std::none_of(units.begin(), units.end(), [](const rj_unit_t& u) { return u.whole; })) {
    // No byte of it was synced and it holds no whole operation: the
    // metadata journal held back its transactions, and recovery replayed
    // them.
    s->whole = true;
    return V_NOTHING;
  }
  if (!scan.header_read) {
    if (unknown) {
      if (scan.size == 0) {
        s->whole = true;  // made, and nothing written to it
        return V_NOTHING;
      }
      s->why = "is too short for a restore journal's header";
      return V_FOREIGN;
    }
    s->why = "has lost its header";
    s->usable_end = 0;
    return V_TAKE;
  }
  const rj_header_t& h = scan.header;
  s->header = h;
  if (h.rjh_magic != RJ_HEADER_MAGIC || h.rjh_major != RJ_MAJOR_VERSION ||
      strncmp(h.rjh_fsname, lib_settings.fs_name, RJH_FSNAME_SIZE) != 0) {
    if (unknown) {
      s->why = "is no restore journal of this file system";
      return V_FOREIGN;
    }
    s->why = "has a damaged header";
    return V_TAKE;
  }
  if (s->numbered && (h.rjh_epoch != icSB->sb_Epoch || h.rjh_seqno != s->seq)) {
    s->why = h.rjh_epoch != icSB->sb_Epoch ? "belongs to another epoch of the file system"
                                           : "names another number in its header";
    return V_FOREIGN;
  }
  s->header_good = true;
  // A sync ends a file at a transaction's end, and every operation in it is
  // followed by the inode records it names, of its LSN. A file read whole to
  // its synced length (or, where that is not known, to its end) with every
  // operation whole is whole; anything else is damage.
  bool clean = scan.stop == RJ_NEXT_END && (unknown || scan.end == s->synced);
  size_t bad = size_t(std::find_if(units.begin(), units.end(),
                                   [](const rj_unit_t& u) { return !u.whole; }) -
                      units.begin());
  if (!unknown && scan.end >= s->synced && (bad == units.size() || units[bad].begin >= s->synced) &&
      (scan.stop != RJ_NEXT_END || bad < units.size() || scan.end > s->synced)) {
    // Whole to its synced length, and more after it: bytes written after
    // the last sync it records. Its whole transactions are kept (those the
    // metadata journal still holds are found again in what recovery
    // replayed); what stops the reading there, a tail never synced, is
    // dropped with the transaction it cuts. Where nothing names that
    // transaction, the operations of the last LSN after the synced length
    // may be one cut short at an item's end: they go (said) when recovery
    // replayed that LSN, which brings it whole; an LSN the metadata journal
    // no longer holds was synced, and its transaction is whole.
    const bool named = bad < units.size() || (scan.stop != RJ_NEXT_END && scan.stop_lsn_known);
    const uint64_t cut_lsn = bad < units.size() ? units[bad].lsn
                             : named           ? scan.stop_lsn
                             : !units.empty()  ? units.back().lsn
                                               : 0;
    const bool drop = named || (g_replay_min && !lsn_below(cut_lsn, g_replay_min));
    units.resize(bad);
    size_t dropped = 0;
    while (drop && !units.empty() && units.back().begin >= s->synced && units.back().lsn == cut_lsn) {
      units.pop_back();
      ++dropped;
    }
    if (dropped)
      RJ_report(0, "Restore journal file %s: %zu whole operations of LSN 0x%" PRIx64
                   " after its recorded synced length %" PRIu64
                   " may be a transaction cut short; they are left to the replay.\n",
                path.c_str(), dropped, cut_lsn, s->synced);
    clean = true;
    bad = units.size();
    s->past_synced = !units.empty() && units.back().end > s->synced;
  }
  s->whole = clean && bad == units.size();
  if (!s->whole) {
    // Only the transaction the damage could have cut stays behind with the
    // file: the LSN of the operation that lacks its records, else the LSN
    // the damaged item still names, else (nothing names one) the LSN of the
    // last whole operation before it, which may have had more operations.
    bool cut_known = true;
    uint64_t cut_lsn = 0;
    if (bad < units.size()) {
      cut_lsn = units[bad].lsn;
      s->stop_at = units[bad].begin;
    } else if (scan.stop_lsn_known) {
      cut_lsn = scan.stop_lsn;
    } else if (!units.empty()) {
      cut_lsn = units.back().lsn;
    } else {
      cut_known = false;
    }
    const bool last = bad + 1 == units.size();
    units.resize(bad);
    while (cut_known && !units.empty() && units.back().lsn == cut_lsn) units.pop_back();
    if (!clean)
      s->why = scan.stop == RJ_NEXT_CORRUPT ? "is damaged" : "ends before its synced length";
    else
      s->why = unknown && last ? "ends inside a transaction"
                               : "holds an operation without its inode records";
  }
  s->usable_end = units.empty() ? RJ_HEADER_SIZE : units.back().end;
  s->taken = units.size();
  for (const rj_unit_t& u : units) {
    if (u.lsn && (!s->min_lsn || lsn_below(u.lsn, s->min_lsn))) s->min_lsn = u.lsn;
    s->lsns.note(u.lsn, u.operation);
  }
  if (s->whole && units.empty() && s->synced == 0) return V_NOTHING;
  return V_TAKE;
}

// Completes a numbered file read whole in place: bytes after its last sync
// are cut off (the metadata journal held back their transactions), the
// file takes its completed name.
int complete_in_place(const source_t& s) {
  const std::string path = path_of(s.name);
  if (s.size > s.usable_end) {
    int err = 0;
    int fd = rj_open_sys(path.c_str(), O_WRONLY, 0, &err);
    if (fd < 0 || ftruncate(fd, off_t(s.usable_end)) != 0 || fsync(fd) != 0) {
      RJ_report(1, "Failed to cut %s to its synced length: %s", path.c_str(),
                fd < 0 ? rj_open_error_text(err) : strerror(errno));
      if (fd >= 0) ::close(fd);
      return -1;
    }
    rj_step(RJ_STEP_SYNC, path.c_str(), nullptr, fd);
    ::close(fd);
  }
  if (s.past_synced) {
    // What it holds now, so that the completed file is known by its highest
    // LSN like any other.
    RJ_report(0, "Restore journal file %s holds whole transactions after its recorded synced "
                 "length %" PRIu64 "; they are kept (up to byte %" PRIu64 ").\n",
              path.c_str(), s.synced, s.usable_end);
    if (rj_side_set(RJ_SIDE_NUMBERED, s.seq, s.usable_end, s.lsns.max, s.lsns.ops) != 0) return -1;
  }
  char done[RJ_PATH_SIZE];
  if (rj_completed_name(s.seq, done) != 0 || !rename_in_dir(s.name, base_name(done))) return -1;
  if (rj_side_completed(s.seq) != 0) return -1;
  RJ_report(0, "Restore journal file %s left by an earlier start completed.\n", path.c_str());
  return 0;
}

// Counts the whole operations at or above min_lsn of the newest completed
// files that can hold one: from the newest back to the first that holds
// nothing at or above it, never past the first file of the journal's
// current LSN life nor into another epoch's files (their transactions are
// others, whatever their LSNs and bytes).
presence_t index_completed(const std::vector<uint32_t>& completed, uint64_t min_lsn,
                           uint32_t life_first) {
  presence_t present;
  for (auto it = completed.rbegin(); it != completed.rend(); ++it) {
    if (*it < life_first) break;
    const rj_side_entry_t e = rj_side_get(RJ_SIDE_NUMBERED, *it);
    if (e.known && e.epoch && e.epoch != icSB->sb_Epoch) break;
    if (e.known && e.synced != RJ_SYNCED_UNKNOWN) {
      if (e.max_lsn == 0) continue;               // it holds no operation
      if (lsn_below(e.max_lsn, min_lsn)) break;   // nor do the older ones
    }
    char path[RJ_PATH_SIZE];
    if (rj_completed_name(*it, path) != 0) continue;
    rj_scan_t scan;
    uint64_t lowest = 0;
    presence_t here;
    rj_scan_units(path, RJ_SYNCED_UNKNOWN, &scan, [&](const rj_unit_t& u, const uint8_t*) {
      if (u.lsn && (!lowest || lsn_below(u.lsn, lowest))) lowest = u.lsn;
      if (u.whole && !lsn_below(u.lsn, min_lsn)) ++here[{u.lsn, u.key}];
      return 0;
    });
    if (!scan.header_read || scan.header.rjh_epoch != icSB->sb_Epoch) break;
    for (const auto& [k, n] : here) present[k] += n;
    if (lowest && lsn_below(lowest, min_lsn)) break;
  }
  return present;
}

// Whether a completed file's header names its own number for this file
// system: a file that does not (empty, another's, a stray) gives the
// numbering nothing.
bool names_itself(uint32_t seq) {
  char path[RJ_PATH_SIZE];
  rj_scan_t scan;
  if (rj_completed_name(seq, path) != 0 || rj_scan_units(path, RJ_HEADER_SIZE, &scan, nullptr) != 0)
    return false;
  return scan.header_read && scan.header.rjh_magic == RJ_HEADER_MAGIC &&
         scan.header.rjh_major == RJ_MAJOR_VERSION && scan.header.rjh_seqno == seq &&
         strncmp(scan.header.rjh_fsname, lib_settings.fs_name, RJH_FSNAME_SIZE) == 0;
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

// What the side file knows of the completed files of this journal life and
// epoch, collected ones included: the highest LSN any of them held, and
// whether every file that held it is still in the folder (then the bytes of
// its operations tell which transactions of that LSN it has: several
// transactions share one LSN), and how many operations of it they held.
struct covered_t {
  uint64_t lsn = 0;  // 0: none
  bool comparable = true;
  uint64_t ops = 0;  // of lsn, in those files (0: not known)
  bool whole = false;  // every replayed operation of lsn is in them
};
covered_t covered_by_completed(const std::vector<uint32_t>& completed, uint32_t life_first) {
  covered_t c;
  bool known = true;
  for (const rj_side_done_t& d : rj_side_completed_files()) {
    // An entry that names no epoch may be another's: it stands for nothing.
    if (d.seq < life_first || d.epoch != icSB->sb_Epoch || !d.max_lsn) continue;
    const bool here = std::find(completed.begin(), completed.end(), d.seq) != completed.end();
    if (lsn_below(c.lsn, d.max_lsn)) {
      c.lsn = d.max_lsn;
      c.comparable = here;
      c.ops = 0;
      known = true;
    } else if (d.max_lsn != c.lsn) {
      continue;
    }
    c.comparable = c.comparable && here;
    c.ops += d.ops_at_max;
    known = known && d.ops_at_max != 0;
  }
  if (!known) c.ops = 0;
  return c;
}

// Whether each replayed source holds no more operations of the covered LSN
// than the completed files did: the files held every operation of that LSN
// the journal had, and the replay brings none that is not in them. (Each
// temporary file is one replay of the journal; a source that holds more, a
// later transaction of the same LSN, leaves it undecided.)
bool replay_within_covered(const std::vector<source_t>& sources, const covered_t& c) {
  if (!c.ops) return false;
  for (const source_t& s : sources) {
    if (s.numbered || s.usable_end <= RJ_HEADER_SIZE) continue;
    uint64_t ops = 0;
    rj_scan_t scan;
    const std::string path = path_of(s.name);
    if (rj_scan_units(path.c_str(), s.usable_end, &scan, [&](const rj_unit_t& u, const uint8_t*) {
          if (u.operation && u.lsn == c.lsn) ++ops;
          return 0;
        }) != 0 ||
        ops > c.ops)
      return false;
  }
  return true;
}

// Appends the operations of s that are not yet present to the open file. A
// replayed operation (a temporary file's) below the LSN the completed files
// cover is in one of them, collected or not; one at that LSN is compared
// with the files that hold it, or skipped when the replay holds no more of
// that LSN than they did, and otherwise written when one of them is gone
// (its LSN goes into *unchecked).
bool take_from(const source_t& s, const covered_t& covered, presence_t* present, uint64_t* copied,
               std::vector<uint64_t>* unchecked) {
  if (s.usable_end <= RJ_HEADER_SIZE) return true;
  presence_t seen;
  rj_scan_t scan;
  bool ok = true;
  const std::string path = path_of(s.name);
  if (rj_scan_units(path.c_str(), s.usable_end, &scan, [&](const rj_unit_t& u, const uint8_t* bytes) {
        const lsn_key_t k{u.lsn, u.key};
        if (!s.numbered && u.lsn && covered.lsn) {
          if (lsn_below(u.lsn, covered.lsn) || (u.lsn == covered.lsn && covered.whole)) return 0;
          if (u.lsn == covered.lsn && !covered.comparable &&
              std::find(unchecked->begin(), unchecked->end(), u.lsn) == unchecked->end())
            unchecked->push_back(u.lsn);
        }
        uint32_t& have = (*present)[k];
        if (have >= ++seen[k]) return 0;  // already in a completed file or the new one
        if (RJ_gzwrite(gzRJfilep, bytes, uint32_t(u.end - u.begin)) != 0) {
          ok = false;
          return 1;
        }
        rj_note_lsn(u.lsn, u.operation);
        ++have;
        ++*copied;
        return 0;
      }) != 0 ||
      scan.end != s.usable_end) {
    if (ok) RJ_report(1, "Failed to read from temp rj file %s: %s", path.c_str(), winsim::crt_strerror(W_EIO));
    return false;
  }
  return ok;
}

// The files the side file knows that are no longer in the folder (under
// their names, completed, or kept aside): their entries go, and one that
// held synced bytes is said, for what it held is in no file now.
void report_missing(const std::vector<folder_entry_t>& folder) {
  std::vector<std::string> names;
  for (const folder_entry_t& f : folder) {
    names.push_back(f.name);
    if (f.cls != F_KEPT) continue;
    // <prefix><what>.<stamp>.<the name it had>
    const size_t at = f.name.find('.', prefix().size());
    if (at != std::string::npos && at + 1 + STAMP_DIGITS + 1 < f.name.size())
      names.push_back(f.name.substr(at + 1 + STAMP_DIGITS + 1));
  }
  auto has_temp = [&](uint64_t stamp) {
    temp_file_t t;
    for (const std::string& n : names)
      if (parse_temp(n, &t) && strtoull(t.stamp.c_str(), nullptr, 10) == stamp) return true;
    return false;
  };
  auto has_numbered = [&](uint64_t seq) {
    bool completed = false;
    for (const std::string& n : names)
      if (number_of(n, &completed) == int64_t(seq)) return true;
    return false;
  };
  bool changed = false;
  for (const rj_side_file_t& e : rj_side_unfinished()) {
    const bool numbered = e.kind == RJ_SIDE_NUMBERED;
    if (numbered ? has_numbered(e.id) : has_temp(e.id)) continue;
    if (e.synced != 0) {
      char what[RJ_PATH_SIZE];
      if (numbered)
        rj_numbered_name(uint32_t(e.id), what);
      else
        xsnprintf(what, sizeof what, "%s/%stmp.%020" PRIu64 ".*", RestoreJournalDir, prefix().c_str(), e.id);
      char text[RJ_PATH_SIZE + 256];
      xsnprintf(text, sizeof text,
                "Restore journal file %s is gone: the %" PRIu64
                " synced bytes it held (transactions up to LSN 0x%" PRIx64
                ") are in no restore journal file.\n",
                what, e.synced, e.max_lsn);
      xr_msg_text(MSG_WARNING, text);
    }
    rj_side_forget(e.kind, e.id);
    changed = true;
  }
  if (changed) rj_side_write();
}

}  // namespace

int rj_temp_path(char path[RJ_PATH_SIZE]) {
  static std::atomic<unsigned> counter{0};
  int n = xsnprintf(path, RJ_PATH_SIZE, "%s/%stmp.%s.%d.%u", RestoreJournalDir, prefix().c_str(),
                    next_stamp(classify()).c_str(), static_cast<int>(getpid()), counter.fetch_add(1));
  return n > 0 && size_t(n) < RJ_PATH_SIZE ? 0 : -1;
}

uint64_t rj_temp_stamp(const char* path) {
  temp_file_t t;
  return parse_temp(base_name(path), &t) ? strtoull(t.stamp.c_str(), nullptr, 10) : 0;
}

void rj_folder_marks(uint64_t* newest_stamp, uint32_t* highest_seq) {
  *newest_stamp = 0;
  *highest_seq = 0;
  for (const folder_entry_t& f : classify()) {
    if (f.cls == F_TEMP)
      *newest_stamp = std::max<uint64_t>(*newest_stamp, strtoull(f.temp.stamp.c_str(), nullptr, 10));
    if (f.cls == F_NUMBERED || f.cls == F_COMPLETED) *highest_seq = std::max(*highest_seq, f.seq);
  }
}

void rj_take_over() {
  // This start's temporary file is read by name like every other.
  const std::string own = base_name(RestoreJournalFilePath);
  if (RestoreJournalFd >= 0) ::close(RestoreJournalFd);
  RestoreJournalFd = -1;
  RestoreJournalFilePath[0] = '\0';
  rj_open_identity(0, 0);
  // Other processes of the file system may share the folder and its side file.
  rj_side_refresh();

  // A journal that counts its LSNs from the start again (zeroed, re-based,
  // or a file system made again under this name): what the folder holds is
  // of the earlier life; the files written after this start are of the new.
  const rj_side_life_t life = rj_side_life();
  uint64_t next_lsn = 0;
  const bool new_life = rj_recovered_next_lsn(&next_lsn) && life.hi_lsn && next_lsn < life.hi_lsn;

  const std::vector<folder_entry_t> folder = classify();
  rj_step(RJ_STEP_LISTED, RestoreJournalDir, nullptr, -1);
  report_missing(folder);
  g_replay_min = lowest_replayed(folder);
  std::vector<uint32_t> completed;
  for (const folder_entry_t& f : folder)
    if (f.cls == F_COMPLETED) completed.push_back(f.seq);

  // Numbered files, oldest first; then temporary files as their starts
  // came (this start's own last): the order their transactions committed.
  std::vector<source_t> sources;
  std::vector<const folder_entry_t*> order;
  for (const folder_entry_t& f : folder)
    if (f.cls == F_NUMBERED) order.push_back(&f);
  std::sort(order.begin(), order.end(),
            [](const folder_entry_t* a, const folder_entry_t* b) { return a->seq < b->seq; });
  std::vector<const folder_entry_t*> temps;
  for (const folder_entry_t& f : folder)
    if (f.cls == F_TEMP) temps.push_back(&f);
  std::stable_sort(temps.begin(), temps.end(), [](const folder_entry_t* a, const folder_entry_t* b) {
    return a->temp.stamp < b->temp.stamp;
  });
  order.insert(order.end(), temps.begin(), temps.end());

  // The highest number the numbering must pass: the superblock's, and that
  // of every file of ours that stays in the folder.
  uint32_t highest = icSB->sb_RJseqno & RJ_MAX_SEQ;
  held_files_t held;
  rj_header_t own_header{};
  bool own_header_good = false;
  for (const folder_entry_t* f : order) {
    if (!held.take(f->name)) {
      // A live process writes it: it is its own, and finished only when
      // that process completes it.
      RJ_report(0, "Restore journal file %s is in use by another process; left as it is.\n",
                path_of(f->name).c_str());
      if (f->cls == F_NUMBERED) highest = std::max(highest, f->seq);
      continue;
    }
    source_t s;
    s.name = f->name;
    s.numbered = f->cls == F_NUMBERED;
    s.seq = f->seq;
    s.side_kind = s.numbered ? RJ_SIDE_NUMBERED : RJ_SIDE_TEMP;
    s.side_id = s.numbered ? f->seq : strtoull(f->temp.stamp.c_str(), nullptr, 10);
    const verdict_t v = judge(&s);
    if (f->name == own && s.header_good) {
      own_header = s.header;
      own_header_good = true;
    }
    switch (v) {
      case V_NOTHING:
        remove_file(s.name);
        rj_side_forget(s.side_kind, s.side_id);
        break;
      case V_FOREIGN:
        if (!keep_as("foreign", s.name, s.why)) return;
        rj_side_forget(s.side_kind, s.side_id);
        break;
      case V_TAKE: {
        char done[RJ_PATH_SIZE];
        if (s.numbered && s.whole && rj_completed_name(s.seq, done) == 0 && !rj_exists_sys(done)) {
          if (complete_in_place(s) != 0) return;
          completed.push_back(s.seq);
        } else {
          sources.push_back(s);
        }
        if (s.numbered) highest = std::max(highest, s.seq);
        break;
      }
    }
  }
  if (!RJ_enabled()) return;
  std::sort(completed.begin(), completed.end());
  for (auto it = completed.rbegin(); it != completed.rend() && *it > highest; ++it) {
    // Above the superblock's number: a file of a later life, of another
    // process, or a stray. Only one that names itself counts.
    if (names_itself(*it)) {
      highest = *it;
      break;
    }
    char path[RJ_PATH_SIZE];
    rj_completed_name(*it, path);
    RJ_report(0, "Restore journal file %s does not name its own number; the numbering passes over it.\n",
              path);
  }

  // Transactions an earlier start's recovery could not record.
  for (const auto& [first, last] : rj_side_entries(RJ_SIDE_GAP)) {
    char text[512];
    xsnprintf(text, sizeof text,
              "Restore journal: the transactions of LSN 0x%" PRIx64 " to 0x%" PRIx64
              " that an earlier recovery replayed while the restore journal was off are in no "
              "restore journal file.\n",
              first, last);
    xr_msg_text(MSG_WARNING, text);
    rj_side_forget(RJ_SIDE_GAP, first);
  }

  // The new numbered file: what the sources hold that the completed files
  // do not.
  uint64_t min_lsn = 0;
  for (const source_t& s : sources)
    if (s.min_lsn && (!min_lsn || lsn_below(s.min_lsn, min_lsn))) min_lsn = s.min_lsn;
  // In a new life no completed file stands for a transaction of it.
  presence_t present = min_lsn && !new_life ? index_completed(completed, min_lsn, life.first_seq)
                                            : presence_t{};

  uint32_t seq = 0;
  if (rj_open_next_numbered(highest, &seq) != 0) return;
  if (new_life) {
    // The new life begins with this file, recorded before anything of it
    // is written: a start that dies after this reads this file as the new
    // life's and the earlier files as the earlier life's.
    rj_side_new_life(seq);
    if (rj_side_write() != 0) return;
    RJ_report(0, "Restore journal: the metadata journal counts its LSNs from 0x%" PRIx64
                 " again; files from %s on are of its new life.\n",
              next_lsn, RestoreJournalFilePath);
  }
  rj_header_t h;
  RJ_fill_header(icSB->sb_DumpSeqno, seq, icSB->sb_Epoch, &h);
  if (own_header_good) std::memcpy(h.rjh_ctime, own_header.rjh_ctime, sizeof h.rjh_ctime);
  h.rjh_flags = RJH_FLAG_FROM_TEMP;
  uint8_t bytes[RJ_HEADER_SIZE];
  rj_header_encode(&h, bytes);
  if (RJ_gzwrite(gzRJfilep, bytes, sizeof bytes) != 0) return;
  covered_t covered = new_life ? covered_t{} : covered_by_completed(completed, life.first_seq);
  covered.whole = !covered.comparable && replay_within_covered(sources, covered);
  std::vector<uint64_t> unchecked;
  for (const source_t& s : sources) {
    uint64_t copied = 0;
    if (!take_from(s, covered, &present, &copied, &unchecked)) return;
    if (copied) RJ_report(0, "Restore journal items of %s taken over.\n", path_of(s.name).c_str());
  }
  for (uint64_t lsn : unchecked)
    RJ_report(0, "Restore journal: the replayed transactions of LSN 0x%" PRIx64
                 " could not be compared with the completed file that held that LSN (it is no "
                 "longer in %s); they are written again and may be twice in the completed files.\n",
              lsn, RestoreJournalDir);
  icSB->sb_RJseqno = seq;
  if (rj_sb_put_now() != 0) RJ_report(2, "Failed to put sb: %s", winsim::crt_strerror(errno));
  // The completing rename is the step that consumes the sources; that they
  // are is recorded before any goes, so that a source found again after a
  // kill is known for one, and a missing one for no loss.
  if (RJ_complete_file() != 0) return;
  for (const source_t& s : sources)
    if (s.whole) rj_side_consumed(s.side_kind, s.side_id);
  if (rj_side_write() != 0) return;
  for (const source_t& s : sources) {
    if (s.whole) {
      remove_file(s.name);
    } else {
      char why[256];
      xsnprintf(why, sizeof why,
                "%s after byte %" PRIu64 " (its synced length %s): %" PRIu64
                " operations before the damage taken over",
                s.why.c_str(), s.stop_at,
                s.synced == RJ_SYNCED_UNKNOWN ? "is not known" : std::to_string(s.synced).c_str(),
                s.taken);
      if (!keep_as("damaged", s.name, why)) return;
    }
    rj_side_forget(s.side_kind, s.side_id);
  }

  uint32_t next = 0;
  if (rj_open_next_numbered(seq, &next) != 0) return;
  if (rj_side_write() != 0) return;
  RJ_fill_header(icSB->sb_DumpSeqno, next, icSB->sb_Epoch, &h);
  rj_header_encode(&h, bytes);
  if (RJ_gzwrite(gzRJfilep, bytes, sizeof bytes) != 0) return;
  icSB->sb_RJseqno = next;
  if (rj_sb_put_now() != 0) RJ_report(2, "Failed to put sb: %s.", winsim::crt_strerror(errno));
}
