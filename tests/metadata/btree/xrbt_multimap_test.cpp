// A second, independent model check of the B-tree: an ordered multimap of
// keys (pb trees) or a map of names with their hashes (directories), driven
// through the public entries only, with long random sequences that grow the
// tree, remove contiguous runs of records (whole subtrees, prefixes and
// suffixes of the key order), drain it and grow it back, from the smallest
// block size the library takes. After every step every record must be found
// by exact lookup (each record of a key by the removals that take them one
// by one), next-key lookups must step through the keys in order, the
// data-block chain must hold exactly the model's records, and directory
// listings must give every name once in hash order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/btree/xrbt_priv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "tests/metadata/btree/model_run.h"
#include "tests/metadata/btree/xrbt_test_host.h"

using model_run::Rng;
using xrbt_test::MemHost;

namespace {

// One test configuration: tree kind, block size, record size, how many distinct keys or hashes the
// generators spread over, the longest directory name to try and the number of random steps per
// seed.
struct Shape {
  const char* name;
  uint32_t kind, bsize, rs;
  uint32_t keys;   // distinct keys or hashes (0: spread over the key space)
  int maxname;     // directory names 1..maxname bytes (0: the longest accepted)
  int steps;
};

constexpr uint32_t DIR = XRBT_KIND_DIR, PB = XRBT_KIND_PB;

// Each row is one instance of the parameterised test, chosen by its index. The block sizes are
// small, so a handful of records already forces node splits and several tree levels.
const Shape kShapes[] = {
    {"pb 128, 24-byte records, 3 keys", PB, 128, 24, 3, 0, 600},
    {"pb 128, 8-byte records, spread", PB, 128, 8, 0, 0, 600},
    {"pb 128, 8-byte records, 40 keys", PB, 128, 8, 40, 0, 600},
    {"pb 192, 0-byte records, 6 keys", PB, 192, 0, 6, 0, 500},
    {"pb 256, 56-byte records, 1 key", PB, 256, 56, 1, 0, 400},
    {"dir 128, longest names, 2 hashes", DIR, 128, 8, 2, 0, 200},
    {"dir 128, names 1-8, spread", DIR, 128, 8, 0, 8, 500},
    {"dir 160, longest names, 5 hashes", DIR, 160, 8, 5, 0, 300},
    {"dir 256, names 1-20, 1 hash", DIR, 256, 8, 1, 20, 200},
};

std::string hex(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%" PRIx64, v);
  return t;
}

// Library assertions collected through xrbt_assert_hook with their source location. fail() and
// check() report only the first one, because later ones usually follow from it.
std::vector<std::string> g_asserts;
int note_assert(const char* prefix, const char* expr, int, const char* source, int line) {
  g_asserts.push_back(std::string(prefix) + expr + " (" + source + ":" + std::to_string(line) +
                      ")");
  return 0;
}

// ASCII-only lowercasing. It gives the case-folded form of a name, which is used both for hashing
// and for the set that rejects names differing only in case.
std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// One seeded run. It keeps an in-memory model (pbm_ for pb trees, dirm_ for directories) in step
// with the tree held by h_. The model changes only after the library reports success, so any later
// mismatch points to the tree.
class Probe {
 public:
  Probe(const Shape& s, uint64_t seed)
      : s_(s), rng_(seed), h_(s.kind, s.bsize, s.rs), pb_(s.kind == PB) {
    const int hdr = pb_ ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE;
    const int esz = pb_ ? XRBTPBK_SIZE : XRBTDDK_SIZE;
    // The arithmetic guarantees 2 * (longest_ + rs + esz) <= bsize - hdr, so two entries with the
    // longest name fit into one block beside its header. The result is also capped at
    // XRBT_DIR_NAME_MAX.
    longest_ = std::min<int>(XRBT_DIR_NAME_MAX,
                             (static_cast<int>(s.bsize) - hdr) / 2 - static_cast<int>(s.rs) - esz);
    maxname_ = s.maxname == 0 ? longest_ : std::min(s.maxname, longest_);
  }

