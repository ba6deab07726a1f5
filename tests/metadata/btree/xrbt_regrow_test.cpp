// Model check of the B-tree through its public entries, built on its own:
// pb trees against an ordered multimap of (key, record id), directories
// against a map of names with their hashes and inode numbers. Operation
// sequences are random and adversarial (ascending and descending runs of
// one key, runs of records removed in key order through next-key cursors,
// whole trees drained and regrown), from the smallest block size accepted.
// After every step: every record is found by exact lookup, next-key lookups
// step through the keys, the data-block chain holds exactly the model, and
// directories list every name once in hash order, whole and call by call,
// also with names added and removed between the calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "tests/metadata/btree/model_run.h"
#include "tests/metadata/btree/xrbt_test_host.h"
#include "winsim/status.h"

using model_run::Rng;
using xrbt_test::MemHost;

namespace {

// Formats a value as lowercase hexadecimal with a 0x prefix, so keys, hashes and block numbers in
// failure messages read the same way throughout.
std::string hx(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%" PRIx64, v);
  return t;
}

// Failed B-tree assertions reported through the hook installed in SetUp. The list is cleared
// before each seed, and host_ok turns its first entry into the run's failure.
std::vector<std::string> g_asserts;
// Records one assertion as prefix, expression, source file and line, then returns 0 to whoever
// called the hook.
int note_assert(const char* prefix, const char* expr, int, const char* source, int line) {
  g_asserts.push_back(std::string(prefix) + expr + " (" + source + ":" + std::to_string(line) +
                      ")");
  return 0;
}

// Checks shared by both kinds: the host's view after a call.
struct Base {
  // Seeds the random source and builds an in-memory host for the given tree kind, block size and
  // record size, so each seed starts from an empty tree.
  Base(uint32_t kind, uint32_t bsize, uint32_t rs, uint64_t seed)
      : rng(seed), h(kind, bsize, rs) {}
  Rng rng;
  MemHost h;
  // err keeps only the first failure of a run; op names the operation under way so that failure
  // can say what was being done.
  std::string err, op;
  int step = 0;
  // Sanitizer builds, there for reads outside a block, compare with the
  // model after every fourth step only.
  bool due() { return !model_run::sanitized() || ++due_ % 4 == 0; }
  // Advanced only in sanitizer builds, because the short-circuit in due skips the increment
  // otherwise.
  uint64_t due_ = 0;
  // Only the first failure is kept, prefixed with the step and operation. Returning false lets
  // callers write return fail(...).
  bool fail(const std::string& what) {
    if (err.empty()) err = "step " + std::to_string(step) + " (" + op + "): " + what;
    return false;
  }
  // The host is checked in a fixed order: held blocks, host violations, assertions, then memory
  // left allocated. The first problem found is reported.
  bool host_ok() {
    if (h.live_holds() != 0) return fail("blocks left held");
    if (!h.violations.empty()) return fail("host: " + h.violations.front());
    if (!g_asserts.empty()) return fail("assertion: " + g_asserts.front());
    if (h.live_allocs() != 0) return fail("memory left allocated");
    return true;
  }
  // Every data block by the chain from the root's head, each once.
  bool chain(std::vector<std::vector<uint8_t>>* out, std::vector<uint64_t>* numbers = nullptr) {
    // Block 0 asks for the first data block at the head of the root. The call rewrites nb with the
    // number of the block it actually fetched.
    uint64_t b = 0;
    std::set<uint64_t> seen;
    for (;;) {
      uint64_t nb = b, next = 0;
      uint8_t* bytes = nullptr;
      int e = 0;
      void* bp = xrbtree_get_data_block(&h.tree, h.fh(), &nb, &next, &bytes, &e);
      if (bp == nullptr) {
        // ENOENT is accepted only on the very first fetch, meaning an empty tree; a fetch that
        // fails partway along the chain is a failure.
        if (b == 0 && (e == W_ENOENT)) return true;  // no root, or no data block
        return fail("data block " + hx(b) + " not fetched, error " + std::to_string(e));
      }
      // The whole block is copied before it is released, so later scans work on the copy and hold
      // no block.
      out->emplace_back(bytes, bytes + h.tree.bsize);
      if (numbers) numbers->push_back(nb);
      xrbtree_rele_data_block(&h.tree, h.fh(), bp);
      // A block number seen twice means the chain loops. The block has already been appended, but
      // the run stops with a failure.
      if (!seen.insert(nb).second) return fail("data chain comes back to " + hx(nb));
      // A next pointer of 0 ends the chain.
      if (next == 0) return true;
      b = next;
    }
  }
};

// ---------------------------------------------------------------------------
// pb trees.

struct PbShape {
  const char* name;
  uint32_t bsize, rs;
  uint64_t keys;  // distinct keys (0: spread over 64 bits)
  int steps;
  bool top = false;  // the keys are the largest ones, MAX downward
};

// Each row gives name, block size, record size, distinct key count, step count and, optionally,
// top. The step count passes through model_run::steps before use.
const PbShape kPb[] = {
    {"pb 128, 8-byte records, 2 keys", 128, 8, 2, 700},
    {"pb 128, 8-byte records, 9 keys", 128, 8, 9, 900},
    {"pb 128, 16-byte records, 60 keys", 128, 16, 60, 900},
    {"pb 128, 8-byte records, spread", 128, 8, 0, 900},
    {"pb 144, 24-byte records, 5 keys", 144, 24, 5, 700},
    {"pb 512, 8-byte records, 300 keys", 512, 8, 300, 600},
    {"pb 128, 8-byte records, 3 largest keys", 128, 8, 3, 800, true},
    {"pb 160, 32-byte records, 12 largest keys", 160, 32, 12, 800, true},
};

class PbDriver : public Base {
 public:
  // Keeps a reference to the shape, so the shape must outlive the driver; the table rows are
  // static.
  PbDriver(const PbShape& s, uint64_t seed) : Base(XRBT_KIND_PB, s.bsize, s.rs, seed), s_(s) {}

