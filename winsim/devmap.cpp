// The device map: LUNs, paths, faults and the I/O log; see devmap.h.
#include "winsim/devmap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "winsim/devsim.h"
#include "winsim/regular_file.h"
#include "winsim/scsi_responder.h"
#include "winsim/status.h"

namespace winsim {
namespace {

// The process's one device map; every function named _locked expects the caller to hold
// devsim_mutex, which the public wrappers take before calling them.
struct MapState {
  bool loaded = false;  // set in code or read from XRFS_DEVMAP already
  std::map<std::string, std::shared_ptr<Lun>> luns;
  std::map<std::string, std::shared_ptr<Path>> paths;  // by lower-case device name
  // Grows to at most kMaxLogEntries; devsim_log drops new entries after that and keeps the old
  // ones.
  std::vector<IoLogEntry> log;
};

MapState& state() {
  static MapState s;
  return s;
}

// 1 << 20 = 1048576 entries.
constexpr size_t kMaxLogEntries = 1u << 20;

// ASCII only: bytes outside A-Z are left as they are.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Fills err only when it is non-null and returns code, so a caller can write return refuse(...).
int refuse(std::string* err, int code, const std::string& why) {
  if (err) *err = why;
  return code;
}

// Names taken so far: by the map, or by entries of the text being loaded.
using Taken = std::function<bool(const std::string&)>;

// Everything a LUN entry must be before anything is made for it; no side
// effect. lun_taken: whether a LUN of that name exists already.
int check_lun(const LunConfig& cfg, const Taken& lun_taken, std::string* err) {
  if (cfg.name.empty()) return refuse(err, ERROR_INVALID_PARAMETER, "LUN without a name");
  if (lun_taken(cfg.name)) return refuse(err, ERROR_ALREADY_EXISTS, "LUN " + cfg.name + " exists");
  if (cfg.blocks == 0 || cfg.bs == 0 || cfg.bs > 65536)
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": bad blocks or bs");
  // Keeps blocks * bs at or below 2^62 without overflowing the multiplication; with bs=512, up to
  // 2^53 blocks pass.
  if (cfg.blocks > (uint64_t{1} << 62) / cfg.bs)
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": too large");
  if (cfg.wrap_bits < 0 || cfg.wrap_bits > 62)
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": bad wrap");
  if (cfg.heads <= 0 || cfg.heads > 255 || cfg.sectors <= 0 || cfg.sectors > 65535)
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": bad geometry");
  // tmp only tests that naa parses; the bytes are not kept.
  std::vector<uint8_t> tmp;
  if (!hex_to_bytes(cfg.naa, &tmp))
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": bad naa");
  // The store "mem" is held in memory; any other value is a host file path.
  if (cfg.store != "mem") {
    struct stat st;
    if (stat(cfg.store.c_str(), &st) != 0) {
      // A missing store is accepted only with create; a stat failure other than ENOENT passes here
      // and shows up when open_lun opens the store.
      if (errno == ENOENT && !cfg.create)
        return refuse(err, ERROR_FILE_NOT_FOUND,
                      "LUN " + cfg.name + ": no store " + cfg.store +
                          " (the word create in the entry makes a new one)");
    } else if (!S_ISREG(st.st_mode)) {
      return refuse(err, ERROR_ACCESS_DENIED,
                    "LUN " + cfg.name + ": cannot open store " + cfg.store + ": not a file");
    }
  }
  return 0;
}

// Makes a checked LUN: opens its store (creating a missing store file,
// sparse; *created then says so).
int open_lun(const LunConfig& cfg, std::shared_ptr<Lun>* out, bool* created, std::string* err) {
  *created = false;
  auto lun = std::make_shared<Lun>();
  lun->cfg = cfg;
  if (cfg.store == "mem") {
    lun->store = make_mem_store();
  } else {
    struct stat st;
    // Looking before opening tells whether make_file_store made the file, so created is true only
    // for a store that was absent; load_text_locked relies on this to unlink only files it made.
    const bool there = stat(cfg.store.c_str(), &st) == 0;
    int rc = 0;
    lun->store = make_file_store(cfg.store, lun->bytes(), &rc);
    // rc carries make_file_store's error code as the refusal code.
    if (!lun->store) return refuse(err, rc, "LUN " + cfg.name + ": cannot open store " + cfg.store);
    *created = !there;
  }
  *out = std::move(lun);
  return 0;
}