  // Runs until the first failure. Since step_ % every_ is 0 at step 0, the first step is always
  // checked. A final drain empties the tree and checks it once more. Returns the first error text,
  // or an empty string.
  std::string run(int steps) {
    for (step_ = 0; step_ < steps && err_.empty(); ++step_) {
      one_step();
      if (err_.empty() && step_ % every_ == 0) check();
    }
    if (err_.empty()) drain();
    return err_;
  }
  uint64_t ops = 0, inserts = 0, refused = 0, removes = 0, ranges = 0, drains = 0;
  int max_depth = 0;

 private:
  // Only the first failure is kept, with the step number and operation that caused it. Loops test
  // err_ to stop early. The false return lets callers write `return fail(...)` in boolean
  // contexts.
  bool fail(const std::string& what) {
    if (err_.empty()) {
      err_ = "step " + std::to_string(step_) + " (" + op_ + "): " + what;
      if (!g_asserts.empty()) err_ += "; " + g_asserts.front();
    }
    return false;
  }
  size_t size() const { return pb_ ? pbm_.size() : dirm_.size(); }

  // Builds the record image from an id. Byte i is byte (i % 8) of the id, least significant first.
  // When rs >= 8, the first 8 bytes are overwritten with the big-endian id so that id_of can read
  // it back. Example: rs 24, id 5 gives 0x05 at bytes 7, 8 and 16, and zero everywhere else.
  std::vector<uint8_t> rec(uint64_t id) const {
    std::vector<uint8_t> r(s_.rs);
    for (uint32_t i = 0; i < s_.rs; ++i) r[i] = static_cast<uint8_t>(id >> (8 * (i % 8)));
    if (s_.rs >= 8) md::put_be64(r.data(), 0, id);
    return r;
  }
  // The id of a record (records of fewer than 8 bytes carry none: ~0).
  uint64_t id_of(const uint8_t* r) const {
    if (s_.rs < 8) return ~uint64_t{0};
    uint64_t id = md::get_be64(r, 0);
    // A record that does not equal rec(id) of its own leading id yields ~1. Model ids start at 1
    // and only count up, so this never matches a real entry.
    return rec(id) == std::vector<uint8_t>(r, r + s_.rs) ? id : ~uint64_t{1};
  }

  // ------------------------------------------------------------------ pb
  uint64_t new_key() {
    // With keys 0 the generator yields 1, MAX-1 or MAX with 2% chance each, and otherwise a random
    // odd value; the | 1 keeps it from ever being 0. With keys > 0, keys are multiples of 0x100.
    // Example: keys 3 gives 0x100, 0x200 or 0x300, plus MAX 3% of the time.
    if (s_.keys == 0) {
      uint64_t r = rng_.in(0, 99);
      if (r < 2) return 1;
      if (r < 4) return XRBT_MAX_KEY;
      if (r < 6) return XRBT_MAX_KEY - 1;
      return rng_.next() | 1;
    }
    uint64_t r = rng_.in(0, 99);
    if (s_.keys > 2 && r < 3) return XRBT_MAX_KEY;
    return 0x100 + rng_.in(0, s_.keys - 1) * 0x100;
  }
  uint64_t some_key() {
    // When the model is empty, and 20% of the time otherwise, returns a fresh key or the value one
    // below it, which are mostly absent. Otherwise it picks a uniformly chosen model entry, so
    // keys holding more records are picked more often.
    if (pbm_.empty() || rng_.chance(20)) return rng_.chance(50) ? new_key() : new_key() - 1;
    auto it = pbm_.begin();
    std::advance(it, static_cast<long>(rng_.in(0, pbm_.size() - 1)));
    return it->first;
  }

  void pb_insert(uint64_t k) {
    op_ = "insert " + hex(k);
    ++ops;
    uint64_t id = next_id_++;
    std::vector<uint8_t> r = rec(id);
    int err = 0;
    int rc = xrbtree_insert(&h_.tree, h_.fh(), k, nullptr, 0, r.data(), 0, &err);
    // A refused insert leaves the model untouched. The refusal must carry error 22, and depth()
    // must have reached XRBT_MAX_LEVELS.
    if (rc != 0) {
      // Only a tree at its depth limit may refuse.
      if (err != 22 || depth() < XRBT_MAX_LEVELS) {
        fail("insert refused, error " + std::to_string(err) + " at depth " +
             std::to_string(depth()));
        return;
      }
      ++refused;
      return;
    }
    ++inserts;
    // A multimap keeps every duplicate, matching the tree's multiple records under one key.
    pbm_.emplace(k, id);
  }