  // Each step performs one operation and then compares with the model when due. Once the steps end
  // without failure, the tree is drained with checks, so every run also ends on an empty tree.
  std::string run(int steps) {
    for (step = 0; step < steps && err.empty(); ++step) {
      one();
      if (err.empty() && due()) check();
    }
    if (err.empty()) drain(true);
    return err;
  }
  // Totals summed over seeds and reported by the test; refused counts inserts turned down at the
  // depth limit.
  uint64_t ops = 0, removed_runs = 0, drains = 0, refused = 0;
  // The largest model size seen at any check.
  size_t most = 0;
  // Deepest level count seen by check_tree across checks.
  int depth = 0;

 private:
  // In spread mode the keys are random 64-bit values. Now and then a draw is replaced by an edge
  // key: half the time 0, otherwise XRBT_MAX_KEY or XRBT_MAX_KEY - 1.
  uint64_t key() {
    if (s_.keys == 0) {
      uint64_t k = rng.next();
      if (rng.chance(5)) k = rng.chance(50) ? 0 : XRBT_MAX_KEY - rng.in(0, 1);
      return k;
    }
    // Keys 0, MAX and a few in between, spaced so next-key probes fall
    // between them.
    uint64_t i = rng.in(0, s_.keys - 1);
    // With top set, the keys run down from the largest. For 3 keys they are MAX, MAX-1 and MAX-2.
    if (s_.top) return XRBT_MAX_KEY - i;
    // With more than 3 keys, the last index stands for MAX-1. For 9 keys this gives 0, 1000, ...,
    // 7000 and MAX-1; for 2 keys, just 0 and 1000.
    if (i == s_.keys - 1 && s_.keys > 3) return XRBT_MAX_KEY - 1;
    return i * 1000;
  }
  // The first 8 bytes hold the id in host order, and the remaining bytes are derived from the id.
  // Every shape's record size is at least 8.
  void rec(uint64_t id, uint8_t* r) {
    std::memset(r, 0, s_.rs);
    std::memcpy(r, &id, 8);
    for (uint32_t i = 8; i < s_.rs; ++i) r[i] = static_cast<uint8_t>(id * 31 + i);
  }
  uint64_t id_of(const uint8_t* r) {
    uint64_t id;
    std::memcpy(&id, r, 8);
    return id;
  }

  // Every insert takes a fresh id, so records sharing a key can still be told apart in the
  // multimap.
  void insert(uint64_t k) {
    op = "insert " + hx(k);
    ++ops;
    uint64_t id = next_id_++;
    std::vector<uint8_t> r(s_.rs);
    rec(id, r.data());
    int e = 0;
    if (xrbtree_insert(&h.tree, h.fh(), k, nullptr, 0, r.data(), 0, &e) != 0) {
      // An EINVAL refusal that came with a host print is taken as the depth limit. The model stays
      // unchanged, and the prints are cleared so the next refusal is judged afresh.
      if (e == W_EINVAL && !h.prints.empty()) {  // depth limit
        ++refused;
        h.prints.clear();
        return;
      }
      fail("insert refused, error " + std::to_string(e));
      return;
    }
    m_.emplace(k, id);
  }

  // Removes one record of key k through an exact-lookup cursor (or the
  // next-key cursor from k - 1).
  bool remove_one(uint64_t k, bool by_next) {
    op = std::string(by_next ? "remove next above " : "remove ") + hx(k);
    ++ops;
    std::vector<uint8_t> r(s_.rs);
    uint64_t kk = k;
    xrbt_cursor_t* c = nullptr;
    int e = 0;
    // With XRBT_LOOKUP_NEXT the cursor lands on the first key strictly above kk. In both modes, kk
    // is rewritten with the key found.
    int rc = xrbt_lookup(&h.tree, h.fh(), &kk, nullptr, 0, r.data(),
                         by_next ? XRBT_LOOKUP_NEXT : 0, &c, &e);
    uint64_t want = k;
    if (by_next) {
      // upper_bound gives the smallest model key strictly above k, which is what a next-key lookup
      // must return.
      auto it = m_.upper_bound(k);
      if (it == m_.end()) {
        // With nothing above k, the lookup must fail with ENOENT. A cursor it wrongly returned is
        // released before failing, and a correct refusal returns false without a failure.
        if (rc == 0) xrbtree_rele(&c);
        if (rc == 0 || e != W_ENOENT) return fail("next above gave " + hx(kk));
        return false;
      }
      want = it->first;
    }
    if (rc != 0) return fail("not found, error " + std::to_string(e));
    if (kk != want) {
      xrbtree_rele(&c);
      return fail("cursor on key " + hx(kk) + ", want " + hx(want));
    }
    uint64_t id = id_of(r.data());
    auto range = m_.equal_range(want);
    // Any record of the key may come first, so the id read must match just one of the model's
    // records under that key.
    auto it = range.first;
    while (it != range.second && it->second != id) ++it;
    if (it == range.second) {
      xrbtree_rele(&c);
      return fail("record id " + std::to_string(id) + " not of key " + hx(want));
    }
    // The record is removed through the cursor, then exactly that (key, id) pair is erased from
    // the model.
    xrbtree_remove(&c);
    m_.erase(it);
    return true;
  }