// Everything a path entry must be; no side effect. path_taken: whether a
// path of that (lower-case) name exists already; lun_known: whether a LUN of
// that name exists or comes.
int check_path(const std::string& name, const std::string& lun_name, const PathConfig& cfg,
               const Taken& path_taken, const Taken& lun_known, std::string* err) {
  if (name.empty() || name.find('\\') != std::string::npos || name.find('/') != std::string::npos)
    return refuse(err, ERROR_INVALID_NAME, "bad path name '" + name + "'");
  // Names are compared in lower case, so "Disk0" and "disk0" clash.
  if (path_taken(lower(name))) return refuse(err, ERROR_ALREADY_EXISTS, "path " + name + " exists");
  std::vector<uint8_t> tmp;
  if (!hex_to_bytes(cfg.tgt_designator, &tmp) || !hex_to_bytes(cfg.port_designator, &tmp))
    return refuse(err, ERROR_INVALID_PARAMETER, "path " + name + ": bad designator");
  // With dev=, a LUN is needed only when identity or lun names one; identity takes precedence over
  // lun.
  if (!cfg.dev.empty()) {
    // A real device only by explicit choice, and only a device node.
    if (cfg.dev.rfind("/dev/", 0) != 0)
      return refuse(err, ERROR_INVALID_PARAMETER, "path " + name + ": dev= must name /dev/...");
    const std::string& id = cfg.identity.empty() ? lun_name : cfg.identity;
    if (!id.empty() && !lun_known(id))
      return refuse(err, ERROR_FILE_NOT_FOUND, "path " + name + ": no LUN " + id);
  } else if (!cfg.nondisk && !lun_known(lun_name)) {
    return refuse(err, ERROR_FILE_NOT_FOUND, "path " + name + ": no LUN '" + lun_name + "'");
  }
  return 0;
}

// Makes a checked path onto the LUNs find gives.
std::shared_ptr<Path> make_path(const std::string& name, const std::string& lun_name,
                                const PathConfig& cfg,
                                const std::function<std::shared_ptr<Lun>(const std::string&)>& find) {
  // p->lun stays null for a nondisk path, and for a dev= path that names no LUN.
  auto p = std::make_shared<Path>();
  p->name = name;
  p->cfg = cfg;
  if (!cfg.dev.empty()) {
    const std::string& id = cfg.identity.empty() ? lun_name : cfg.identity;
    if (!id.empty()) p->lun = find(id);
  } else if (!cfg.nondisk) {
    p->lun = find(lun_name);
  }
  return p;
}

std::shared_ptr<Lun> map_lun(const std::string& name) {
  auto it = state().luns.find(name);
  return it == state().luns.end() ? nullptr : it->second;
}

// loaded is set even when the add is refused, so XRFS_DEVMAP is no longer read after any add.
int add_lun_locked(const LunConfig& cfg, std::string* err) {
  auto& s = state();
  s.loaded = true;
  if (int rc = check_lun(cfg, [&](const std::string& n) { return s.luns.count(n) > 0; }, err))
    return rc;
  std::shared_ptr<Lun> lun;
  bool created = false;
  if (int rc = open_lun(cfg, &lun, &created, err)) return rc;
  // Cannot replace an existing LUN, since check_lun has already refused duplicates.
  s.luns[cfg.name] = std::move(lun);
  return 0;
}

int add_path_locked(const std::string& name, const std::string& lun_name, const PathConfig& cfg,
                    std::string* err) {
  auto& s = state();
  s.loaded = true;
  if (int rc = check_path(
          name, lun_name, cfg, [&](const std::string& n) { return s.paths.count(n) > 0; },
          [&](const std::string& n) { return s.luns.count(n) > 0; }, err))
    return rc;
  // Stored under the lower-case name; Path::name keeps the case as given.
  s.paths[lower(name)] = make_path(name, lun_name, cfg, map_lun);
  return 0;
}