  // Removes one record of key k through an exact (or next-key) lookup.
  void pb_remove(uint64_t k, bool next, bool may_update = true) {
    op_ = std::string(next ? "remove next after " : "remove ") + hex(k);
    ++ops;
    uint64_t key = k;
    std::vector<uint8_t> r(s_.rs + 1);
    xrbt_cursor_t* cur = nullptr;
    int err = 0;
    // key is in/out: it returns the key actually found, which matters for next-key lookups. The
    // cursor keeps the found position for the update or remove below. Every failure path releases
    // it, because check() fails on blocks that are still held.
    int rc = xrbt_lookup(&h_.tree, h_.fh(), &key, nullptr, 0, r.data(),
                         next ? XRBT_LOOKUP_NEXT : 0, &cur, &err);
    // Expectation: an exact match, or the first key strictly greater than k.
    auto want = next ? pbm_.upper_bound(k) : pbm_.find(k);
    // A lookup may fail only when the model has no answer, and then only with error 2.
    if (rc != 0) {
      if (want != pbm_.end())
        fail("lookup failed, error " + std::to_string(err) + ", model has " + hex(want->first));
      else if (err != 2)
        fail("lookup error " + std::to_string(err));
      return;
    }
    if (want == pbm_.end()) {
      xrbtree_rele(&cur);
      fail("found " + hex(key) + " where the model has none");
      return;
    }
    if (key != want->first) {
      xrbtree_rele(&cur);
      fail("found " + hex(key) + ", want " + hex(want->first));
      return;
    }
    auto range = pbm_.equal_range(key);
    auto it = range.first;
    // The record's id picks which model entry of a duplicated key this is. Records shorter than 8
    // bytes carry no id and are interchangeable, so the first entry of the key is erased.
    if (s_.rs >= 8) {
      uint64_t id = id_of(r.data());
      while (it != range.second && it->second != id) ++it;
      if (it == range.second) {
        xrbtree_rele(&cur);
        fail("record of " + hex(key) + " is not one of the model's");
        return;
      }
    }
    // In 15% of cases the record is rewritten through the cursor with a fresh id instead of being
    // removed. Callers pass may_update false when the record must really go, as in run removal and
    // drain.
    if (may_update && rng_.chance(15)) {
      // Update instead.
      uint64_t id = next_id_++;
      std::vector<uint8_t> nr = rec(id);
      xrbtree_update(&cur, nr.data());
      it->second = id;
      return;
    }
    xrbtree_remove(&cur);
    pbm_.erase(it);
    ++removes;
  }

  // ----------------------------------------------------------- directories
  uint32_t hash_of(const std::string& n) const {
    // FNV-1a over the lowercased name, so all case variants share a hash. With keys > 0 the hash
    // is folded into multiples of 0x10. Example: keys 2 gives only 0x10 or 0x20, crowding many
    // names onto each hash.
    uint32_t h = 2166136261u;
    for (unsigned char ch : lower(n)) h = (h ^ ch) * 16777619u;
    if (s_.keys == 0) return h;
    return 0x10 + (h % s_.keys) * 0x10;
  }
  std::string new_name() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (;;) {
      // Half the names have the maximum length. The index range sizeof - 2 leaves out the
      // terminating NUL, giving 62 characters.
      int len = static_cast<int>(rng_.chance(50) ? maxname_ : rng_.in(1, maxname_));
      std::string n(static_cast<size_t>(len), 'x');
      for (char& ch : n) ch = kChars[rng_.in(0, sizeof kChars - 2)];
      // Retries until the name's lowercase form is new. This way no two model names differ only in
      // case, and a case-insensitive lookup has a single answer.
      if (!lowers_.count(lower(n))) return n;
    }
  }
  std::string some_name() {
    if (dirm_.empty()) return new_name();
    auto it = dirm_.begin();
    std::advance(it, static_cast<long>(rng_.in(0, dirm_.size() - 1)));
    return it->first;
  }
  // Swaps the case of ASCII letters. A name made only of digits flips to itself.
  static std::string flip(std::string n) {
    for (char& ch : n)
      if (ch >= 'a' && ch <= 'z')
        ch = static_cast<char>(ch - 'a' + 'A');
      else if (ch >= 'A' && ch <= 'Z')
        ch = static_cast<char>(ch - 'A' + 'a');
    return n;
  }