  // Removes the record at an index of a data block found on the chain,
  // through a cursor of xrbt_lookup_block.
  void remove_by_block() {
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint64_t> numbers;
    // Nothing is removed when the chain cannot be read, or when there is no data block yet.
    if (!chain(&blocks, &numbers) || blocks.empty()) return;
    size_t b = rng.in(0, blocks.size() - 1);
    // Entry count from the block header, stored big-endian.
    const int ents = md::get_be16(blocks[b].data(), XRBTPB_ENTS);
    if (ents == 0) return;
    const int i = static_cast<int>(rng.in(0, static_cast<uint64_t>(ents) - 1));
    xrbt_pb_key_t pk = xrbt_pb_key_get(blocks[b].data(), i);
    // The record's first 8 bytes are its id, found through the key entry's offset in the block.
    uint64_t id = id_of(blocks[b].data() + pk.offs);
    op = "remove by block " + hx(numbers[b]) + " index " + std::to_string(i) + " key " + hx(pk.key);
    ++ops;
    uint64_t k = pk.key;
    xrbt_cursor_t* c = nullptr;
    int e = 0;
    // Positions a cursor on index i of the chosen block number. Failure means the tree could not
    // reach a block the chain just showed.
    if (xrbt_lookup_block(&h.tree, h.fh(), &k, numbers[b], i, 0, &c, &e) != 0) {
      fail("block not reached, error " + std::to_string(e));
      return;
    }
    // The pair read straight from the block must exist in the model, or the chain holds a stray
    // record.
    auto range = m_.equal_range(pk.key);
    auto it = range.first;
    while (it != range.second && it->second != id) ++it;
    if (it == range.second) {
      xrbtree_rele(&c);
      fail("chain holds a record the model lacks");
      return;
    }
    xrbtree_remove(&c);
    m_.erase(it);
  }

  // Picks a random model record and looks its key up. The lookup may land on any record of that
  // key; the matching model entry then has its id replaced by a fresh one, both in the tree and in
  // place in the multimap.
  void update_one() {
    if (m_.empty()) return;
    auto it = m_.begin();
    std::advance(it, rng.in(0, m_.size() - 1));
    op = "update " + hx(it->first);
    ++ops;
    std::vector<uint8_t> r(s_.rs);
    uint64_t kk = it->first;
    xrbt_cursor_t* c = nullptr;
    int e = 0;
    if (xrbt_lookup(&h.tree, h.fh(), &kk, nullptr, 0, r.data(), 0, &c, &e) != 0) {
      fail("not found, error " + std::to_string(e));
      return;
    }
    uint64_t id = id_of(r.data());
    auto range = m_.equal_range(kk);
    auto f = range.first;
    while (f != range.second && f->second != id) ++f;
    if (f == range.second) {
      xrbtree_rele(&c);
      fail("found a record of another key");
      return;
    }
    uint64_t nid = next_id_++;
    rec(nid, r.data());
    xrbtree_update(&c, r.data());
    f->second = nid;
  }

  // Every record from lo up to hi in key order, each through a next-key
  // cursor from just below it: empties neighbouring blocks and subtrees.
  void remove_run() {
    if (m_.empty()) return;
    ++removed_runs;
    auto it = m_.begin();
    std::advance(it, rng.in(0, m_.size() - 1));
    uint64_t lo = it->first;
    size_t n = rng.in(1, std::max<size_t>(1, m_.size() / 2));
    for (size_t i = 0; i < n && err.empty() && !m_.empty(); ++i) {
      auto f = m_.lower_bound(lo);
      if (f == m_.end()) break;
      // Key 0 has no key below it to search from, so it is removed by exact lookup.
      if (f->first == 0) {
        remove_one(0, false);
      } else {
        remove_one(f->first - 1, true);
      }
      if (err.empty() && due()) check();
    }
  }

  // Inserts 1 to 40 records. After each one, the key moves up or down by one with chance 30, in a
  // direction fixed for the run, which builds runs of equal keys climbing or falling.
  void grow_run() {
    uint64_t k = key();
    int n = static_cast<int>(rng.in(1, 40));
    bool up = rng.chance(50);
    for (int i = 0; i < n && err.empty(); ++i) {
      insert(k);
      if (rng.chance(30)) k = up ? k + 1 : k - 1;
      if (err.empty() && due()) check();
    }
  }

  // Records in key order until the tree refuses one at its depth limit:
  // the refusal must leave every record in place and the tree sound.
  void grow_to_limit() {
    // Inserting stops at the first refusal, after 4000 inserts, or on failure. In spread mode the
    // key always advances by 1 to 3; otherwise only now and then, so many records share a key.
    const uint64_t before = refused;
    uint64_t k = key();
    for (int i = 0; i < 4000 && err.empty() && refused == before; ++i) {
      insert(k);
      if (s_.keys == 0 || rng.chance(40)) k += rng.in(1, 3);
    }
    if (err.empty()) check();
    // Drained again from the deepest shape, checked now and then.
    while (!m_.empty() && err.empty()) {
      auto it = m_.begin();
      // Picks among the 65 smallest records at most, so the deep shape is taken down from its low
      // end.
      std::advance(it, rng.in(0, std::min<size_t>(m_.size() - 1, 64)));
      remove_one(it->first, false);
      if (err.empty() && (m_.size() < 16 || rng.chance(1))) check();
    }
  }

  // Half the time the largest record is removed, a quarter of the time a random one, and otherwise
  // the smallest. The final drain checks after each removal when due; otherwise only with chance
  // 20.
  void drain(bool final) {
    ++drains;
    while (!m_.empty() && err.empty()) {
      auto it = m_.begin();
      if (rng.chance(50)) it = std::prev(m_.end());
      else if (rng.chance(50)) std::advance(it, rng.in(0, m_.size() - 1));
      remove_one(it->first, false);
      if (err.empty() && (final || rng.chance(20)) && due()) check();
    }
  }

  // Picks from 0..999. For blocks of 144 bytes or less, 0-1 grows to the limit; otherwise 0-1 join
  // 2-3 in draining. 4-29 removes a run and 30-59 grows a run.
  void one() {
    int r = static_cast<int>(rng.in(0, 999));
    if (r < 2 && s_.bsize <= 144) return grow_to_limit();
    if (r < 4) return drain(false);
    if (r < 30) return remove_run();
    if (r < 60) return grow_run();
    // Phases of 200 steps alternate. Growing phases insert with chance 65, shrinking phases with
    // chance 30.
    const bool growing = (step / 200) % 2 == 0;
    r = static_cast<int>(rng.in(0, 99));
    if (r < (growing ? 65 : 30)) return insert(key());
    // On an empty model this falls through to removal by block, which then finds no block.
    if (r < 75 && !m_.empty()) {
      auto it = m_.begin();
      std::advance(it, rng.in(0, m_.size() - 1));
      remove_one(it->first, false);
      return;
    }
    if (r < 80) return remove_by_block();
    if (r < 85) {
      uint64_t k = key();
      // The k == 0 guard keeps the subtraction from wrapping. Otherwise this probes next above k
      // or k-1.
      remove_one(k == 0 ? 0 : k - rng.in(0, 1), true);
      return;
    }
    update_one();
  }

