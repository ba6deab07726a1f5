// The device map: LUNs, paths, faults and the I/O log; see devmap.h.
#include "winsim/devmap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "winsim/devsim.h"
#include "winsim/scsi_responder.h"
#include "winsim/status.h"

namespace winsim {
namespace {

struct MapState {
  bool loaded = false;  // set in code or read from XRFS_DEVMAP already
  std::map<std::string, std::shared_ptr<Lun>> luns;
  std::map<std::string, std::shared_ptr<Path>> paths;  // by lower-case device name
  std::vector<IoLogEntry> log;
};

MapState& state() {
  static MapState s;
  return s;
}

constexpr size_t kMaxLogEntries = 1u << 20;

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int refuse(std::string* err, int code, const std::string& why) {
  if (err) *err = why;
  return code;
}

int add_lun_locked(const LunConfig& cfg, std::string* err) {
  auto& s = state();
  s.loaded = true;
  if (cfg.name.empty()) return refuse(err, ERROR_INVALID_PARAMETER, "LUN without a name");
  if (s.luns.count(cfg.name)) return refuse(err, ERROR_ALREADY_EXISTS, "LUN " + cfg.name + " exists");
  if (cfg.blocks == 0 || cfg.bs == 0 || cfg.bs > 65536)
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": bad blocks or bs");
  if (cfg.blocks > (uint64_t{1} << 62) / cfg.bs)
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": too large");
  if (cfg.wrap_bits < 0 || cfg.wrap_bits > 62)
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": bad wrap");
  if (cfg.heads <= 0 || cfg.heads > 255 || cfg.sectors <= 0 || cfg.sectors > 65535)
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": bad geometry");
  std::vector<uint8_t> tmp;
  if (!hex_to_bytes(cfg.naa, &tmp))
    return refuse(err, ERROR_INVALID_PARAMETER, "LUN " + cfg.name + ": bad naa");
  auto lun = std::make_shared<Lun>();
  lun->cfg = cfg;
  if (cfg.store == "mem") {
    lun->store = make_mem_store();
  } else {
    struct stat st;
    if (!cfg.create && stat(cfg.store.c_str(), &st) != 0 && errno == ENOENT)
      return refuse(err, ERROR_FILE_NOT_FOUND,
                    "LUN " + cfg.name + ": no store " + cfg.store +
                        " (the word create in the entry makes a new one)");
    int rc = 0;
    lun->store = make_file_store(cfg.store, lun->bytes(), &rc);
    if (!lun->store) return refuse(err, rc, "LUN " + cfg.name + ": cannot open store " + cfg.store);
  }
  s.luns[cfg.name] = std::move(lun);
  return 0;
}

int add_path_locked(const std::string& name, const std::string& lun_name, const PathConfig& cfg,
                    std::string* err) {
  auto& s = state();
  s.loaded = true;
  if (name.empty() || name.find('\\') != std::string::npos || name.find('/') != std::string::npos)
    return refuse(err, ERROR_INVALID_NAME, "bad path name '" + name + "'");
  if (s.paths.count(lower(name))) return refuse(err, ERROR_ALREADY_EXISTS, "path " + name + " exists");
  auto p = std::make_shared<Path>();
  p->name = name;
  p->cfg = cfg;
  std::vector<uint8_t> tmp;
  if (!hex_to_bytes(cfg.tgt_designator, &tmp) || !hex_to_bytes(cfg.port_designator, &tmp))
    return refuse(err, ERROR_INVALID_PARAMETER, "path " + name + ": bad designator");
  if (!cfg.dev.empty()) {
    // A real device only by explicit choice, and only a device node.
    if (cfg.dev.rfind("/dev/", 0) != 0)
      return refuse(err, ERROR_INVALID_PARAMETER, "path " + name + ": dev= must name /dev/...");
    const std::string& id = cfg.identity.empty() ? lun_name : cfg.identity;
    if (!id.empty()) {
      auto it = s.luns.find(id);
      if (it == s.luns.end()) return refuse(err, ERROR_FILE_NOT_FOUND, "path " + name + ": no LUN " + id);
      p->lun = it->second;
    }
  } else if (!cfg.nondisk) {
    auto it = s.luns.find(lun_name);
    if (it == s.luns.end())
      return refuse(err, ERROR_FILE_NOT_FOUND, "path " + name + ": no LUN '" + lun_name + "'");
    p->lun = it->second;
  }
  s.paths[lower(name)] = std::move(p);
  return 0;
}

bool to_u64(const std::string& v, uint64_t* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long x = std::strtoull(v.c_str(), &end, 0);
  if (errno || *end || v[0] == '-') return false;
  *out = x;
  return true;
}

bool to_int(const std::string& v, int* out) {
  uint64_t x;
  if (!to_u64(v, &x) || x > 0x7FFFFFFF) return false;
  *out = static_cast<int>(x);
  return true;
}

// "CC:hexbytes" -> page code and bytes.
bool to_page(const std::string& v, int* code, std::vector<uint8_t>* bytes) {
  auto colon = v.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::vector<uint8_t> c;
  if (!hex_to_bytes(v.substr(0, colon), &c) || c.size() != 1) return false;
  *code = c[0];
  return hex_to_bytes(v.substr(colon + 1), bytes) && !bytes->empty();
}