  void dir_insert(const std::string& n) {
    op_ = "create " + std::to_string(n.size()) + "-byte name";
    ++ops;
    uint64_t id = next_id_++;
    std::vector<uint8_t> r = rec(id);
    int err = 0;
    int rc = xrbtree_insert(&h_.tree, h_.fh(), hash_of(n), n.data(), static_cast<int>(n.size()),
                            r.data(), 0, &err);
    if (rc != 0) {
      if (err != 22 || depth() < XRBT_MAX_LEVELS) {
        fail("insert refused, error " + std::to_string(err) + " at depth " +
             std::to_string(depth()));
        return;
      }
      ++refused;
      return;
    }
    ++inserts;
    dirm_[n] = id;
    lowers_.insert(lower(n));
  }

  // Looks a name up (case-insensitively through a case variant with
  // nocase) and removes or updates it.
  void dir_remove(const std::string& n, bool nocase, bool may_update = true) {
    op_ = std::string(nocase ? "remove ignoring case " : "remove ") + std::to_string(n.size()) +
          "-byte name";
    ++ops;
    // The name is NUL-terminated in a writable buffer. With XRBT_LOOKUP_COPY, the check below
    // expects the stored spelling to be back in buf after the lookup. hash_of(n) also equals the
    // hash of the flipped form.
    std::string asked = nocase ? flip(n) : n;
    std::vector<char> buf(asked.begin(), asked.end());
    buf.push_back(0);
    uint64_t key = hash_of(n);
    uint8_t r[8] = {};
    xrbt_cursor_t* cur = nullptr;
    int err = 0;
    uint32_t flags = nocase ? (XRBT_LOOKUP_CASE | XRBT_LOOKUP_COPY) : 0;
    int rc = xrbt_lookup(&h_.tree, h_.fh(), &key, buf.data(), static_cast<int>(asked.size()), r,
                         flags, &cur, &err);
    auto it = dirm_.find(n);
    if (rc != 0) {
      if (it != dirm_.end()) fail("name not found, error " + std::to_string(err));
      return;
    }
    if (it == dirm_.end()) {
      xrbtree_rele(&cur);
      fail("found a name the model lacks");
      return;
    }
    // Besides the id, a case-insensitive lookup must have copied the original spelling over the
    // flipped one.
    if (id_of(r) != it->second || (nocase && std::string(buf.data(), n.size()) != n)) {
      xrbtree_rele(&cur);
      fail("found another entry");
      return;
    }
    if (may_update && rng_.chance(15)) {
      uint64_t id = next_id_++;
      std::vector<uint8_t> nr = rec(id);
      xrbtree_update(&cur, nr.data());
      it->second = id;
      return;
    }
    xrbtree_remove(&cur);
    lowers_.erase(lower(n));
    dirm_.erase(it);
    ++removes;
  }

  // ------------------------------------------------------------- steps
  // Records in model order: key (hash) then name or id.
  std::vector<std::pair<uint64_t, std::string>> order() const {
    std::vector<std::pair<uint64_t, std::string>> v;
    if (pb_) {
      for (auto& [k, id] : pbm_) v.emplace_back(k, std::to_string(id));
    } else {
      for (auto& [n, id] : dirm_) v.emplace_back(hash_of(n), n);
      std::sort(v.begin(), v.end());
    }
    return v;
  }

  // Removes one record without updating it, and 30% of directory removals go through a case
  // variant.
  void remove_one(const std::pair<uint64_t, std::string>& e) {
    if (pb_)
      pb_remove(e.first, false, false);
    else
      dir_remove(e.second, rng_.chance(30), false);
  }