bool to_u64(const std::string& v, uint64_t* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 0 takes 0x for hex and a leading 0 for octal; errno catches overflow, *end catches
  // trailing text, and the '-' test stops strtoull from wrapping a negative number to a large one.
  unsigned long long x = std::strtoull(v.c_str(), &end, 0);
  if (errno || *end || v[0] == '-') return false;
  *out = x;
  return true;
}

bool to_int(const std::string& v, int* out) {
  uint64_t x;
  // Only 0 to 0x7FFFFFFF, so "-1" and any other negative is refused.
  if (!to_u64(v, &x) || x > 0x7FFFFFFF) return false;
  *out = static_cast<int>(x);
  return true;
}

// "CC:hexbytes" -> page code and bytes.
bool to_page(const std::string& v, int* code, std::vector<uint8_t>* bytes) {
  auto colon = v.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::vector<uint8_t> c;
  // The code part must parse to exactly one byte and the data part to at least one.
  if (!hex_to_bytes(v.substr(0, colon), &c) || c.size() != 1) return false;
  *code = c[0];
  return hex_to_bytes(v.substr(colon + 1), bytes) && !bytes->empty();
}

bool to_op(const std::string& v, DevOp* op) {
  static const std::pair<const char*, DevOp> names[] = {
      {"open", DevOp::Open},     {"address", DevOp::GetAddress}, {"geometry", DevOp::Geometry},
      {"layout", DevOp::Layout}, {"devnum", DevOp::DeviceNumber}, {"scsi", DevOp::Scsi},
      {"read", DevOp::Read},     {"write", DevOp::Write}};
  // Names must match exactly, including case.
  for (auto& [n, o] : names)
    if (v == n) {
      *op = o;
      return true;
    }
  return false;
}

bool to_action(const std::string& v, Fault::Action* a) {
  static const std::pair<const char*, Fault::Action> names[] = {
      {"fail", Fault::Fail},   {"pend", Fault::Pend},   {"hang", Fault::Hang},
      {"short", Fault::Short}, {"check", Fault::Check}, {"overreport", Fault::Overreport}};
  // Names must match exactly, including case.
  for (auto& [n, x] : names)
    if (v == n) {
      *a = x;
      return true;
    }
  return false;
}

// The words of one line of the text form: blanks separate them; a double
// quote opens and closes a quoted part, in which blanks and '#' are text and
// \" and \\ stand for a double quote and a backslash; '#' outside quotes
// ends the line. False for a quote left open.
bool split_words(const std::string& line, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word.push_back(line[++i]);
      } else {
        word.push_back(c);
      }
      continue;
    }
    if (c == '#') break;
    // \r counts as a blank, so lines ending in CRLF read the same as lines ending in LF.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words->push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"')
      quoted = true;
    else
      word.push_back(c);
  }
  if (quoted) return false;
  if (in_word) words->push_back(std::move(word));
  return true;
}

// One entry of the text form, as read: nothing is made from it until every
// entry of the text has been read and checked.
struct Entry {
  // Only the fields of the entry's kind are filled in; the others keep their defaults.
  enum Kind { LunEntry, PathEntry, FaultEntry } kind = LunEntry;
  int lineno = 0;
  std::string name;  // the path's name (path, fault)
  LunConfig lun;     // LunEntry
  std::string lun_name;
  PathConfig path;   // PathEntry
  Fault fault;       // FaultEntry
};

