// Lives of the restore journal in processes of their own (life/rj_life.cpp):
// starting one in a world (rj_world.h), killing it with SIGKILL at a step it
// names or right after a commit it reports, and an independent reader of
// the world afterwards that checks what a restore would apply: every
// acknowledged transaction exactly once in the completed files, in commit
// order, each operation followed by its inode records, nothing invented,
// no transaction cut, and no file left in the folder that no one accounts
// for. The reader knows the file format from its description alone; it
// shares no code with the restore journal.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/metadata/restorejournal/rj_world.h"

extern char** environ;

namespace rjl {

namespace fs = std::filesystem;

// ---- running a life ----

struct LifeRun {
  bool ok = false;      // it ended as asked: killed where asked, or at its end
  bool killed = false;  // it was killed (at its step or after a commit)
  long steps = -1;      // its steps when it ended, or the step it was killed at
  std::string said;     // its last report line, or what went wrong
};

// Runs the life program in world w with args. With kill_after_tx > 0 it is
// killed right after it reports that many commits (wherever its threads
// then are). on_line, when given, sees every other line the life reports
// with its process id (a life that "paused" waits for SIGCONT; one
// "holding" waits to be killed). A life that ends without its report (it
// crashed) or does not end within the outer limit is reported as not ok.
using LineFn = std::function<void(pid_t pid, const std::string& line)>;
inline LifeRun run_life(const std::string& w, const std::vector<std::string>& args,
                        int kill_after_tx = 0, const LineFn& on_line = {}) {
  LifeRun r;
  std::vector<std::string> argv{XRFS_RJ_LIFE, w};
  argv.insert(argv.end(), args.begin(), args.end());
  if (kill_after_tx > 0) argv.insert(argv.end(), {"--progress", "1"});
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    r.said = "pipe failed";
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 4);
  std::vector<char*> cargs;
  for (const std::string& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
  cargs.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    r.said = "spawn failed";
    return r;
  }
  // The life's end closes the pipe: no fixed time is waited for, only an
  // outer limit against a life that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::string pending;
  int txs = 0;
  bool done = false, hung = false;
  while (!done) {
    size_t nl;
    while (!done && (nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      r.said = line;
      if (line.rfind("tx ", 0) == 0) {
        if (kill_after_tx > 0 && ++txs == kill_after_tx) {
          kill(pid, SIGKILL);
          r.killed = r.ok = true;
          done = true;
        }
      } else if (line.rfind("killed ", 0) == 0) {
        kill(pid, SIGKILL);
        r.killed = r.ok = true;
        r.steps = atol(line.c_str() + 7);
        done = true;
      } else if (line.rfind("steps ", 0) == 0) {
        r.steps = atol(line.c_str() + 6);
        r.ok = true;
      } else if (on_line) {
        on_line(pid, line);
      }
    }
    if (done) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      hung = true;
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, int(left)) <= 0) continue;
    char buf[512];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;  // the life ended
    pending.append(buf, size_t(n));
  }
  if (hung) kill(pid, SIGKILL);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (hung) {
    r.ok = false;
    r.said = "the life did not end: " + r.said;
  } else if (!r.killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && on_line) {
    r.killed = r.ok = true;  // killed by its on_line
  } else if (!r.killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    r.ok = false;
    r.said = "the life failed (status " + std::to_string(status) + "): " + r.said;
  }
  return r;
}

// ---- the independent reader ----

struct Item {
  uint32_t type;
  uint64_t lsn;
  size_t off;  // of its header in the file
  std::vector<uint8_t> data;
};

// The items of a restore-journal file after its header, up to the first
// that is not whole and sound. *clean: they end exactly at the end of the
// file. False when the header is not this file system's.
inline bool read_items(const std::vector<uint8_t>& b, std::vector<Item>* out, bool* clean,
                       uint32_t want_seq = 0) {
  out->clear();
  *clean = false;
  if (b.size() < 1344 || rjw::rbe32(&b[0]) != 0xC001F001u || rjw::rbe32(&b[1336]) != 3) return false;
  if (std::string(reinterpret_cast<const char*>(&b[16])) != rjw::kFsName) return false;
  if (want_seq && (rjw::rbe32(&b[8]) != want_seq || rjw::rbe64(&b[272]) != rjw::kEpoch)) return false;
  size_t off = 1344;
  while (off + 24 <= b.size()) {
    const uint8_t* h = &b[off];
    uint32_t len = rjw::rbe32(h + 16);
    if (rjw::rbe32(h) != 0xFEEDFACEu || rjw::rbe32(h + 20) != 0xBAADF00Du || len > b.size() - off - 24)
      return true;
    out->push_back({rjw::rbe32(h + 4), rjw::rbe64(h + 8), off, {h + 24, h + 24 + len}});
    off += 24 + len;
  }
  *clean = off == b.size();
  return true;
}