  // A contiguous run of records in key order: a prefix, a suffix or a
  // middle part, up to most of the tree.
  void remove_run() {
    auto v = order();
    if (v.size() < 4) return;
    ++ranges;
    size_t n = v.size();
    // Example: n 16 gives len between 3 and 14. r then chooses a prefix, a suffix or a random
    // middle part.
    size_t len = rng_.in(n / 8 + 1, n * 7 / 8);
    size_t at;
    int r = static_cast<int>(rng_.in(0, 2));
    at = r == 0 ? 0 : r == 1 ? n - len : rng_.in(0, n - len);
    std::vector<std::pair<uint64_t, std::string>> run(v.begin() + static_cast<long>(at),
                                                      v.begin() + static_cast<long>(at + len));
    if (rng_.chance(50)) std::reverse(run.begin(), run.end());
    for (auto& e : run) {
      if (!err_.empty()) return;
      // Skips entries already gone. For pb trees each call removes one record of the key, so a key
      // listed three times in the run loses three records.
      if (pb_ && !pbm_.count(e.first)) continue;
      if (!pb_ && !dirm_.count(e.second)) continue;
      remove_one(e);
      if (every_ == 1 && rng_.chance(10)) check();
    }
  }

  // Records again: ascending or descending keys above, below or among the
  // ones left.
  void grow_run() {
    // Inserts 5 to 60 records walking up or down from the current smallest or largest key. For
    // directories it simply creates fresh names.
    int count = static_cast<int>(rng_.in(5, 60));
    bool down = rng_.chance(50);
    if (pb_) {
      uint64_t base = pbm_.empty() ? new_key() : (rng_.chance(50) ? pbm_.rbegin()->first
                                                                    : pbm_.begin()->first);
      // With keys > 0, the step is 0x100 or 0. A step of 0 puts every record on a single key and
      // builds long runs of duplicates.
      uint64_t step = s_.keys == 0 ? rng_.in(1, 1000) : 0x100 * rng_.in(0, 1);
      for (int i = 0; i < count && err_.empty(); ++i) {
        uint64_t k = down ? base - step * static_cast<uint64_t>(i) : base + step * static_cast<uint64_t>(i);
        // Going down can reach 0, which new_key never produces, so 0 is replaced by 1.
        if (k == 0) k = 1;
        pb_insert(k);
      }
    } else {
      for (int i = 0; i < count && err_.empty(); ++i) dir_insert(new_name());
    }
  }

  // Removes every record in key order or in reverse, then requires an empty model and a clean full
  // check.
  void drain() {
    op_ = "drain";
    ++drains;
    auto v = order();
    if (rng_.chance(50)) std::reverse(v.begin(), v.end());
    for (auto& e : v) {
      if (!err_.empty()) return;
      remove_one(e);
      if (every_ == 1 && rng_.chance(20)) check();
    }
    if (err_.empty() && size() != 0) fail(std::to_string(size()) + " records left after a drain");
    if (err_.empty()) check();
  }

  void one_step() {
    int r = static_cast<int>(rng_.in(0, 999));
    // Per 1000 draws: 4 drains, 26 run removals and 30 run growths; the rest are single
    // operations.
    if (r < 4) return drain();
    if (r < 30) return remove_run();
    if (r < 60) return grow_run();
    // Phases of 300 steps alternate between growing, where 70% of single operations insert, and
    // shrinking, where 35% insert. Example: step 450 gives (450/300) % 2 = 1, a shrinking phase.
    const bool growing = (step_ / 300) % 2 == 0;
    r = static_cast<int>(rng_.in(0, 99));
    if (r < (growing ? 70 : 35)) {
      // 30% of pb inserts reuse an existing key to build duplicates. 30% of removals go through a
      // next-key lookup.
      if (pb_) return pb_insert(rng_.chance(30) ? some_key() : new_key());
      return dir_insert(new_name());
    }
    if (pb_) return pb_remove(some_key(), rng_.chance(30));
    if (dirm_.empty()) return;
    return dir_remove(some_name(), rng_.chance(30));
  }

  // ---------------------------------------------------------- checking
  int depth() {
    int d = 0;
    uint8_t* b = h_.block(0);
    while (b != nullptr && md::get_be16(b, 2) == XRBT_TYPE_NODE && d <= XRBT_MAX_LEVELS) {
      ++d;
      if (md::get_be16(b, 4) == 0) return d;
      b = h_.block(xrbt_node_key_get(b, 0).blockno);
    }
    return d + 1;
  }