int parse_line(const std::vector<std::string>& words, int lineno, Entry* entry, std::string* err) {
  auto bad = [&](const std::string& what) {
    return refuse(err, ERROR_INVALID_DATA, "line " + std::to_string(lineno) + ": " + what);
  };
  // words[0] is the kind and words[1] the name; the name is checked first, so an unknown kind
  // given alone is reported as an entry without a name.
  std::string kind = words.empty() ? "" : words[0], name = words.size() > 1 ? words[1] : "";
  size_t next = 2;
  auto word = [&](std::string* tok) {
    if (next >= words.size()) return false;
    *tok = words[next++];
    return true;
  };
  std::string tok;
  if (name.empty()) return bad("entry without a name");
  entry->lineno = lineno;
  entry->name = name;
  if (kind == "lun") {
    entry->kind = Entry::LunEntry;
    LunConfig& c = entry->lun;
    c.name = name;
    // create is the only bare word of a LUN entry; keys that are not given keep what LunConfig
    // starts with, and a later key overrides an earlier one, so heads=4 pages3/4=8/32 leaves heads
    // at 8.
    c.create = false;
    while (word(&tok)) {
      if (tok == "create") {
        c.create = true;
        continue;
      }
      auto eq = tok.find('=');
      if (eq == std::string::npos) return bad("'" + tok + "' is not key=value");
      std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
      bool ok = true;
      if (k == "store") c.store = v;
      else if (k == "blocks") ok = to_u64(v, &c.blocks);
      else if (k == "bs") { int x; ok = to_int(v, &x); c.bs = static_cast<uint32_t>(x); }
      else if (k == "vendor") c.vendor = v;
      else if (k == "product") c.product = v;
      else if (k == "rev") c.rev = v;
      else if (k == "serial80") c.serial80 = v;
      else if (k == "naa") c.naa = v;
      else if (k == "heads") ok = to_int(v, &c.heads);
      else if (k == "sectors") ok = to_int(v, &c.sectors);
      else if (k == "pages3/4") {
        auto slash = v.find('/');
        ok = slash != std::string::npos && to_int(v.substr(0, slash), &c.heads) &&
             to_int(v.substr(slash + 1), &c.sectors);
      } else if (k == "wrap") ok = to_int(v, &c.wrap_bits);
      else if (k == "vpd" || k == "mode") {
        int code;
        std::vector<uint8_t> bytes;
        ok = to_page(v, &code, &bytes);
        // Repeating a page code replaces its earlier bytes.
        if (ok) (k == "vpd" ? c.vpd : c.mode)[code] = bytes;
      } else return bad("unknown key '" + k + "'");
      if (!ok) return bad("bad value for '" + k + "'");
    }
    return 0;
  }
  if (kind == "path") {
    entry->kind = Entry::PathEntry;
    PathConfig& c = entry->path;
    std::string& lun = entry->lun_name;
    while (word(&tok)) {
      auto eq = tok.find('=');
      if (eq == std::string::npos) return bad("'" + tok + "' is not key=value");
      std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
      bool ok = true;
      if (k == "lun") lun = v;
      else if (k == "port") ok = to_int(v, &c.port);
      else if (k == "pathid") ok = to_int(v, &c.pathid);
      else if (k == "target") ok = to_int(v, &c.target);
      else if (k == "lunno") ok = to_int(v, &c.lunno);
      else if (k == "tgtid") c.tgt_designator = v;
      else if (k == "portid") c.port_designator = v;
      else if (k == "kind") { ok = v == "nondisk" || v == "disk"; c.nondisk = v == "nondisk"; }
      else if (k == "dev") c.dev = v;
      else if (k == "identity") c.identity = v;
      else if (k == "inq6") ok = to_int(v, &c.inquiry_byte6) && c.inquiry_byte6 <= 0xFF;
      else if (k == "passive") { ok = v == "0" || v == "1"; c.passive = v == "1"; }
      else if (k == "vpd" || k == "mode") {
        int code;
        std::vector<uint8_t> bytes;
        ok = to_page(v, &code, &bytes);
        if (ok) (k == "vpd" ? c.vpd : c.mode)[code] = bytes;
      } else return bad("unknown key '" + k + "'");
      if (!ok) return bad("bad value for '" + k + "'");
    }
    return 0;
  }
  if (kind == "fault") {
    entry->kind = Entry::FaultEntry;
    Fault& f = entry->fault;
    bool have_op = false, have_action = false;
    while (word(&tok)) {
      auto eq = tok.find('=');
      if (eq == std::string::npos) return bad("'" + tok + "' is not key=value");
      std::string k = tok.substr(0, eq), v = tok.substr(eq + 1);
      bool ok = true;
      int x = 0;
      if (k == "op") ok = have_op = to_op(v, &f.op);
      else if (k == "action") ok = have_action = to_action(v, &f.action);
      else if (k == "times") {
        // to_int refuses negatives, so "-1" is spelled out; devsim_fault fires a fault with times
        // below 0 on every match.
        ok = v == "-1" || to_int(v, &f.times);
        if (v == "-1") f.times = -1;
      } else if (k == "skip") ok = to_int(v, &f.skip);
      else if (k == "error") ok = to_int(v, &f.error);
      else if (k == "ms") { ok = to_int(v, &x); f.ms = static_cast<uint32_t>(x); }
      else if (k == "bytes") { ok = to_int(v, &x); f.bytes = static_cast<uint32_t>(x); }
      else if (k == "opcode") ok = to_int(v, &f.scsi_opcode) && f.scsi_opcode <= 0xFF;
      else if (k == "asc") { ok = to_int(v, &x) && x <= 0xFF; f.asc = static_cast<uint8_t>(x); }
      else if (k == "ascq") { ok = to_int(v, &x) && x <= 0xFF; f.ascq = static_cast<uint8_t>(x); }
      else if (k == "nocancel") { ok = v == "0" || v == "1"; f.nocancel = v == "1"; }
      else return bad("unknown key '" + k + "'");
      if (!ok) return bad("bad value for '" + k + "'");
    }
    // op= and action= are required; every other field keeps Fault's default.
    if (!have_op || !have_action) return bad("fault without op= or action=");
    return 0;
  }
  return bad("unknown entry '" + kind + "'");
}