// An operation as its item holds it; false when it is not one this world
// makes.
inline bool decode_op(const Item& it, rjw::Op* o) {
  o->type = it.type;
  if (it.type == rjw::kSetattr && it.data.size() == 8) {
    o->cookie = rjw::rbe64(it.data.data());
    return true;
  }
  if (it.type == rjw::kCreate && it.data.size() >= 26) {
    o->parent = rjw::rbe64(it.data.data());
    o->cookie = rjw::rbe64(it.data.data() + 8);
    uint32_t n = rjw::rbe32(it.data.data() + 16);
    if (it.data.size() != 24 + size_t(n) + 1) return false;
    o->name.assign(reinterpret_cast<const char*>(it.data.data() + 24), n);
    return true;
  }
  return false;
}

inline bool same_op(const rjw::Op& a, const rjw::Op& b) {
  return a.type == b.type && a.cookie == b.cookie && a.parent == b.parent && a.name == b.name;
}

// What a file holds, operation by operation: each operation with the
// transaction its records name; `bad` says what is wrong with the first
// operation that is not whole (its records missing, not its own, or not a
// transaction of the journal).
struct Unit {
  uint64_t txid;
  size_t op;  // its index in the transaction
};
inline std::vector<Unit> units_of(const std::vector<Item>& items,
                                  const std::map<uint64_t, rjw::Tx>& txs, std::string* bad) {
  std::vector<Unit> out;
  for (size_t i = 0; i < items.size();) {
    const Item& it = items[i];
    rjw::Op o;
    if (!decode_op(it, &o)) {
      *bad = "an item of type " + std::to_string(it.type) + " at byte " + std::to_string(it.off) +
             " is no operation";
      return out;
    }
    std::vector<std::pair<uint32_t, uint64_t>> need = rjw::needed(o);
    uint64_t txid = 0;
    for (size_t k = 0; k < need.size(); ++k) {
      const Item* r = i + 1 + k < items.size() ? &items[i + 1 + k] : nullptr;
      if (!r || r->type != need[k].first || r->data.size() != 16 + rjw::kInodeBytes ||
          rjw::rbe64(r->data.data()) != need[k].second ||
          rjw::image_cookie(r->data.data() + 16) != need[k].second) {
        *bad = "the operation at byte " + std::to_string(it.off) + " lacks its inode records";
        return out;
      }
      uint64_t t = rjw::image_txid(r->data.data() + 16);
      if (k == 0) txid = t;
      if (t != txid || std::vector<uint8_t>(r->data.begin() + 16, r->data.end()) !=
                           rjw::image(need[k].second, txid)) {
        *bad = "the inode records at byte " + std::to_string(r->off) + " are not their operation's";
        return out;
      }
    }
    auto tx = txs.find(txid);
    size_t k = 0;
    while (tx != txs.end() && k < tx->second.ops.size() && !same_op(tx->second.ops[k], o)) ++k;
    if (tx == txs.end() || k == tx->second.ops.size() || it.lsn != tx->second.lsn) {
      *bad = "the operation at byte " + std::to_string(it.off) + " was never committed";
      return out;
    }
    out.push_back({txid, k});
    i += 1 + need.size();
  }
  return out;
}