  // Checks run from the cheapest to the deepest: recorded assertions, held blocks, host
  // violations, then the data chain and lookups. op_ is restored afterwards so later failures name
  // the operation.
  void check() {
    const std::string was = op_;
    op_ = was + " / check";
    if (!g_asserts.empty()) {
      fail(g_asserts.front());
      return;
    }
    if (h_.live_holds() != 0) {
      fail("blocks still held");
      return;
    }
    if (!h_.violations.empty()) {
      fail("host: " + h_.violations.front());
      return;
    }
    max_depth = std::max(max_depth, depth());
    chain();
    if (pb_)
      pb_lookups();
    else
      dir_lookups();
    op_ = was;
  }

  // The data-block chain holds exactly the model's records.
  void chain() {
    std::multiset<std::pair<uint64_t, std::string>> got;
    uint64_t blk = 0;
    for (size_t n = 0;; ++n) {
      if (n > h_.blocks.size()) {
        fail("data chain does not end");
        return;
      }
      uint64_t next = 0;
      uint8_t* bytes = nullptr;
      int err = 0;
      void* bp = xrbtree_get_data_block(&h_.tree, h_.fh(), &blk, &next, &bytes, &err);
      if (bp == nullptr) {
        if (h_.root_addr != 0 && !(err == 2 && size() == 0)) {
          fail("data block 0x" + hex(blk) + " not had, error " + std::to_string(err));
          return;
        }
        break;
      }
      int pos = 0;
      alignas(8) char name[XRBT_DIR_NAME_MAX + 8];
      std::vector<uint8_t> r(s_.rs + 1);
      int got_n;
      while ((got_n = xrbtree_data_scan(&h_.tree, bytes, &pos, name, r.data())) > 0) {
        if (pb_) {
          uint64_t k;
          // For pb trees the scan leaves the 8-byte key at the start of the name buffer.
          std::memcpy(&k, name, 8);
          got.emplace(k, s_.rs >= 8 ? std::to_string(id_of(r.data())) : "");
        } else {
          got.emplace(id_of(r.data()), name);
        }
      }
      xrbtree_rele_data_block(&h_.tree, h_.fh(), bp);
      if (next == 0) break;
      blk = next;
    }
    // Both sides are multisets, so duplicate keys count. Records shorter than 8 bytes are compared
    // by key alone.
    std::multiset<std::pair<uint64_t, std::string>> want;
    if (pb_)
      for (auto& [k, id] : pbm_) want.emplace(k, s_.rs >= 8 ? std::to_string(id) : "");
    else
      for (auto& [n, id] : dirm_) want.emplace(id, n);
    if (got != want)
      fail("data chain holds " + std::to_string(got.size()) + " records, model " +
           std::to_string(want.size()));
  }

  void pb_lookups() {
    std::vector<uint8_t> r(s_.rs + 1);
    // Exact lookups of every key, and of neighbours absent from the model.
    for (auto it = pbm_.begin(); it != pbm_.end() && err_.empty();
         it = pbm_.upper_bound(it->first)) {
      uint64_t key = it->first;
      int err = 0;
      if (xrbt_lookup(&h_.tree, h_.fh(), &key, nullptr, 0, r.data(), 0, nullptr, &err) != 0) {
        fail("key " + hex(it->first) + " of " + std::to_string(pbm_.count(it->first)) +
             " records not found, error " + std::to_string(err));
        return;
      }
      if (s_.rs >= 8) {
        uint64_t id = id_of(r.data());
        bool ok = false;
        for (auto [a, b] = pbm_.equal_range(it->first); a != b; ++a) ok |= a->second == id;
        if (!ok) {
          fail("key " + hex(it->first) + " gives a record of another key");
          return;
        }
      }
      // Absent neighbours must give a return value of -2. Keys are never 0, so it->first - 1 does
      // not wrap.
      for (uint64_t probe : {it->first - 1, it->first + 1}) {
        if (pbm_.count(probe)) continue;
        uint64_t k = probe;
        if (xrbt_lookup(&h_.tree, h_.fh(), &k, nullptr, 0, r.data(), 0, nullptr, &err) != -2) {
          fail("absent key " + hex(probe) + " found or error " + std::to_string(err));
          return;
        }
      }
    }
    // Next-key walk from 0 goes through every key above 0 once, in order.
    uint64_t at = 0;
    auto want = pbm_.upper_bound(0);
    for (size_t n = 0; err_.empty(); ++n) {
      uint64_t key = at;
      int err = 0;
      int rc = xrbt_lookup(&h_.tree, h_.fh(), &key, nullptr, 0, r.data(), XRBT_LOOKUP_NEXT,
                           nullptr, &err);
      if (rc != 0) {
        if (want != pbm_.end())
          fail("next-key walk ends at " + hex(at) + " (error " + std::to_string(err) +
               "), model has " + hex(want->first));
        else if (err != 2)
          fail("next-key walk ends with error " + std::to_string(err));
        return;
      }
      if (want == pbm_.end() || key != want->first) {
        fail("next key after " + hex(at) + " is " + hex(key) + ", want " +
             (want == pbm_.end() ? std::string("none") : hex(want->first)));
        return;
      }
      at = key;
      want = pbm_.upper_bound(at);
      if (at == XRBT_MAX_KEY) {
        if (want != pbm_.end()) fail("keys above MAX");
        return;
      }
      // Also from one below the next key, which must give that key.
      if (want != pbm_.end() && want->first - 1 != at && rng_.chance(30)) {
        uint64_t k = want->first - 1;
        if (xrbt_lookup(&h_.tree, h_.fh(), &k, nullptr, 0, r.data(), XRBT_LOOKUP_NEXT, nullptr,
                        &err) != 0 ||
            k != want->first) {
          fail("next key after " + hex(want->first - 1) + " is " + hex(k) + ", want " +
               hex(want->first));
          return;
        }
      }
    }
  }