// A text is taken whole or not at all: every line is read and every entry
// checked (names, values, the LUNs and paths it refers to, the stores that
// must be there) before anything is made; a store it cannot open then
// takes back the store files this load made. A refused text leaves the map
// as it was, and makes no disk.
int load_text_locked(const std::string& text, std::string* err) {
  auto& s = state();
  // Set even if the text is refused, so XRFS_DEVMAP is not read after any load.
  s.loaded = true;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> words;
  std::vector<Entry> entries;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (!split_words(line, &words))
      return refuse(err, ERROR_INVALID_DATA,
                    "line " + std::to_string(lineno) + ": a quoted value is not closed");
    if (words.empty()) continue;
    Entry entry;
    // The first bad line stops the load; nothing has been made at this point.
    if (int rc = parse_line(words, lineno, &entry, err)) return rc;
    entries.push_back(std::move(entry));
  }

  // Names of entries checked so far in this text: a later entry may refer to an earlier one or to
  // the map, but not to an entry further down, and a duplicate within the text is refused.
  std::set<std::string> new_luns, new_paths;
  const Taken lun_known = [&](const std::string& n) { return s.luns.count(n) > 0 || new_luns.count(n) > 0; };
  const Taken path_known = [&](const std::string& n) {
    return s.paths.count(n) > 0 || new_paths.count(n) > 0;
  };
  for (const Entry& e : entries) {
    std::string why;
    int rc = 0;
    if (e.kind == Entry::LunEntry) {
      rc = check_lun(e.lun, lun_known, &why);
      new_luns.insert(e.lun.name);
    } else if (e.kind == Entry::PathEntry) {
      rc = check_path(e.name, e.lun_name, e.path, path_known, lun_known, &why);
      new_paths.insert(lower(e.name));
    } else if (!path_known(lower(e.name))) {
      rc = ERROR_INVALID_DATA;
      why = "fault for unknown path '" + e.name + "'";
    }
    // Every check failure is reported as ERROR_INVALID_DATA with its line number, whatever code
    // the check itself gave.
    if (rc) return refuse(err, ERROR_INVALID_DATA, "line " + std::to_string(e.lineno) + ": " + why);
  }

  std::map<std::string, std::shared_ptr<Lun>> luns;
  std::vector<std::string> created;
  for (const Entry& e : entries) {
    if (e.kind != Entry::LunEntry) continue;
    std::string why;
    bool made = false;
    // luns[e.lun.name] is default-inserted here and filled by open_lun.
    if (open_lun(e.lun, &luns[e.lun.name], &made, &why) != 0) {
      luns.clear();
      // Only store files made by this load are removed; stores that already existed are left in
      // place.
      for (const std::string& file : created) unlink(file.c_str());
      return refuse(err, ERROR_INVALID_DATA, "line " + std::to_string(e.lineno) + ": " + why);
    }
    if (made) created.push_back(e.lun.store);
  }
  // Looks up this text's new LUNs first and then the map, since the new LUNs enter s.luns in the
  // same loop as the paths.
  const auto find = [&](const std::string& n) {
    auto it = luns.find(n);
    return it != luns.end() ? it->second : map_lun(n);
  };
  // Committed in text order, so a fault's path is already in s.paths when the fault is added:
  // either the map had it or an earlier entry made it.
  for (const Entry& e : entries) {
    if (e.kind == Entry::LunEntry) s.luns[e.lun.name] = luns[e.lun.name];
    if (e.kind == Entry::PathEntry) s.paths[lower(e.name)] = make_path(e.name, e.lun_name, e.path, find);
    if (e.kind == Entry::FaultEntry) s.paths[lower(e.name)]->faults.push_back({e.fault});
  }
  return 0;
}