  void check() {
    const std::string was = op;
    // The op is suffixed so failures inside the check say so. It is restored only when the check
    // passes.
    op = was + " / check";
    most = std::max(most, m_.size());
    if (!host_ok()) return;
    // Exact lookups of every key and of keys not there.
    std::set<uint64_t> keys;
    for (auto& kv : m_) keys.insert(kv.first);
    std::vector<uint8_t> r(s_.rs + 8);
    for (uint64_t k : keys) {
      uint64_t kk = k;
      int e = 0;
      if (xrbt_lookup(&h.tree, h.fh(), &kk, nullptr, 0, r.data(), 0, nullptr, &e) != 0) {
        fail("key " + hx(k) + " not found, error " + std::to_string(e));
        return;
      }
      uint64_t id = id_of(r.data());
      bool ok = false;
      for (auto rg = m_.equal_range(k); rg.first != rg.second; ++rg.first)
        ok |= rg.first->second == id;
      if (!ok) {
        fail("key " + hx(k) + " gives record " + std::to_string(id));
        return;
      }
    }
    // Six probes of keys absent from the model; each exact lookup must return -W_ENOENT.
    for (int i = 0; i < 6; ++i) {
      uint64_t k = key() + (rng.chance(50) ? 1 : 0);
      if (keys.count(k)) continue;
      uint64_t kk = k;
      int e = 0;
      if (xrbt_lookup(&h.tree, h.fh(), &kk, nullptr, 0, r.data(), 0, nullptr, &e) != -W_ENOENT) {
        fail("absent key " + hx(k) + " found, error " + std::to_string(e));
        return;
      }
    }
    // Next-key lookups from every key and from just below each.
    std::vector<uint64_t> probes(keys.begin(), keys.end());
    for (uint64_t k : keys)
      if (k > 0) probes.push_back(k - 1);
    probes.push_back(0);
    for (uint64_t p : probes) {
      uint64_t kk = p;
      int e = 0;
      int rc = xrbt_lookup(&h.tree, h.fh(), &kk, nullptr, 0, r.data(), XRBT_LOOKUP_NEXT, nullptr,
                           &e);
      auto it = m_.upper_bound(p);
      if (it == m_.end()) {
        if (rc != -W_ENOENT) {
          fail("next above " + hx(p) + " gave " + hx(kk) + " rc " + std::to_string(rc));
          return;
        }
        continue;
      }
      if (rc != 0 || kk != it->first) {
        fail("next above " + hx(p) + " gave " + hx(kk) + " error " + std::to_string(e) +
             ", want " + hx(it->first));
        return;
      }
      uint64_t id = id_of(r.data());
      bool ok = false;
      for (auto rg = m_.equal_range(kk); rg.first != rg.second; ++rg.first)
        ok |= rg.first->second == id;
      if (!ok) {
        fail("next above " + hx(p) + " gives a record not of " + hx(kk));
        return;
      }
    }
    // The data-block chain holds exactly the model.
    std::vector<std::vector<uint8_t>> blocks;
    if (!chain(&blocks)) return;
    std::multiset<std::pair<uint64_t, uint64_t>> got, want;
    for (auto& kv : m_) want.emplace(kv.first, kv.second);
    for (auto& b : blocks) {
      int pos = 0;
      uint64_t k = 0;
      for (;;) {
        // data_scan advances pos through one block, returning 0 at its end and a negative value
        // for a block it cannot parse.
        int n = xrbt_pb_dataops.data_scan(&h.tree, b.data(), &pos, &k, r.data());
        if (n == 0) break;
        if (n < 0) {
          fail("chain block does not scan");
          return;
        }
        got.emplace(k, id_of(r.data()));
      }
    }
    // Comparing multisets of (key, id) pairs catches missing, extra and duplicated records alike.
    if (got != want) {
      fail("data chain holds " + std::to_string(got.size()) + " records, model " +
           std::to_string(want.size()));
      return;
    }
    std::vector<xrbt_test::Entry> recs;
    xrbt_test::TreeMap map;
    // Structural check of the whole tree. The returned map gives a depth per node, and the level
    // count is the largest depth plus one.
    std::string t = xrbt_test::check_tree(h, &recs, true, &map);
    if (!t.empty()) {
      fail("tree: " + t);
      return;
    }
    for (auto& p : map) depth = std::max(depth, p.second.depth + 1);
    op = was;
  }

  const PbShape& s_;
  std::multimap<uint64_t, uint64_t> m_;
  uint64_t next_id_ = 1;
};

// Routes B-tree assertions into g_asserts for each test. TearDown removes the hook so later tests
// do not record into this list.
class XrbtRegrowPb : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    g_asserts.clear();
    xrbt_assert_hook = note_assert;
  }
  void TearDown() override { xrbt_assert_hook = nullptr; }
};

// Runs twice model_run::seeds() seeds per shape, each seed derived from the seed number and the
// shape index. The totals and deepest level are reported only when every seed passes.
TEST_P(XrbtRegrowPb, AgreesWithMultimapAfterEveryStep) {
  const PbShape& s = kPb[GetParam()];
  uint64_t ops = 0, runs = 0, drains = 0, refused = 0;
  int depth = 0;
  for (int seed = 1; seed <= model_run::seeds() * 2; ++seed) {
    g_asserts.clear();
    PbDriver d(s, static_cast<uint64_t>(seed) * 65537 + GetParam() * 31);
    std::string e = d.run(model_run::steps(s.steps));
    ASSERT_EQ(e, "") << s.name << ", seed " << seed;
    ops += d.ops, runs += d.removed_runs, drains += d.drains, refused += d.refused;
    depth = std::max(depth, d.depth);
  }
  model_run::report(std::string("pb regrow, ") + s.name + ": " + std::to_string(ops) +
                    " operations, " + std::to_string(runs) + " runs removed, " +
                    std::to_string(drains) + " drains, " + std::to_string(refused) +
                    " refused at the depth limit, " + std::to_string(depth) + " levels");
}