  void dir_lookups() {
    uint8_t r[8];
    // Each name is looked up exactly and through its flipped case with CASE|COPY, and both must
    // give the model's id.
    for (auto& [n, id] : dirm_) {
      for (int nocase = 0; nocase < 2; ++nocase) {
        std::string asked = nocase ? flip(n) : n;
        std::vector<char> buf(asked.begin(), asked.end());
        buf.push_back(0);
        uint64_t key = hash_of(n);
        int err = 0;
        uint32_t flags = nocase ? (XRBT_LOOKUP_CASE | XRBT_LOOKUP_COPY) : 0;
        if (xrbt_lookup(&h_.tree, h_.fh(), &key, buf.data(), static_cast<int>(asked.size()), r,
                        flags, nullptr, &err) != 0) {
          fail(std::to_string(n.size()) + "-byte name not found" +
               (nocase ? " ignoring case" : "") + ", error " + std::to_string(err));
          return;
        }
        if (id_of(r) != id || (nocase && std::string(buf.data(), n.size()) != n)) {
          fail("name gives another entry");
          return;
        }
        // Without the flag, a case variant must not match; the lookup must return -2. Names
        // without letters flip to themselves and are skipped.
        if (!nocase && asked != flip(n) && !dirm_.count(flip(n))) {
          std::string f = flip(n);
          std::vector<char> fb(f.begin(), f.end());
          fb.push_back(0);
          key = hash_of(n);
          if (xrbt_lookup(&h_.tree, h_.fh(), &key, fb.data(), static_cast<int>(f.size()), r, 0,
                          nullptr, &err) != -2) {
            fail("a case variant found without the flag");
            return;
          }
        }
      }
    }
    listing();
  }