// The number in a name "restore_journal-<fs>.<digits>[.completed]", or -1.
inline long number_of(const std::string& name, bool* completed) {
  const std::string p = std::string("restore_journal-") + rjw::kFsName + ".";
  if (name.rfind(p, 0) != 0) return -1;
  std::string rest = name.substr(p.size());
  *completed = false;
  if (rest.size() > 10 && rest.compare(rest.size() - 10, 10, ".completed") == 0) {
    *completed = true;
    rest.resize(rest.size() - 10);
  }
  if (rest.size() < 6 || rest.size() > 10 || rest.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return atol(rest.c_str());
}

inline bool ends_with(const std::string& s, const std::string& t) {
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The LSN ranges of the log lines that hold `marker` and name "LSN 0x<a> to
// 0x<b>" (a range), "up to LSN 0x<a>" (all up to it) or "LSN 0x<a>".
inline std::vector<rjw::Range> said_ranges(const std::string& log, const std::string& marker) {
  std::vector<rjw::Range> out;
  for (size_t s = 0; s < log.size();) {
    size_t e = log.find('\n', s);
    if (e == std::string::npos) e = log.size();
    const std::string line = log.substr(s, e - s);
    s = e + 1;
    const size_t at = line.find("LSN 0x");
    if (line.find(marker) == std::string::npos || at == std::string::npos) continue;
    const uint64_t a = strtoull(line.c_str() + at + 4, nullptr, 16);
    if (line.compare(at + 4, 2, "0x") == 0 && line.find(" to 0x", at) == line.find(' ', at + 4))
      out.push_back({a, strtoull(line.c_str() + line.find(" to 0x", at) + 4, nullptr, 16)});
    else if (at >= 6 && line.compare(at - 6, 6, "up to ") == 0)
      out.push_back({0, a});
    else
      out.push_back({a, a});
  }
  return out;
}
inline bool in_ranges(const std::vector<rjw::Range>& rs, uint64_t lsn) {
  for (const rjw::Range& r : rs)
    if (lsn >= r.from && lsn <= r.to) return true;
  return false;
}

// Checks a world whose last life ended with the stop request. With
// damage_made, files renamed as damaged are allowed (each named in a log
// line), and an acknowledged transaction may be in one of them instead of
// a completed file; those in `destroyed` (whose bytes the damage itself
// took) may be nowhere. A transaction may be in the completed files twice
// only under a line that names its LSN as one that may be there twice; a
// line that says the transactions of an LSN range are in no restore
// journal file must not name one a completed file holds. Empty when
// everything holds, else the first fault.
inline std::string check_world(const std::string& w, bool damage_made,
                               const std::set<uint64_t>& destroyed = {}) {
  std::map<uint64_t, rjw::Tx> txs;
  for (const rjw::Tx& t : rjw::read_journal(w)) txs[t.txid] = t;
  const std::vector<rjw::Range> acked = rjw::read_acked(w);
  const std::vector<uint8_t> logb = rjw::read_all(rjw::log_path(w));
  const std::string log(logb.begin(), logb.end());
  const std::string hidden = std::string(".restore_journal-") + rjw::kFsName + ".";
  std::map<long, std::string> completed;
  std::vector<std::string> kept;
  std::string left;  // said last: what a restore reads is checked first
  for (const auto& e : fs::directory_iterator(rjw::rj_dir(w))) {
    const std::string n = e.path().filename().string();
    bool done = false;
    long num = number_of(n, &done);
    if (num >= 0 && done) {
      completed[num] = e.path().string();
    } else if (n == hidden + "state") {
    } else if (damage_made && n.rfind(hidden + "damaged.", 0) == 0) {
      if (log.find(n) == std::string::npos) return "damaged file " + n + " is in no log line";
      kept.push_back(e.path().string());
    } else if (left.empty()) {
      left = "left in the folder: " + n;
    }
  }
  const std::vector<rjw::Range> twice = said_ranges(log, "may be there twice");
  const std::vector<rjw::Range> lost = said_ranges(log, "in no restore journal file");
  std::map<uint64_t, int> count;
  uint64_t last = 0;
  for (const auto& [num, path] : completed) {
    std::vector<Item> items;
    bool clean = false;
    if (!read_items(rjw::read_all(path), &items, &clean, uint32_t(num)))
      return "completed file " + std::to_string(num) + " has a bad header";
    if (!clean) return "completed file " + std::to_string(num) + " is cut or damaged";
    std::string bad;
    std::vector<Unit> units = units_of(items, txs, &bad);
    if (!bad.empty()) return "completed file " + std::to_string(num) + ": " + bad;
    for (size_t i = 0; i < units.size();) {
      const uint64_t id = units[i].txid;
      const size_t n = txs[id].ops.size();
      for (size_t k = 0; k < n; ++k)
        if (i + k >= units.size() || units[i + k].txid != id || units[i + k].op != k)
          return "completed file " + std::to_string(num) + " holds part of transaction " +
                 std::to_string(id);
      if (count[id] && !in_ranges(twice, txs[id].lsn))
        return "transaction " + std::to_string(id) + " is there twice, and no line names its LSN " +
               rjw::hex(txs[id].lsn) + " (completed file " + std::to_string(num) + ")";
      if (!count[id] && id <= last)
        return "transaction " + std::to_string(id) + " is out of order (completed file " +
               std::to_string(num) + ")";
      if (!count[id]) last = id;
      if (in_ranges(lost, txs[id].lsn))
        return "a line says LSN " + rjw::hex(txs[id].lsn) + " is in no restore journal file, but "
               "completed file " + std::to_string(num) + " holds transaction " + std::to_string(id);
      ++count[id];
      i += n;
    }
  }
  std::set<uint64_t> in_kept;
  for (const std::string& p : kept) {
    // Every whole inode record it holds, also past the damage: the
    // transactions an administrator still finds in it.
    const std::vector<uint8_t> b = rjw::read_all(p);
    const size_t rec = 24 + 16 + rjw::kInodeBytes;
    for (size_t off = 0; off + rec <= b.size(); ++off) {
      const uint8_t* h = &b[off];
      uint32_t type = rjw::rbe32(h + 4);
      if (rjw::rbe32(h) != 0xFEEDFACEu || rjw::rbe32(h + 20) != 0xBAADF00Du ||
          (type != rjw::kChildInode && type != rjw::kParentInode) ||
          rjw::rbe32(h + 16) != 16 + rjw::kInodeBytes)
        continue;
      const uint8_t* img = h + 24 + 16;
      uint64_t id = rjw::image_txid(img);
      if (std::vector<uint8_t>(img, img + rjw::kInodeBytes) == rjw::image(rjw::image_cookie(img), id))
        in_kept.insert(id);
    }
  }
  for (const auto& [id, t] : txs)
    if (rjw::acknowledged(acked, t.lsn) && count[id] == 0 && !in_kept.count(id) &&
        !destroyed.count(id))
      return "acknowledged transaction " + std::to_string(id) + " is lost";
  return left;
}

// How often the completed files hold each operation of the world's
// transactions, by its inode and transaction (each inode record carries
// its transaction's number).
inline std::map<std::pair<uint64_t, uint64_t>, int> held_operations(const std::string& w) {
  std::map<std::pair<uint64_t, uint64_t>, int> held;  // cookie, transaction
  for (const auto& e : std::filesystem::directory_iterator(rjw::rj_dir(w))) {
    bool completed = false;
    if (number_of(e.path().filename().string(), &completed) < 0 || !completed) continue;
    std::vector<Item> items;
    bool clean = false;
    read_items(rjw::read_all(e.path().string()), &items, &clean);
    for (const Item& it : items)
      if (it.type == rjw::kChildInode && it.data.size() >= 16 + 16) {
        const uint8_t* img = it.data.data() + 16;
        ++held[{rjw::image_cookie(img), rjw::image_txid(img)}];
      }
  }
  return held;
}

// The transactions of the world an operation of which the completed files
// hold fewer than `least` or more than `most` times.
inline std::vector<uint64_t> transactions_held(const std::string& w, int least, int most) {
  std::map<std::pair<uint64_t, uint64_t>, int> held = held_operations(w);
  std::vector<uint64_t> out;
  for (const rjw::Tx& t : rjw::read_journal(w))
    for (const rjw::Op& o : t.ops) {
      const int n = held[{o.cookie, t.txid}];
      if (n < least || n > most) {
        out.push_back(t.txid);
        break;
      }
    }
  return out;
}

// The transactions of the world that no completed file holds whole.
inline std::vector<uint64_t> missing_transactions(const std::string& w) {
  return transactions_held(w, 1, std::numeric_limits<int>::max());
}

// ---- worlds ----

inline void copy_world(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive);
}

// The restore journal's files of a world that are neither completed nor
// the side file: numbered, temporary.
inline std::vector<std::string> open_files(const std::string& w) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(rjw::rj_dir(w))) {
    const std::string n = e.path().filename().string();
    bool done = false;
    if ((number_of(n, &done) >= 0 && !done) || n.find(".tmp.") != std::string::npos ||
        n.find(".recovered.") != std::string::npos || n.find(".taken.") != std::string::npos)
      out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Where the last item of a restore-journal file starts, and the item in
// the middle (0 when it has fewer than two).
inline size_t last_item(const std::vector<uint8_t>& b) {
  std::vector<Item> items;
  bool clean = false;
  read_items(b, &items, &clean);
  return items.empty() ? 0 : items.back().off;
}
inline size_t middle_item(const std::vector<uint8_t>& b) {
  std::vector<Item> items;
  bool clean = false;
  read_items(b, &items, &clean);
  return items.size() < 2 ? 0 : items[items.size() / 2].off;
}

// The transactions with an item in bytes [from, to) of a restore-journal
// file (each item's transaction is named by its inode records).
inline std::set<uint64_t> touched(const std::vector<uint8_t>& b, size_t from, size_t to) {
  std::set<uint64_t> out;
  std::vector<Item> items;
  bool clean = false;
  read_items(b, &items, &clean);
  for (size_t i = 0; i < items.size(); ++i) {
    size_t s = items[i].off, e = s + 24 + items[i].data.size();
    if (e <= from || s >= to) continue;
    const Item* r = &items[i];
    if (r->type > 10) r = i + 1 < items.size() ? &items[i + 1] : nullptr;
    if (r && r->data.size() == 16 + rjw::kInodeBytes) out.insert(rjw::image_txid(r->data.data() + 16));
  }
  return out;
}

}  // namespace rjl