bool to_op(const std::string& v, DevOp* op) {
  static const std::pair<const char*, DevOp> names[] = {
      {"open", DevOp::Open},     {"address", DevOp::GetAddress}, {"geometry", DevOp::Geometry},
      {"layout", DevOp::Layout}, {"devnum", DevOp::DeviceNumber}, {"scsi", DevOp::Scsi},
      {"read", DevOp::Read},     {"write", DevOp::Write}};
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

int parse_line(const std::vector<std::string>& words, int lineno, std::string* err) {
  auto bad = [&](const std::string& what) {
    return refuse(err, ERROR_INVALID_DATA, "line " + std::to_string(lineno) + ": " + what);
  };
  std::string kind = words.empty() ? "" : words[0], name = words.size() > 1 ? words[1] : "";
  size_t next = 2;
  auto word = [&](std::string* tok) {
    if (next >= words.size()) return false;
    *tok = words[next++];
    return true;
  };
  std::string tok;
  if (name.empty()) return bad("entry without a name");
  if (kind == "lun") {
    LunConfig c;
    c.name = name;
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
        if (ok) (k == "vpd" ? c.vpd : c.mode)[code] = bytes;
      } else return bad("unknown key '" + k + "'");
      if (!ok) return bad("bad value for '" + k + "'");
    }
    std::string why;
    int rc = add_lun_locked(c, &why);
    return rc ? bad(why) : 0;
  }
  if (kind == "path") {
    PathConfig c;
    std::string lun;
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
    std::string why;
    int rc = add_path_locked(name, lun, c, &why);
    return rc ? bad(why) : 0;
  }
  if (kind == "fault") {
    Fault f;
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
        ok = v == "-1" || to_int(v, &f.times);
        if (v == "-1") f.times = -1;
      } else if (k == "skip") ok = to_int(v, &f.skip);
      else if (k == "error") ok = to_int(v, &f.error);
      else if (k == "ms") { ok = to_int(v, &x); f.ms = static_cast<uint32_t>(x); }
      else if (k == "bytes") { ok = to_int(v, &x); f.bytes = static_cast<uint32_t>(x); }
      else if (k == "opcode") ok = to_int(v, &f.scsi_opcode) && f.scsi_opcode <= 0xFF;
      else if (k == "asc") { ok = to_int(v, &x) && x <= 0xFF; f.asc = static_cast<uint8_t>(x); }
      else if (k == "ascq") { ok = to_int(v, &x) && x <= 0xFF; f.ascq = static_cast<uint8_t>(x); }
      else return bad("unknown key '" + k + "'");
      if (!ok) return bad("bad value for '" + k + "'");
    }
    if (!have_op || !have_action) return bad("fault without op= or action=");
    auto it = state().paths.find(lower(name));
    if (it == state().paths.end()) return bad("fault for unknown path '" + name + "'");
    it->second->faults.push_back({f});
    return 0;
  }
  return bad("unknown entry '" + kind + "'");
}

int load_text_locked(const std::string& text, std::string* err) {
  state().loaded = true;
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> words;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (!split_words(line, &words))
      return refuse(err, ERROR_INVALID_DATA,
                    "line " + std::to_string(lineno) + ": a quoted value is not closed");
    if (words.empty()) continue;
    int rc = parse_line(words, lineno, err);
    if (rc) return rc;
  }
  return 0;
}

int load_file_locked(const std::string& file, std::string* err) {
  // A folder opens, but would read as an empty map.
  struct stat st;
  if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return refuse(err, ERROR_FILE_NOT_FOUND, "cannot read device map " + file + ": not a file");
  std::ifstream f(file);
  if (!f) return refuse(err, ERROR_FILE_NOT_FOUND, "cannot read device map " + file);
  std::stringstream ss;
  ss << f.rdbuf();
  return load_text_locked(ss.str(), err);
}

void load_env_locked() {
  auto& s = state();
  if (s.loaded) return;
  s.loaded = true;
#ifdef XRFS_TESTING
  // A test and demo setting only: product builds get their map in code.
  const char* file = std::getenv("XRFS_DEVMAP");
  if (file && *file) {
    std::string why;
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

std::mutex& devsim_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Path> devmap_find_path(const std::string& name) {
  load_env_locked();
  auto& s = state();
  auto it = s.paths.find(lower(name));
  return it == s.paths.end() ? nullptr : it->second;
}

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
  if (offset > it->second->bytes() || n > it->second->bytes() - offset) return ERROR_SECTOR_NOT_FOUND;
  return it->second->store->read(offset, buf, n);
}

int devmap_lun_write(const std::string& lun, uint64_t offset, const void* buf, size_t n) {
  std::lock_guard<std::mutex> g(devsim_mutex());
  auto it = state().luns.find(lun);
  if (it == state().luns.end()) return ERROR_FILE_NOT_FOUND;
  if (offset > it->second->bytes() || n > it->second->bytes() - offset) return ERROR_SECTOR_NOT_FOUND;
  return it->second->store->write(offset, buf, n);
}

#ifdef XRFS_TESTING
void devmap_reset_for_tests() {
  devmap_clear();
  std::lock_guard<std::mutex> g(devsim_mutex());
  state().loaded = false;
}
#endif

}  // namespace winsim