  // A whole listing, call by call as a caller makes it: each call returns a
  // block image; the caller takes its entries from the resume point on.
  void listing() {
    auto want = order();
    std::vector<std::pair<uint64_t, std::string>> got;
    uint32_t key = 0;
    std::string name;
    bool named = false;
    for (size_t calls = 0;; ++calls) {
      if (calls > h_.blocks.size() + 2) {
        fail("listing does not end");
        return;
      }
      uint32_t next_key = 0, blockno = 0, flags = 0;
      int next_len = 0, copied = 0;
      char next_name[XRBT_DIR_NAME_MAX + 1];
      std::vector<uint8_t> buf(XRBT_READDIR_COPY, 0);
      int n = xrbtree_readdir(&h_.tree, h_.fh(), key, named ? name.c_str() : nullptr, &next_key,
                              &next_len, next_name, &blockno, &flags, buf.data(), &copied);
      if (h_.live_holds() != 0) {
        fail("listing left blocks held");
        return;
      }
      // Nothing changes during a check, so the library must never report that it had to restart
      // the listing.
      if (flags & XRBT_RD_RESTARTED) {
        fail("a listing without changes started over");
        return;
      }
      bool from = false;
      const uint8_t* b = buf.data();
      // The entry count is the 16-bit field at offset 4 of the returned image.
      int ents = n > 0 ? md::get_be16(b, 4) : 0;
      for (int i = 0; i < ents; ++i) {
        xrbt_dir_key_t k = xrbt_dir_key_get(b, i);
        // Each entry's name follows an 8-byte prefix, and the whole entry must lie inside the
        // block.
        if (k.base + k.len > s_.bsize || k.len < 8) {
          fail("image entry outside the block");
          return;
        }
        std::string nm(reinterpret_cast<const char*>(b) + k.base + 8, k.len - 8u);
        if (!from) from = named ? (k.hash == key && nm == name) : k.hash >= key;
        if (from) got.emplace_back(k.hash, nm);
      }
      if (n > 0 && !from) {
        fail("image without the resume point");
        return;
      }
      if (flags & XRBT_RD_END) break;
      key = next_key;
      name.assign(next_name, static_cast<size_t>(next_len));
      named = true;
    }
    // Same entries; names of one hash in any order.
    auto sorted = got;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != want) {
      fail("listing gave " + std::to_string(got.size()) + " entries, model " +
           std::to_string(want.size()));
      return;
    }
    for (size_t i = 1; i < got.size(); ++i)
      if (got[i].first < got[i - 1].first) {
        fail("listing out of hash order");
        return;
      }
  }

  // A reference into kShapes, which lives for the whole program.
  const Shape& s_;
  Rng rng_;
  MemHost h_;
  const bool pb_;
  int longest_ = 0, maxname_ = 0;
  int step_ = 0;
  std::string op_, err_;
  // Sanitizer builds, there for reads outside a block, compare with the
  // model after every eighth step only.
  const int every_ = model_run::sanitized() ? 8 : 1;
  // Each insert and each update takes a fresh id, so every live record is distinguishable from the
  // others and from stale copies.
  uint64_t next_id_ = 1;
  std::multimap<uint64_t, uint64_t> pbm_;
  std::map<std::string, uint64_t> dirm_;
  // Lowercase forms of the model's names. new_name uses them to refuse case collisions.
  std::set<std::string> lowers_;
};

// Installs note_assert for each test and removes it afterwards.
class XrbtMultimap : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    g_asserts.clear();
    xrbt_assert_hook = note_assert;
  }
  void TearDown() override { xrbt_assert_hook = nullptr; }
};

TEST_P(XrbtMultimap, EveryRecordFoundAfterEveryStep) {
  const Shape& s = kShapes[GetParam()];
  uint64_t ops = 0, ranges = 0, drains = 0, refused = 0;
  int depth = 0;
  for (int seed = 1; seed <= model_run::seeds(); ++seed) {
    g_asserts.clear();
    // Each seed gets a fresh Probe and host. ASSERT_EQ stops the test at the first failing seed
    // and reports the shape and seed. model_run decides how many seeds and steps to use.
    Probe p(s, static_cast<uint64_t>(seed) * 7919 + GetParam());
    std::string e = p.run(model_run::steps(s.steps));
    ASSERT_EQ(e, "") << s.name << ", seed " << seed;
    ops += p.ops, ranges += p.ranges, drains += p.drains, refused += p.refused;
    depth = std::max(depth, p.max_depth);
  }
  // Totals over all seeds, including the deepest tree reached, so the report shows whether the
  // depth limit was actually exercised.
  model_run::report(std::string("B-tree multimap, ") + s.name + ": " + std::to_string(ops) +
                    " operations, " + std::to_string(ranges) + " runs removed, " +
                    std::to_string(drains) + " drains, " + std::to_string(refused) +
                    " refused at the depth limit, " + std::to_string(depth) + " levels");
}

INSTANTIATE_TEST_SUITE_P(Shapes, XrbtMultimap,
                         ::testing::Range(0, static_cast<int>(std::size(kShapes))),
                         [](const ::testing::TestParamInfo<int>& i) {
                           // Keeps only the alphanumeric characters of the shape name for the test
                           // name, so "pb 128, 24-byte records, 3 keys" becomes
                           // "pb12824byterecords3keys".
                           std::string out;
                           for (const char* p = kShapes[i.param].name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
                           return out;
                         });

}  // namespace