int load_file_locked(const std::string& file, std::string* err) {
  // Only a file is read: a folder opens, but would read as an empty map,
  // and a FIFO would hold the program up.
  int fd = open_regular_file(file.c_str(), O_RDONLY);
  if (fd < 0) {
    // A directory and any other non-regular file are both refused as "not a file"; every failure
    // here uses ERROR_FILE_NOT_FOUND.
    const bool not_a_file = errno == EISDIR || errno == NOT_A_REGULAR_FILE;
    return refuse(err, ERROR_FILE_NOT_FOUND,
                  "cannot read device map " + file + ": " + (not_a_file ? "not a file" : std::strerror(errno)));
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  // Retries on EINTR and stops at end of file or on any other error.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  const int read_err = n < 0 ? errno : 0;
  close(fd);
  // A read error refuses the whole file rather than loading part of its text.
  if (read_err)
    return refuse(err, ERROR_FILE_NOT_FOUND, "cannot read device map " + file + ": " + std::strerror(read_err));
  return load_text_locked(text, err);
}

void load_env_locked() {
  auto& s = state();
  // Runs only once, until devmap_reset_for_tests clears loaded; loaded is set first, so a failing
  // file is neither retried nor reported twice.
  if (s.loaded) return;
  s.loaded = true;
#ifdef XRFS_TESTING
  // A test and demo setting only: product builds get their map in code.
  const char* file = std::getenv("XRFS_DEVMAP");
  if (file && *file) {
    std::string why;
    // A refused file is only reported, and the map stays as it was.
    if (load_file_locked(file, &why) != 0)
      std::fprintf(stderr, "XRFS_DEVMAP %s: %s\n", file, why.c_str());
  }
#endif
}

}  // namespace