// Test names are the shape names with everything but letters and digits dropped.
INSTANTIATE_TEST_SUITE_P(Shapes, XrbtRegrowPb, ::testing::Range(0, static_cast<int>(std::size(kPb))),
                         [](const ::testing::TestParamInfo<int>& i) {
                           std::string out;
                           for (const char* p = kPb[i.param].name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
                           return out;
                         });


// ---------------------------------------------------------------------------
// Directories.

struct DirShape {
  const char* name;
  uint32_t bsize;
  uint32_t hashes;  // distinct hashes (0: spread over 32 bits)
  int maxname;      // 0: the longest accepted
  int steps;
};

// Each row gives name, block size, distinct hash count, longest name length and step count.
const DirShape kDir[] = {
    {"dir 128, longest names, 1 hash", 128, 1, 0, 300},
    {"dir 128, longest names, 3 hashes", 128, 3, 0, 400},
    {"dir 128, names 1-12, 4 hashes", 128, 4, 12, 700},
    {"dir 128, names 1-6, spread", 128, 0, 6, 700},
    {"dir 176, names 1-40, 7 hashes", 176, 7, 40, 600},
    {"dir 2048, longest names, 2 hashes", 2048, 2, 0, 300},
};

class DirDriver : public Base {
 public:
  // The longest name is capped both by XRBT_DIR_NAME_MAX and by half the block space after the
  // header, less 16 bytes. maxname_ is the shape's limit where given, but never above that cap.
  DirDriver(const DirShape& s, uint64_t seed) : Base(XRBT_KIND_DIR, s.bsize, 8, seed), s_(s) {
    longest_ = std::min<int>(XRBT_DIR_NAME_MAX,
                             static_cast<int>((s.bsize - XRBTDD_HDR_SIZE) / 2) - 8 - 8);
    maxname_ = s.maxname ? std::min(s.maxname, longest_) : longest_;
  }

  // After the steps, every remaining name is removed in random order with checks, so each run ends
  // on an empty directory.
  std::string run(int steps) {
    for (step = 0; step < steps && err.empty(); ++step) {
      one();
      if (err.empty() && due()) check();
    }
    while (!m_.empty() && err.empty()) {
      auto it = m_.begin();
      std::advance(it, rng.in(0, m_.size() - 1));
      remove(it->first);
      if (err.empty() && due()) check();
    }
    return err;
  }
  uint64_t ops = 0, listings = 0, restarts = 0;
  int depth = 0;

 private:
  // Names of one letter case hash alike, as case-insensitive lookups need.
  static std::string fold(const std::string& n) {
    std::string f = n;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] >= 'A' && f[i] <= 'Z') f[i] = static_cast<char>(f[i] + 32);
      // U+00C4 and U+00C9 (C3 84, C3 89) fold to U+00E4 and U+00E9.
      if (static_cast<unsigned char>(f[i]) == 0xC3 && i + 1 < f.size() &&
          (static_cast<unsigned char>(f[i + 1]) == 0x84 ||
           static_cast<unsigned char>(f[i + 1]) == 0x89))
        f[i + 1] = static_cast<char>(f[i + 1] + 0x20);
    }
    return f;
  }
  // Swaps ASCII letter case, and swaps C3 84/C3 A4 and C3 89/C3 A9, deciding each from the
  // original byte so nothing is swapped twice. The ++i skips the continuation byte, and the length
  // never changes.
  static std::string flip(const std::string& n) {
    std::string f = n;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] >= 'A' && f[i] <= 'Z') f[i] = static_cast<char>(f[i] + 32);
      else if (f[i] >= 'a' && f[i] <= 'z') f[i] = static_cast<char>(f[i] - 32);
      else if (static_cast<unsigned char>(f[i]) == 0xC3 && i + 1 < f.size()) {
        unsigned char c = static_cast<unsigned char>(f[i + 1]);
        if (c == 0x84 || c == 0x89) f[i + 1] = static_cast<char>(c + 0x20);
        if (c == 0xA4 || c == 0xA9) f[i + 1] = static_cast<char>(c - 0x20);
        ++i;
      }
    }
    return f;
  }
  // A multiply-xor hash over the folded name, so names differing only in letter case share a hash,
  // as case-insensitive lookups need.
  uint32_t hash_of(const std::string& name) {
    const std::string n = fold(name);
    uint64_t v = 1469598103934665603ull;
    for (unsigned char ch : n) v = (v ^ ch) * 1099511628211ull;
    // Spread mode keeps 32 bits of the 64-bit value.
    if (s_.hashes == 0) return static_cast<uint32_t>(v >> 17);
    // With few hashes, the index picks fixed values. For 4 hashes these are 0, 0x10001, 0x20002
    // and 0xffffffff; for 2 hashes, 0 and 0x10001.
    uint32_t i = static_cast<uint32_t>(v % s_.hashes);
    // Hash 0 and the largest hash stand among the few.
    if (i == 0) return 0;
    if (i == s_.hashes - 1 && s_.hashes > 2) return 0xffffffffu;
    return i * 0x10001u;
  }
  std::string name() {
    // The length is drawn from 1 to maxname_, and forced to maxname_ with chance 30.
    int len = static_cast<int>(rng.in(1, static_cast<uint64_t>(maxname_)));
    if (rng.chance(30)) len = maxname_;
    static const char* const letters[] = {"a", "b", "A", "B", "c", "\xC3\xA9", "\xC3\x89",
                                          "\xC3\x84"};
    // The first byte is always a lowercase ASCII letter.
    std::string n(1, static_cast<char>('a' + rng.in(0, 25)));
    while (static_cast<int>(n.size()) < len) {
      std::string l = letters[rng.in(0, 7)];
      // A two-byte piece that would overshoot is replaced by c, so the name ends at exactly len
      // bytes. For len 2 with one byte so far, a drawn C3 A9 becomes c.
      if (static_cast<int>(n.size() + l.size()) > len) l = "c";
      n += l;
    }
    return n;
  }

  // The model is keyed by exact bytes, so a name already present is skipped, while another letter
  // case of it counts as a new name. Each name gets a fresh inode number.
  void insert(const std::string& n) {
    if (m_.count(n)) return;
    op = "insert " + std::to_string(n.size()) + "-byte name " + n.substr(0, 12);
    ++ops;
    uint64_t ino = next_ino_++;
    uint8_t r[8];
    std::memcpy(r, &ino, 8);
    int e = 0;
    if (xrbtree_insert(&h.tree, h.fh(), hash_of(n), n.data(), static_cast<int>(n.size()), r, 0,
                       &e) != 0) {
      // An EINVAL refusal with a host print leaves the model unchanged and clears the prints.
      if (e == W_EINVAL && !h.prints.empty()) {
        h.prints.clear();
        return;
      }
      fail("insert refused, error " + std::to_string(e));
      return;
    }
    m_[n] = ino;
  }

  bool remove(const std::string& n, bool update = false) {
    op = std::string(update ? "update " : "remove ") + n.substr(0, 12);
    ++ops;
    std::vector<char> buf(n.begin(), n.end());
    buf.push_back(0);
    uint64_t key = hash_of(n);
    uint8_t r[8];
    xrbt_cursor_t* c = nullptr;
    int e = 0;
    // Exact lookup by hash and name; the inode found must be the model's before the entry is
    // removed or updated.
    if (xrbt_lookup(&h.tree, h.fh(), &key, buf.data(), static_cast<int>(n.size()), r, 0, &c,
                    &e) != 0)
      return fail("name not found, error " + std::to_string(e));
    uint64_t ino;
    std::memcpy(&ino, r, 8);
    if (ino != m_[n]) {
      xrbtree_rele(&c);
      return fail("name gives inode " + std::to_string(ino));
    }
    // An update writes a fresh inode number through the cursor and into the model; a remove
    // deletes the entry from both.
    if (update) {
      uint64_t nino = next_ino_++;
      std::memcpy(r, &nino, 8);
      xrbtree_update(&c, r);
      m_[n] = nino;
    } else {
      xrbtree_remove(&c);
      m_.erase(n);
    }
    return true;
  }

  // Every name of one hash, or of neighbouring hashes, removed in a row.
  void remove_hash_run() {
    if (m_.empty()) return;
    auto it = m_.begin();
    std::advance(it, rng.in(0, m_.size() - 1));
    uint32_t lo = hash_of(it->first);
    // hi is either lo or up to 0x30000 above it. A sum that wraps falls below lo and is clamped to
    // the largest hash: lo 0xfffe0000 plus 0x30000 would otherwise give 0x00010000.
    uint32_t hi = rng.chance(50) ? lo : lo + static_cast<uint32_t>(rng.in(0, 0x30000));
    if (hi < lo) hi = 0xffffffffu;
    std::vector<std::string> v;
    for (auto& kv : m_)
      if (hash_of(kv.first) >= lo && hash_of(kv.first) <= hi) v.push_back(kv.first);
    // The names are removed in name order or in reverse, with occasional checks.
    if (rng.chance(50)) std::reverse(v.begin(), v.end());
    for (auto& n : v) {
      if (!err.empty()) return;
      remove(n);
      if (err.empty() && rng.chance(30)) check();
    }
  }

  // Picks from 0..999: 0-29 removes a hash run and 30-109 runs a listing with changes. The rest
  // alternate 150-step phases of growing and shrinking; draws of 90-99 update instead of remove.
  void one() {
    int r = static_cast<int>(rng.in(0, 999));
    if (r < 30) return remove_hash_run();
    if (r < 110) return listing(true);
    const bool growing = (step / 150) % 2 == 0;
    r = static_cast<int>(rng.in(0, 99));
    if (r < (growing ? 65 : 30)) return insert(name());
    if (m_.empty()) return;
    auto it = m_.begin();
    std::advance(it, rng.in(0, m_.size() - 1));
    remove(it->first, r >= 90);
  }

  // One listing call by call; with changes, names are added and removed
  // between the calls. Names present throughout must come exactly once
  // (or again after a start-over, which repeats the resume hash); nothing
  // else may come but names present at some time.
  void listing(bool changes) {
    if (changes) ++listings;
    const std::string was = op;
    op = was + (changes ? " / listing with changes" : " / listing");
    // throughout starts as every name present, and loses any name removed during the listing. ever
    // gains every name added during it.
    std::set<std::string> throughout;
    for (auto& kv : m_) throughout.insert(kv.first);
    std::set<std::string> ever = throughout;
    std::vector<std::pair<uint32_t, std::string>> got;
    // Resume hashes at which a call reported a start-over. Names of these hashes may come again or
    // out of hash order.
    std::set<uint32_t> repeatable;
    uint32_t key = 0;
    std::string rname;
    bool named = false;
    for (size_t calls = 0;; ++calls) {
      // Caps the call count by the host's block count, so a listing that cycles fails instead of
      // looping.
      if (calls > 8 * (h.blocks.size() + 2)) {
        fail("listing does not end");
        return;
      }
      uint32_t next_key = 0, blockno = 0, flags = 0;
      int next_len = 0, copied = 0;
      char next_name[XRBT_DIR_NAME_MAX + 1];
      std::vector<uint8_t> buf(XRBT_READDIR_COPY, 0);
      int n = xrbtree_readdir(&h.tree, h.fh(), key, named ? rname.c_str() : nullptr, &next_key,
                              &next_len, next_name, &blockno, &flags, buf.data(), &copied);
      if (!host_ok()) return;
      // A call copies nothing, the smaller of 2048 and the block size, or XRBT_READDIR_COPY bytes,
      // and must report the same count it returns.
      if (n != copied || (n != 0 && n != static_cast<int>(std::min<uint32_t>(2048, s_.bsize)) &&
                          n != XRBT_READDIR_COPY)) {
        fail("listing call copied " + std::to_string(n) + "/" + std::to_string(copied));
        return;
      }
      const bool restarted = (flags & XRBT_RD_RESTARTED) != 0;
      if (restarted) {
        ++restarts;
        if (!changes) {
          fail("a listing without changes started over");
          return;
        }
        repeatable.insert(key);
      }
      // The caller's reading: from the named entry while the image holds
      // it, else from the first entry of the resume key or above.
      bool by_name = false;
      if (named && !restarted && n > 0)
        for (int i = 0; i < md::get_be16(buf.data(), 4); ++i) {
          xrbt_dir_key_t k = xrbt_dir_key_get(buf.data(), i);
          // An image entry counts as the resume point only when it lies inside the block, has at
          // least 8 bytes and carries the resume hash and exact name.
          if (k.hash == key && k.base + k.len <= std::min<uint32_t>(s_.bsize, 2048) &&
              k.len >= 8 &&
              std::string(reinterpret_cast<const char*>(buf.data()) + k.base + 8,
                          static_cast<size_t>(xrbt_dir_name_len(k.len, 8, buf.data() + k.base + 8))) ==
                  rname)
            by_name = true;
        }
      bool from = false;
      const uint8_t* b = buf.data();
      const int ents = n > 0 ? md::get_be16(b, 4) : 0;
      // Entries must lie within both the block and the copied image.
      const uint32_t limit = std::min<uint32_t>(s_.bsize, XRBT_READDIR_COPY);
      for (int i = 0; i < ents; ++i) {
        xrbt_dir_key_t k = xrbt_dir_key_get(b, i);
        if (k.base + k.len > limit || k.len < 8) {
          fail("image entry outside the block");
          return;
        }
        int nl = xrbt_dir_name_len(k.len, 8, b + k.base + 8);
        std::string nm(reinterpret_cast<const char*>(b) + k.base + 8, static_cast<size_t>(nl));
        // Collection starts at the named entry when the image holds it, otherwise at the first
        // entry whose hash reaches the resume key. Every later entry is then taken.
        if (!from) from = by_name ? (k.hash == key && nm == rname) : k.hash >= key;
        if (from) got.emplace_back(k.hash, nm);
      }
      // A non-empty image that never reaches the resume point would silently skip names.
      if (n > 0 && !from) {
        fail("image without the resume point (key " + hx(key) + ")");
        return;
      }
      if (flags & XRBT_RD_END) break;
      // A resume name longer than the name buffer, or of negative length, cannot be sent back.
      if (next_len < 0 || next_len > XRBT_DIR_NAME_MAX) {
        fail("resume name of " + std::to_string(next_len) + " bytes");
        return;
      }
      key = next_key;
      rname.assign(next_name, static_cast<size_t>(next_len));
      named = true;
      // Changes between the first calls; the rest must then end the listing.
      if (changes && calls < 3 * (h.blocks.size() + 2)) {
        int k = static_cast<int>(rng.in(0, 4));
        // With chance 2, a hash run is removed, or the whole directory with chance 20. Up to 30
        // changes then follow, against the usual 0 to 4.
        if (rng.chance(2)) {
          // A run of hashes removed, or the whole directory, and names
          // grown again.
          if (rng.chance(20)) {
            while (!m_.empty() && err.empty()) remove(m_.begin()->first);
          } else {
            remove_hash_run();
          }
          // Names removed by the purge can no longer be required in the listing.
          for (auto it = throughout.begin(); it != throughout.end();)
            it = m_.count(*it) ? std::next(it) : throughout.erase(it);
          k = static_cast<int>(rng.in(0, 30));
        }
        for (int i = 0; i < k && err.empty(); ++i) {
          if (rng.chance(50) || m_.empty()) {
            std::string nm = name();
            insert(nm);
            ever.insert(nm);
          } else {
            auto it = m_.begin();
            // The resume name itself now and then.
            if (rng.chance(30) && m_.count(rname))
              it = m_.find(rname);
            else
              std::advance(it, rng.in(0, m_.size() - 1));
            // A name removed mid-listing may or may not appear, so it leaves throughout but stays
            // in ever.
            throughout.erase(it->first);
            remove(it->first);
          }
        }
        if (!err.empty()) return;
        op = was + " / listing with changes";
      }
    }
    // Judges the whole listing: no name outside ever, no repeats and no drop in hash order except
    // at start-over hashes, and no missing name of throughout.
    std::map<std::string, int> seen;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& g = got[i];
      if (!ever.count(g.second)) {
        fail("listing gave a name never present: " + g.second.substr(0, 12));
        return;
      }
      if (++seen[g.second] > 1 && !repeatable.count(g.first)) {
        fail("listing gave " + g.second.substr(0, 12) + " twice (hash " + hx(g.first) + ")");
        return;
      }
      if (i > 0 && g.first < got[i - 1].first && !repeatable.count(g.first)) {
        fail("listing out of hash order at " + hx(g.first));
        return;
      }
    }
    for (auto& n : throughout)
      if (!seen.count(n)) {
        fail("listing missed " + std::to_string(n.size()) + "-byte name " + n.substr(0, 12) +
             " (hash " + hx(hash_of(n)) + ")");
        return;
      }
    op = was;
  }

  void check() {
    const std::string was = op;
    op = was + " / check";
    // Host state first, then an exact lookup of every name, which must give its model inode.
    if (!host_ok()) return;
    uint8_t r[8];
    for (auto& kv : m_) {
      std::vector<char> buf(kv.first.begin(), kv.first.end());
      buf.push_back(0);
      uint64_t key = hash_of(kv.first);
      int e = 0;
      if (xrbt_lookup(&h.tree, h.fh(), &key, buf.data(), static_cast<int>(kv.first.size()), r, 0,
                      nullptr, &e) != 0) {
        fail(std::to_string(kv.first.size()) + "-byte name " + kv.first.substr(0, 12) +
             " not found, error " + std::to_string(e));
        return;
      }
      uint64_t ino;
      std::memcpy(&ino, r, 8);
      if (ino != kv.second) {
        fail("name gives another inode");
        return;
      }
    }
    // Case-insensitive lookups of a few names in the other letter case:
    // one of the names equal to it ignoring case, with its stored form.
    for (int i = 0; i < 6 && !m_.empty(); ++i) {
      auto it = m_.begin();
      std::advance(it, rng.in(0, m_.size() - 1));
      std::string asked = flip(it->first);
      std::vector<char> buf(asked.begin(), asked.end());
      buf.push_back(0);
      uint64_t key = hash_of(asked);
      int e = 0;
      // XRBT_LOOKUP_CASE matches ignoring letter case, and XRBT_LOOKUP_COPY makes the test read
      // the stored form back from buf at the asked length, which flip keeps unchanged.
      if (xrbt_lookup(&h.tree, h.fh(), &key, buf.data(), static_cast<int>(asked.size()), r,
                      XRBT_LOOKUP_CASE | XRBT_LOOKUP_COPY, nullptr, &e) != 0) {
        fail("name not found ignoring case, error " + std::to_string(e));
        return;
      }
      std::string stored(buf.data(), asked.size());
      uint64_t ino;
      std::memcpy(&ino, r, 8);
      // The name given back must fold equal to the asked name, be in the model, and carry the
      // inode found.
      if (fold(stored) != fold(asked) || !m_.count(stored) || m_[stored] != ino) {
        fail("lookup ignoring case gave " + stored.substr(0, 12) + " for " + asked.substr(0, 12));
        return;
      }
      // When the flipped name is not itself stored, an exact lookup of it must fail.
      if (!m_.count(asked)) {
        key = hash_of(asked);
        std::vector<char> b2(asked.begin(), asked.end());
        b2.push_back(0);
        if (xrbt_lookup(&h.tree, h.fh(), &key, b2.data(), static_cast<int>(asked.size()), r, 0,
                        nullptr, &e) != -W_ENOENT) {
          fail("other letter case found without the flag");
          return;
        }
      }
    }
    // Up to four random names not in the model must be refused by exact lookup.
    for (int i = 0; i < 4; ++i) {
      std::string n = name();
      if (m_.count(n)) continue;
      std::vector<char> buf(n.begin(), n.end());
      buf.push_back(0);
      uint64_t key = hash_of(n);
      int e = 0;
      if (xrbt_lookup(&h.tree, h.fh(), &key, buf.data(), static_cast<int>(n.size()), r, 0,
                      nullptr, &e) != -W_ENOENT) {
        fail("absent name found, error " + std::to_string(e));
        return;
      }
    }
    // The chain holds every name once.
    std::vector<std::vector<uint8_t>> blocks;
    if (!chain(&blocks)) return;
    std::multiset<std::string> got;
    for (auto& b : blocks) {
      int pos = 0;
      // Each scanned name is read back as a NUL-terminated string.
      char nm[XRBT_DIR_NAME_MAX + 2];
      for (;;) {
        int n = xrbt_dir_dataops.data_scan(&h.tree, b.data(), &pos, nm, r);
        if (n == 0) break;
        if (n < 0) {
          fail("chain block does not scan");
          return;
        }
        got.insert(std::string(nm));
      }
    }
    std::multiset<std::string> want;
    for (auto& kv : m_) want.insert(kv.first);
    if (got != want) {
      fail("data chain holds " + std::to_string(got.size()) + " names, model " +
           std::to_string(want.size()));
      return;
    }
    std::vector<xrbt_test::Entry> recs;
    xrbt_test::TreeMap map;
    std::string t = xrbt_test::check_tree(h, &recs, true, &map);
    if (!t.empty()) {
      fail("tree: " + t);
      return;
    }
    for (auto& p : map) depth = std::max(depth, p.second.depth + 1);
    op = was;
    // Every passing check ends with a listing without changes, which must never start over.
    listing(false);
  }

  const DirShape& s_;
  int longest_ = 0, maxname_ = 0;
  std::map<std::string, uint64_t> m_;
  uint64_t next_ino_ = 1;
};

// Installs the assertion hook for each directory test, and removes it afterwards.
class XrbtRegrowDir : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    g_asserts.clear();
    xrbt_assert_hook = note_assert;
  }
  void TearDown() override { xrbt_assert_hook = nullptr; }
};

// Runs three times model_run::seeds() seeds per shape, each seed derived from the seed number and
// the shape index. Operations, listings with changes, start-overs and the deepest level are summed
// for the report.
TEST_P(XrbtRegrowDir, AgreesWithNameMapAfterEveryStep) {
  const DirShape& s = kDir[GetParam()];
  uint64_t ops = 0, listings = 0, restarts = 0;
  int depth = 0;
  for (int seed = 1; seed <= model_run::seeds() * 3; ++seed) {
    g_asserts.clear();
    DirDriver d(s, static_cast<uint64_t>(seed) * 7907 + GetParam() * 13);
    std::string e = d.run(model_run::steps(s.steps));
    ASSERT_EQ(e, "") << s.name << ", seed " << seed;
    ops += d.ops, listings += d.listings, restarts += d.restarts;
    depth = std::max(depth, d.depth);
  }
  model_run::report(std::string("directory regrow, ") + s.name + ": " + std::to_string(ops) +
                    " operations, " + std::to_string(listings) + " listings with changes, " +
                    std::to_string(restarts) + " start-overs, " + std::to_string(depth) +
                    " levels");
}

// Test names are the shape names with everything but letters and digits dropped.
INSTANTIATE_TEST_SUITE_P(Shapes, XrbtRegrowDir,
                         ::testing::Range(0, static_cast<int>(std::size(kDir))),
                         [](const ::testing::TestParamInfo<int>& i) {
                           std::string out;
                           for (const char* p = kDir[i.param].name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
                           return out;
                         });

}  // namespace