std::string devmap_quote(const std::string& value) {
  if (!value.empty() && value.find_first_of(" \t\r\n#\"\\") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// One mutex covers the map, the faults and the I/O log.
std::mutex& devsim_mutex() {
  static std::mutex m;
  return m;
}

// Does not take devsim_mutex, because devmap_add_fault calls it while holding the lock and
// std::mutex is not recursive; callers hold the lock themselves.
std::shared_ptr<Path> devmap_find_path(const std::string& name) {
  load_env_locked();
  auto& s = state();
  auto it = s.paths.find(lower(name));
  return it == s.paths.end() ? nullptr : it->second;
}

// Returns the first fault that matches and is due. Every matching call raises seen, even one that
// does not fire; with skip=2 and times=1, calls 1 and 2 pass, call 3 fires, and call 4 passes
// again because fired has reached times. Later faults are not counted on a call where an earlier
// one fires.
const Fault* devsim_fault(Path& p, DevOp op, int scsi_opcode) {
  for (auto& fs : p.faults) {
    if (fs.f.op != op) continue;
    if (op == DevOp::Scsi && fs.f.scsi_opcode >= 0 && fs.f.scsi_opcode != scsi_opcode) continue;
    ++fs.seen;
    if (fs.seen > fs.f.skip && (fs.f.times < 0 || fs.fired < fs.f.times)) {
      ++fs.fired;
      return &fs.f;
    }
  }
  return nullptr;
}

void devsim_log(const std::string& path, DevOp op, uint64_t offset, uint32_t length, int result,
                const uint8_t* cdb, size_t cdb_len) {
  auto& log = state().log;
  // A full log drops the new entry without any error.
  if (log.size() >= kMaxLogEntries) return;
  log.push_back({path, op, offset, length, result, {}});
  if (cdb) log.back().cdb.assign(cdb, cdb + cdb_len);
}

int devmap_add_lun(const LunConfig& lun, std::string* err) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  return add_lun_locked(lun, err);
}

int devmap_add_path(const std::string& name, const std::string& lun, const PathConfig& path,
                    std::string* err) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  return add_path_locked(name, lun, path, err);
}

int devmap_load_text(const std::string& text, std::string* err) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  return load_text_locked(text, err);
}

int devmap_load_file(const std::string& host_file, std::string* err) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  return load_file_locked(host_file, err);
}

void devmap_clear() {
  // loaded stays true afterwards, so XRFS_DEVMAP is not read after a clear; a holder of a Path or
  // Lun shared_ptr keeps its object after the map drops its own reference.
  devmap_drop_pending();
  std::lock_guard<std::mutex> g(devsim_mutex());
  auto& s = state();
  s.paths.clear();
  s.luns.clear();
  s.log.clear();
  s.loaded = true;
}

int devmap_add_fault(const std::string& path, const Fault& fault) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  // The path name may be in any case.
  auto p = devmap_find_path(path);
  if (!p) return ERROR_FILE_NOT_FOUND;
  p->faults.push_back({fault});
  return 0;
}

void devmap_clear_faults(const std::string& path) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  if (auto p = devmap_find_path(path)) p->faults.clear();
}

std::vector<IoLogEntry> devmap_io_log() {
  std::lock_guard<std::mutex> g(devsim_mutex());
  // Returns a copy, so the caller can read it without the lock.
  return state().log;
}

void devmap_clear_io_log() {
  std::lock_guard<std::mutex> g(devsim_mutex());
  state().log.clear();
}

int devmap_lun_read(const std::string& lun, uint64_t offset, void* buf, size_t n) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  auto it = state().luns.find(lun);
  if (it == state().luns.end()) return ERROR_FILE_NOT_FOUND;
  // offset is tested first so that bytes() - offset cannot wrap; with 1024 bytes, offset 1000 and
  // n 32 is refused because 32 > 24. These calls record no log entry and check no fault.
  if (offset > it->second->bytes() || n > it->second->bytes() - offset) return ERROR_SECTOR_NOT_FOUND;
  return it->second->store->read(offset, buf, n);
}

int devmap_lun_write(const std::string& lun, uint64_t offset, const void* buf, size_t n) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  auto it = state().luns.find(lun);
  if (it == state().luns.end()) return ERROR_FILE_NOT_FOUND;
  // The same bounds rule as devmap_lun_read.
  if (offset > it->second->bytes() || n > it->second->bytes() - offset) return ERROR_SECTOR_NOT_FOUND;
  return it->second->store->write(offset, buf, n);
}

#ifdef XRFS_TESTING
void devmap_reset_for_tests() {
  devmap_clear();
  std::lock_guard<std::mutex> g(devsim_mutex());
  // With loaded false again, the next devmap_find_path reads XRFS_DEVMAP afresh.
  state().loaded = false;
}
#endif

}  // namespace winsim
