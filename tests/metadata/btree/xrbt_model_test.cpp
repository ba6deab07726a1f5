// The model checker of the B-tree library: the real code over the in-memory
// host against a model, an ordered multimap of (key, record id) for pb trees
// and a map of names with their hashes and record ids for directories.
//
// Shapes: blocks from 128 bytes (where the tree reaches its depth limit) to
// 4 KiB; pb records of 0 to 136 bytes; keys spread over 64 bits or a few
// keys, with 0 and the largest keys among them, drawn evenly or most of them
// the largest; directory names of 1 byte to the longest an insert accepts
// (longer ones must be refused with 22), of ASCII or with accented letters in
// two-byte UTF-8, whose hashes fold case (names equal ignoring case share a
// key, as callers hash them), spread over 32 bits or a few, 0 and the
// largest among them.
//
// Operations: inserts (a directory name after looking it up, as a caller
// creates), removals through an exact-lookup cursor, a case-insensitive one,
// a next-key cursor or a block-and-index cursor, updates, exact,
// case-insensitive and next-key lookups, next-key walks, data-chain walks,
// name searches by record; runs of records removed in key order (a prefix, a
// suffix or a middle part, forwards or backwards) and grown again (equal
// keys, ascending or descending); records grown in order until the depth
// limit refuses one, and drained again; whole subtrees removed (the root's
// last child, or some node's last child), which leaves a node whose last key
// is below its bound, and records grown again above that key (distinct keys,
// or a run of equal keys at it and a few above, with next-key lookups from
// it); drains to an empty tree (a keyless root node) and regrowth; directory
// listings made call by call, whole, resumed from a point an earlier listing
// returned, with the tree changed between the calls by the other operations
// or by changes made on purpose (names added and removed, the resume name,
// runs of hashes, the whole directory).
//
// Checks: after every step the whole tree (keys sorted in every block, every
// key inside its parent's bounds, every block reachable once, data chain and
// free list whole, space words consistent) against the model, nothing held,
// nothing leaked, no broken invariant reported; at the shape's interval
// every record found by exact lookup (and each directory name ignoring case,
// with its stored form copied back, and not in another letter case without
// the flag), absent keys and names not found, next-key lookups from every
// key, from just below it and from 0, the data chain holding exactly the
// model, and a whole listing giving every name once, in hash order, without
// starting over. Every listing call is checked against the tree: its image
// is the block it names, nothing is written past it, the names it gives are
// the tree's entries from the resume point on, and its resume point and
// flags are the tree's.
//
// Each shape has a mix: "churn" grows, churns and shrinks the tree in
// phases, prunes subtrees and regrows them, runs listings beside the other
// operations, drains and grows again; "runs" removes and grows runs of
// records and drains now and then; "regrow" adds growth to the depth limit,
// removals by block and index and listings with changes made between the
// calls. The shape events each shape reached (splits, splits of a node's last
// child, removals of a parent's last entry, the root emptied and regrown,
// next-key lookups answered from another child; tree_events.h) are printed,
// and the deep shapes must reach every one in builds without sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/btree/xrbt_priv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "tests/metadata/btree/model_run.h"
#include "tests/metadata/btree/tree_events.h"
#include "tests/metadata/btree/xrbt_test_host.h"
#include "winsim/status.h"

using model_run::Rng;
using xrbt_test::check_tree;
using xrbt_test::Entry;
using xrbt_test::MemHost;
using xrbt_test::TreeMap;

namespace {

constexpr uint32_t DIR = XRBT_KIND_DIR, PB = XRBT_KIND_PB;

enum Mix { CHURN, RUNS, REGROW };
// How keys (pb) and hashes (directories) are drawn.
enum KeyStyle {
  SPREAD,        // over the whole key space, 0 and the largest left out
  SPREAD_EDGES,  // the same with 0, 1 and the two largest keys now and then
  FEW_SKEWED,    // `keys` values, nine in ten the largest
  FEW_EVEN,      // `keys` values drawn evenly (pb: the largest key now and then)
  FEW_EDGES,     // `keys` values drawn evenly, 0 and the largest among them
  TOP,           // pb: the `keys` largest keys
};

struct Shape {
  const char* name;
  uint32_t kind, bsize, rs;
  KeyStyle style;
  uint32_t keys;
  int minlen, maxlen;  // directory names (maxlen 0: the longest accepted)
  bool accents;        // names with accented letters
  Mix mix;
  int steps;           // steps of one tree at length 1
  int trees;           // trees grown and drained per seed
  int seeds;           // seeds per model_run::seeds()
  bool deep = false;   // must reach every shape event
};

const Shape kShapes[] = {
    // Churn.
    {"dir 512, names 100-211, distinct hashes", DIR, 512, 8, SPREAD, 0, 100, 211, false, CHURN,
     700, 1, 1, true},
    {"dir 512, names 1-longest, 3 hashes", DIR, 512, 8, FEW_SKEWED, 3, 1, 0, false, CHURN, 900, 1,
     1},
    {"dir 512, names 1-30, 2 hashes", DIR, 512, 8, FEW_SKEWED, 2, 1, 30, false, CHURN, 500, 4, 1},
    {"dir 1024, names 1-longest, 12 hashes", DIR, 1024, 8, FEW_SKEWED, 12, 1, 0, false, CHURN,
     1200, 1, 1},
    {"dir 2048, names 120-longest, 40 hashes", DIR, 2048, 8, FEW_SKEWED, 40, 120, 0, false, CHURN,
     1400, 1, 1},
    {"dir 4096, names 1-40, 2 hashes", DIR, 4096, 8, FEW_SKEWED, 2, 1, 40, false, CHURN, 900, 1, 1},
    {"pb 512, 16-byte records, 4 keys", PB, 512, 16, FEW_SKEWED, 4, 0, 0, false, CHURN, 600, 4, 1},
    {"pb 512, 40-byte records, 2 keys", PB, 512, 40, FEW_SKEWED, 2, 0, 0, false, CHURN, 500, 4, 1,
     true},
    {"pb 512, 24-byte records, distinct keys", PB, 512, 24, SPREAD, 0, 0, 0, false, CHURN, 1500, 1,
     1, true},
    {"pb 1024, 8-byte records, 30 keys", PB, 1024, 8, FEW_SKEWED, 30, 0, 0, false, CHURN, 2500, 1,
     1},
    {"pb 2048, 136-byte records, 5 keys", PB, 2048, 136, FEW_SKEWED, 5, 0, 0, false, CHURN, 1200,
     1, 1},
    {"dir 256, names 1-24, distinct hashes", DIR, 256, 8, SPREAD, 0, 1, 24, false, CHURN, 1500, 1,
     1, true},
    {"pb 256, 8-byte records, distinct keys", PB, 256, 8, SPREAD, 0, 0, 0, false, CHURN, 1500, 1, 1,
     true},
    // Runs.
    {"pb 128, 24-byte records, 3 keys", PB, 128, 24, FEW_EVEN, 3, 0, 0, false, RUNS, 600, 1, 1},
    {"pb 128, 8-byte records, spread", PB, 128, 8, SPREAD_EDGES, 0, 0, 0, false, RUNS, 600, 1, 1},
    {"pb 128, 8-byte records, 40 keys", PB, 128, 8, FEW_EVEN, 40, 0, 0, false, RUNS, 600, 1, 1},
    {"pb 192, 0-byte records, 6 keys", PB, 192, 0, FEW_EVEN, 6, 0, 0, false, RUNS, 500, 1, 1},
    {"pb 256, 56-byte records, 1 key", PB, 256, 56, FEW_EVEN, 1, 0, 0, false, RUNS, 400, 1, 1},
    {"dir 128, longest names, 2 hashes", DIR, 128, 8, FEW_EVEN, 2, 0, 0, false, RUNS, 200, 1, 1},
    {"dir 128, names 1-8, spread", DIR, 128, 8, SPREAD, 0, 1, 8, false, RUNS, 500, 1, 1},
    {"dir 160, longest names, 5 hashes", DIR, 160, 8, FEW_EVEN, 5, 0, 0, false, RUNS, 300, 1, 1},
    {"dir 256, names 1-20, 1 hash", DIR, 256, 8, FEW_EVEN, 1, 1, 20, false, RUNS, 200, 1, 1},
    // Regrow.
    {"pb 128, 8-byte records, 2 keys", PB, 128, 8, FEW_EDGES, 2, 0, 0, false, REGROW, 700, 1, 2},
    {"pb 128, 8-byte records, 9 keys", PB, 128, 8, FEW_EDGES, 9, 0, 0, false, REGROW, 900, 1, 2},
    {"pb 128, 16-byte records, 60 keys", PB, 128, 16, FEW_EDGES, 60, 0, 0, false, REGROW, 900, 1,
     2},
    {"pb 128, 8-byte records, spread to the edges", PB, 128, 8, SPREAD_EDGES, 0, 0, 0, false,
     REGROW, 900, 1, 2},
    {"pb 144, 24-byte records, 5 keys", PB, 144, 24, FEW_EDGES, 5, 0, 0, false, REGROW, 700, 1, 2},
    {"pb 512, 8-byte records, 300 keys", PB, 512, 8, FEW_EDGES, 300, 0, 0, false, REGROW, 600, 1,
     2},
    {"pb 128, 8-byte records, 3 largest keys", PB, 128, 8, TOP, 3, 0, 0, false, REGROW, 800, 1, 2},
    {"pb 160, 32-byte records, 12 largest keys", PB, 160, 32, TOP, 12, 0, 0, false, REGROW, 800, 1,
     2},
    {"dir 128, accented longest names, 1 hash", DIR, 128, 8, FEW_EDGES, 1, 1, 0, true, REGROW, 300,
     1, 3},
    {"dir 128, accented longest names, 3 hashes", DIR, 128, 8, FEW_EDGES, 3, 1, 0, true, REGROW,
     400, 1, 3},
    {"dir 128, accented names 1-12, 4 hashes", DIR, 128, 8, FEW_EDGES, 4, 1, 12, true, REGROW, 700,
     1, 3},
    {"dir 128, accented names 1-6, spread", DIR, 128, 8, SPREAD, 0, 1, 6, true, REGROW, 700, 1, 3},
    {"dir 176, accented names 1-40, 7 hashes", DIR, 176, 8, FEW_EDGES, 7, 1, 40, true, REGROW, 600,
     1, 3},
    {"dir 2048, accented longest names, 2 hashes", DIR, 2048, 8, FEW_EDGES, 2, 1, 0, true, REGROW,
     300, 1, 3},
};

struct Counts {
  uint64_t steps = 0, inserts = 0, refused = 0, limit_refused = 0, removes = 0, by_next = 0,
           by_block = 0, by_nocase = 0, updates = 0, lookups = 0, nocase = 0, next_keys = 0,
           walks = 0, chain_walks = 0, find_names = 0, checks = 0, full_checks = 0;
  // Directory listings: whole ones made at once, ones made call by call
  // with changes between the calls (from the start or from a point an
  // earlier listing returned, or with changes made on purpose), the calls,
  // and the calls that started over because the name to resume from had
  // gone.
  uint64_t listings = 0, whole_listings = 0, old_points = 0, changed_listings = 0,
           listing_calls = 0, started_over = 0;
  // Whole subtrees removed and records grown again above a short last key;
  // runs of records removed and grown; growths to the depth limit; drains.
  uint64_t prunes = 0, regrowths = 0, runs_removed = 0, runs_grown = 0, to_limit = 0, drains = 0;
  size_t most = 0;
  xrbt_test::TreeEvents events;
  int max_levels = 0;
  void add(const Counts& o) {
    steps += o.steps, inserts += o.inserts, refused += o.refused, limit_refused += o.limit_refused;
    removes += o.removes, by_next += o.by_next, by_block += o.by_block, by_nocase += o.by_nocase;
    updates += o.updates, lookups += o.lookups, nocase += o.nocase, next_keys += o.next_keys;
    walks += o.walks, chain_walks += o.chain_walks, find_names += o.find_names;
    checks += o.checks, full_checks += o.full_checks;
    listings += o.listings, whole_listings += o.whole_listings, old_points += o.old_points;
    changed_listings += o.changed_listings, listing_calls += o.listing_calls;
    started_over += o.started_over;
    prunes += o.prunes, regrowths += o.regrowths, runs_removed += o.runs_removed;
    runs_grown += o.runs_grown, to_limit += o.to_limit, drains += o.drains;
    most = std::max(most, o.most);
    events.add(o.events);
    max_levels = std::max(max_levels, o.max_levels);
  }
};

std::string hex(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "%" PRIx64, v);
  return t;
}

uint32_t fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char ch : s) h = (h ^ ch) * 16777619u;
  return h;
}

// Names of one letter case hash alike, as case-insensitive lookups need:
// ASCII letters and the accented capitals the names use (U+00C4 and U+00C9,
// C3 84 and C3 89) fold to small letters.
std::string fold(const std::string& n) {
  std::string f = n;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] >= 'A' && f[i] <= 'Z') f[i] = static_cast<char>(f[i] + 32);
    if (static_cast<unsigned char>(f[i]) == 0xC3 && i + 1 < f.size() &&
        (static_cast<unsigned char>(f[i + 1]) == 0x84 ||
         static_cast<unsigned char>(f[i + 1]) == 0x89))
      f[i + 1] = static_cast<char>(f[i + 1] + 0x20);
  }
  return f;
}
// The name in the other letter case.
std::string flip(const std::string& n) {
  std::string f = n;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] >= 'A' && f[i] <= 'Z') {
      f[i] = static_cast<char>(f[i] + 32);
    } else if (f[i] >= 'a' && f[i] <= 'z') {
      f[i] = static_cast<char>(f[i] - 32);
    } else if (static_cast<unsigned char>(f[i]) == 0xC3 && i + 1 < f.size()) {
      const unsigned char c = static_cast<unsigned char>(f[i + 1]);
      if (c == 0x84 || c == 0x89) f[i + 1] = static_cast<char>(c + 0x20);
      if (c == 0xA4 || c == 0xA9) f[i + 1] = static_cast<char>(c - 0x20);
      ++i;
    }
  }
  return f;
}

// Record bytes of a given id: the id big-endian, then a pattern from it.
// Records of fewer than 8 bytes carry no id (kNoId).
constexpr uint64_t kNoId = 0;
std::vector<uint8_t> record_of(uint32_t rs, uint64_t id) {
  std::vector<uint8_t> r(rs);
  for (uint32_t i = 0; i < rs; ++i) r[i] = static_cast<uint8_t>(id * 31 + i);
  if (rs >= 8) md::put_be64(r.data(), 0, id);
  return r;
}
// The id of a record, ~0 when its bytes are not those of record_of(id).
uint64_t id_of(const uint8_t* r, uint32_t rs) {
  if (rs < 8) return kNoId;
  const uint64_t id = md::get_be64(r, 0);
  for (uint32_t i = 8; i < rs; ++i)
    if (r[i] != static_cast<uint8_t>(id * 31 + i)) return ~uint64_t{0};
  return id;
}

// Broken invariants of the library become failures of the step that met
// them instead of ending the process.
std::vector<std::string> g_asserts;
int note_assert(const char* prefix, const char* expr, int, const char* source, int line) {
  g_asserts.push_back(std::string(prefix) + expr + " (" + source + ":" + std::to_string(line) +
                      ")");
  return 0;
}

class Checker {
 public:
  Checker(const Shape& s, uint64_t seed)
      : s_(s), rng_(seed), h_(s.kind, s.bsize, s.rs), is_pb_(s.kind == PB) {
    // Two entries must fit an empty data block.
    const int hdr = is_pb_ ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE;
    const int esz = is_pb_ ? XRBTPBK_SIZE : XRBTDDK_SIZE;
    longest_ = std::min<int>(XRBT_DIR_NAME_MAX,
                             (static_cast<int>(s.bsize) - hdr) / 2 - static_cast<int>(s.rs) - esz);
    maxlen_ = s.maxlen == 0 ? longest_ : std::min(s.maxlen, longest_);
    // The tree after every step, and every record through the entries every
    // step on the small trees of the runs and regrow mixes, every 97th while
    // a churning tree grows large. The sanitizer builds, there for reads
    // outside a block, walk the trees of the runs and regrow mixes every
    // eighth and fourth step only (the churning shapes count shape events,
    // which needs the tree after every step) and go through the entries half
    // as often again.
    const bool san = model_run::sanitized();
    every_ = !san || s.mix == CHURN ? 1 : s.mix == RUNS ? 8 : 4;
    full_every_ = (s.mix == CHURN ? 97 : every_) * (san ? 2 : 1);
  }

  // The shape's mix for `steps` steps, then a drain; the churning shapes
  // drain half-way through too and grow again. "" or the first failure.
  std::string run(int steps) {
    const int grow = steps / 2, churn = steps * 4 / 5, regrow = steps / 10;
    const int total = s_.mix == CHURN ? steps + regrow : steps;
    for (int i = 0; i < total && fail_.empty(); ++i) {
      step_ = i;
      const int phase = i < grow ? 0 : i < churn ? 1 : i < steps ? 2 : 0;
      if (s_.mix == CHURN) {
        if (i == steps) {
          // Down to an empty tree (a keyless root node) and back.
          plan_.clear();
          listing_.active = false;
          drain(false);
        }
        if (!is_pb_) listing_tick();
        if (fail_.empty() && plan_.empty() && phase == 1 && rng_.chance(8)) plan_prune();
      }
      if (fail_.empty()) {
        if (!plan_.empty())
          plan_.run_next();
        else
          one_step(phase);
      }
      if (fail_.empty() && i % every_ == 0) invariants();
      if (fail_.empty() && (i % full_every_ == 0 || i == grow - 1 || i == churn - 1)) full_check();
      ++counts.steps;
    }
    plan_.clear();
    listing_.active = false;
    drain(true);
    return fail_;
  }

  Counts counts;

 private:
  bool fail(const std::string& what) {
    if (fail_.empty()) {
      fail_ = "step " + std::to_string(step_) + " (" + op_ + "): " + what;
      if (!g_asserts.empty() && what != g_asserts.front()) fail_ += "; " + g_asserts.front();
    }
    return false;
  }
  size_t size() const { return is_pb_ ? pb_.size() : dir_.size(); }

  void one_step(int phase) {
    switch (s_.mix) {
      case CHURN: return churn_step(phase);
      case RUNS: return runs_step();
      case REGROW: return regrow_step();
    }
  }

  void churn_step(int phase) {
    static const int ins[] = {75, 40, 10}, rem[] = {5, 40, 70};
    int r = static_cast<int>(rng_.in(0, 99));
    if (r < ins[phase]) return is_pb_ ? pb_insert(new_pb_key_or_existing()) : dir_create();
    r -= ins[phase];
    if (r < rem[phase]) return is_pb_ ? pb_remove(pick_pb_key(), false) : dir_remove(pick_name());
    r = static_cast<int>(rng_.in(0, 99));
    if (r < 8) return chain_walk();
    if (r < 16) return find_name();
    if (r < 26) return is_pb_ ? pb_update() : dir_update();
    if (is_pb_) {
      if (r < 60) return pb_lookup(pick_pb_key());
      if (r < 90) return pb_next(pick_pb_key());
      return pb_walk();
    }
    return r < 60 ? dir_lookup_exact(pick_name()) : dir_lookup_nocase(pick_name());
  }

  void runs_step() {
    int r = static_cast<int>(rng_.in(0, 999));
    if (r < 4) return drain(false);
    if (r < 30) return remove_run(rng_.in(0, 2));
    if (r < 60) return grow_run();
    const bool growing = (step_ / 300) % 2 == 0;
    r = static_cast<int>(rng_.in(0, 99));
    if (r < (growing ? 70 : 35))
      return is_pb_ ? pb_insert(rng_.chance(30) ? pick_pb_key() : pb_key()) : dir_create();
    if (is_pb_) {
      const uint64_t k = pick_pb_key();
      if (rng_.chance(15)) return pb_update_key(k);
      return pb_remove(k, rng_.chance(30));
    }
    if (dir_.empty()) return;
    if (rng_.chance(15)) return dir_update();
    dir_remove(dir_names_[rng_.in(0, dir_names_.size() - 1)], rng_.chance(30));
  }

  void regrow_step() {
    int r = static_cast<int>(rng_.in(0, 999));
    if (is_pb_) {
      if (r < 2 && s_.bsize <= 144) return grow_to_limit();
      if (r < 4) return drain(false);
      if (r < 30) return remove_run(3);
      if (r < 60) return grow_run();
      const bool growing = (step_ / 200) % 2 == 0;
      r = static_cast<int>(rng_.in(0, 99));
      if (r < (growing ? 65 : 30)) return pb_insert(pb_key());
      if (r < 75 && !pb_.empty()) return pb_remove(pick_existing_pb_key(), false);
      if (r < 80) return pb_remove_by_block();
      if (r < 85) {
        const uint64_t k = pb_key();
        return pb_remove(k == 0 ? 0 : k - rng_.in(0, 1), true);
      }
      return pb_update();
    }
    if (r < 30) return remove_run(4);
    if (r < 110) return listing_with_changes();
    const bool growing = (step_ / 150) % 2 == 0;
    r = static_cast<int>(rng_.in(0, 99));
    if (r < (growing ? 65 : 30)) return dir_create_name(new_name());
    if (dir_.empty()) return;
    if (r >= 90) return dir_update();
    dir_remove(dir_names_[rng_.in(0, dir_names_.size() - 1)]);
  }

  // The depth of the tree (levels of nodes and the data level).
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

  // An insert refused with 22: only a tree at its depth limit may refuse
  // one (the library says so on its print slot).
  bool refused_at_limit(int err) {
    if (err != W_EINVAL || depth() < XRBT_MAX_LEVELS) return false;
    ++counts.limit_refused;
    h_.prints.clear();
    return true;
  }

  // ---------------------------------------------------------------------
  // Directories: names -> {key, id}; names equal ignoring case share a key.

  struct DirRec {
    uint32_t key;
    uint64_t id;
  };

  // Few keys drawn unevenly: most records take the largest, so the child
  // that opens its run also holds smaller keys while it splits again and
  // again, as the nodes above it fill and split too.
  static uint64_t skewed(uint64_t u, uint32_t keys) {
    return u % 100 < 90 ? keys - 1 : (u / 100) % keys;
  }
  uint32_t dir_key(const std::string& name) const {
    const uint32_t h = fnv(fold(name));
    switch (s_.style) {
      case FEW_SKEWED: return 0x1000 + static_cast<uint32_t>(skewed(h, s_.keys)) * 0x9E37u;
      case FEW_EVEN: return 0x10 + (h % s_.keys) * 0x10;
      case FEW_EDGES: {
        const uint32_t i = h % s_.keys;
        if (i == 0) return 0;
        if (i == s_.keys - 1 && s_.keys > 2) return 0xffffffffu;
        return i * 0x10001u;
      }
      default: return h;
    }
  }

  std::string new_name() {
    int len;
    if (rng_.chance(6))
      len = longest_ + static_cast<int>(rng_.in(1, 12));  // refused
    else if (s_.mix != CHURN && rng_.chance(30))
      len = maxlen_;
    else if (s_.minlen <= 8 && rng_.chance(25))
      len = static_cast<int>(rng_.in(1, std::min(8, maxlen_)));
    else
      len = static_cast<int>(
          rng_.in(static_cast<uint64_t>(std::min(s_.minlen, maxlen_)), static_cast<uint64_t>(maxlen_)));
    if (s_.accents) {
      // A small alphabet of letters in both cases, two of them accented.
      static const char* const letters[] = {"a", "b", "A", "B", "c", "\xC3\xA9", "\xC3\x89",
                                            "\xC3\x84"};
      std::string n(1, static_cast<char>('a' + rng_.in(0, 25)));
      while (static_cast<int>(n.size()) < len) {
        std::string l = letters[rng_.in(0, 7)];
        if (static_cast<int>(n.size() + l.size()) > len) l = "c";
        n += l;
      }
      return n;
    }
    static const char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    std::string n(static_cast<size_t>(len), 'x');
    for (char& ch : n) ch = kChars[rng_.in(0, sizeof kChars - 2)];
    return n;
  }
  std::string case_variant(std::string n) {
    if (s_.accents && rng_.chance(50)) return flip(n);
    for (char& ch : n)
      if (rng_.chance(50)) {
        if (ch >= 'a' && ch <= 'z')
          ch = static_cast<char>(ch - 'a' + 'A');
        else if (ch >= 'A' && ch <= 'Z')
          ch = static_cast<char>(ch - 'A' + 'a');
      }
    return n;
  }
  // An existing name, a case variant of one, or a new one.
  std::string pick_name() {
    if (dir_names_.empty() || rng_.chance(20)) return new_name();
    const std::string& n = dir_names_[rng_.in(0, dir_names_.size() - 1)];
    return rng_.chance(25) ? case_variant(n) : n;
  }
  void dir_add(const std::string& n, DirRec r) {
    if (listing_.active) listing_.touched.insert(n);
    dir_index_[n] = dir_names_.size();
    dir_names_.push_back(n);
    dir_[n] = r;
    counts.most = std::max(counts.most, dir_.size());
  }
  void dir_erase(const std::string n) {
    if (listing_.active) listing_.touched.insert(n);
    const size_t i = dir_index_[n];
    dir_index_[dir_names_.back()] = i;
    std::swap(dir_names_[i], dir_names_.back());
    dir_names_.pop_back();
    dir_index_.erase(n);
    dir_.erase(n);
  }

  // Exact (or, with XRBT_LOOKUP_CASE, case-insensitive) lookup of a name.
  // 0 found (id and, with XRBT_LOOKUP_COPY, the stored name out), else the
  // error. With cur the cursor is handed out.
  int dir_lookup(const std::string& name, uint32_t flags, uint64_t* id, std::string* stored,
                 xrbt_cursor_t** cur = nullptr) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back(0);
    uint64_t key = dir_key(name);
    uint8_t rec[8] = {};
    int err = 0;
    int rc = xrbt_lookup(&h_.tree, h_.fh(), &key, buf.data(), static_cast<int>(name.size()), rec,
                         flags, cur, &err);
    if (rc != 0) {
      if (rc != -err)
        fail("lookup result " + std::to_string(rc) + " with error " + std::to_string(err));
      return err;
    }
    *id = id_of(rec, 8);
    if (stored) stored->assign(buf.data(), name.size());
    return 0;
  }

  void dir_create() {
    dir_create_name(rng_.chance(15) && !dir_names_.empty() ? pick_name() : new_name());
  }

  void dir_create_name(const std::string& n) {
    op_ = "create " + std::to_string(n.size()) + "-byte name";
    uint64_t id = 0;
    if (static_cast<int>(n.size()) > longest_) {
      // Two entries of this size would not fit a block: refused.
      std::vector<uint8_t> r = record_of(8, next_id_);
      int err = 0;
      if (xrbtree_insert(&h_.tree, h_.fh(), dir_key(n), n.data(), static_cast<int>(n.size()),
                         r.data(), 0, &err) != -1 ||
          err != W_EINVAL)
        fail("name not refused with 22");
      ++counts.refused;
      h_.prints.clear();
      return;
    }
    // As a caller creates: look the name up first.
    int e = dir_lookup(n, 0, &id, nullptr);
    ++counts.lookups;
    auto it = dir_.find(n);
    if (it != dir_.end()) {
      if (e != 0 || id != it->second.id) fail("existing name not found: " + std::to_string(e));
      return;
    }
    if (e != W_ENOENT) {
      fail("absent name found or lookup failed: " + std::to_string(e));
      return;
    }
    id = next_id_++;
    std::vector<uint8_t> r = record_of(8, id);
    int err = 0;
    if (xrbtree_insert(&h_.tree, h_.fh(), dir_key(n), n.data(), static_cast<int>(n.size()),
                       r.data(), 0, &err) != 0) {
      if (!refused_at_limit(err)) fail("insert failed: " + std::to_string(err));
      return;
    }
    dir_add(n, {dir_key(n), id});
    ++counts.inserts;
    uint64_t got = 0;
    e = dir_lookup(n, 0, &got, nullptr);
    if (e != 0 || got != id)
      fail("key 0x" + hex(dir_key(n)) + " not found right after its insert: " + std::to_string(e));
  }

  // Removes a name through an exact-lookup cursor, or through a
  // case-insensitive one on the name in the other case (which takes one of
  // the names equal to it ignoring case, its stored form copied back).
  void dir_remove(const std::string n, bool nocase = false) {
    op_ = std::string(nocase ? "remove ignoring case " : "remove ") + std::to_string(n.size()) +
          "-byte name";
    if (static_cast<int>(n.size()) > XRBT_DIR_NAME_MAX) return;
    const std::string asked = nocase ? flip(n) : n;
    uint64_t id = 0;
    std::string stored;
    xrbt_cursor_t* c = nullptr;
    int e = dir_lookup(asked, nocase ? XRBT_LOOKUP_CASE | XRBT_LOOKUP_COPY : 0, &id, &stored, &c);
    const std::string gone = nocase ? stored : n;
    auto it = dir_.find(gone);
    bool any = false;
    if (nocase) {
      for (const std::string& m : dir_names_) any = any || fold(m) == fold(n);
    } else {
      any = it != dir_.end();
    }
    if (!any) {
      if (e != W_ENOENT) fail("absent name found for removal: " + std::to_string(e));
      if (c) xrbtree_rele(&c);
      return;
    }
    if (e != 0) {
      fail("name of key 0x" + hex(dir_key(n)) + " not found for removal: " + std::to_string(e));
      return;
    }
    if (it == dir_.end() || fold(gone) != fold(n) || id != it->second.id) {
      fail("removal found another record");
      xrbtree_rele(&c);
      return;
    }
    xrbtree_remove(&c);
    if (c != nullptr) fail("cursor not freed by remove");
    dir_erase(gone);
    ++counts.removes;
    if (nocase) ++counts.by_nocase;
  }

  void dir_update() {
    op_ = "update";
    if (dir_names_.empty()) return;
    const std::string n = dir_names_[rng_.in(0, dir_names_.size() - 1)];
    uint64_t id = 0;
    xrbt_cursor_t* c = nullptr;
    int e = dir_lookup(n, 0, &id, nullptr, &c);
    if (e != 0 || id != dir_[n].id) {
      fail("name to update not found: " + std::to_string(e));
      if (c) xrbtree_rele(&c);
      return;
    }
    const uint64_t nid = next_id_++;
    std::vector<uint8_t> r = record_of(8, nid);
    xrbtree_update(&c, r.data());
    dir_[n].id = nid;
    ++counts.updates;
  }

  void dir_lookup_exact(const std::string& n) {
    op_ = "lookup";
    if (static_cast<int>(n.size()) > XRBT_DIR_NAME_MAX) return;
    uint64_t id = 0;
    int e = dir_lookup(n, 0, &id, nullptr);
    ++counts.lookups;
    auto it = dir_.find(n);
    if (it == dir_.end()) {
      if (e != W_ENOENT) fail("absent name found: " + std::to_string(e));
    } else if (e != 0) {
      fail("name of key 0x" + hex(it->second.key) + " not found: " + std::to_string(e));
    } else if (id != it->second.id) {
      fail("lookup returned another record");
    }
  }

  // Every stored name equal ignoring case is an answer, with its stored
  // form copied back.
  void dir_lookup_nocase(const std::string& n) {
    op_ = "case-insensitive lookup";
    if (static_cast<int>(n.size()) > XRBT_DIR_NAME_MAX) return;
    uint64_t id = 0;
    std::string stored;
    int e = dir_lookup(n, XRBT_LOOKUP_CASE | XRBT_LOOKUP_COPY, &id, &stored);
    ++counts.nocase;
    const std::string fn = fold(n);
    bool any = false;
    for (const std::string& m : dir_names_)
      if (m.size() == n.size() && fold(m) == fn) any = true;
    if (!any) {
      if (e != W_ENOENT) fail("no name equal ignoring case, yet: " + std::to_string(e));
      return;
    }
    if (e != 0) {
      fail("a name equal ignoring case not found: " + std::to_string(e));
      return;
    }
    auto it = dir_.find(stored);
    if (it == dir_.end() || fold(stored) != fn)
      fail("copied name is not a stored variant");
    else if (it->second.id != id)
      fail("copied name and record disagree");
  }

  // ---------------------------------------------------------------------
  // Directory listings, read as a caller reads them: each call returns the
  // image of one data block and the key and name of the entry to resume
  // from; the caller takes the image's entries from that entry on (from the
  // first entry of the key on when the call started over without the name,
  // or the name is not in the image).

  struct Resume {
    uint32_t key = 0;
    std::string name;
    bool named = false;
  };
  using Name = std::pair<uint32_t, std::string>;  // hash and name
  struct Listed {
    std::vector<Name> image;  // every entry of the image, in block order
    std::vector<Name> names;  // those from the resume point on
    Resume next;
    uint32_t flags = 0;
    bool end = false;
  };
  // A listing made call by call, with changes between the calls.
  struct Listing {
    bool active = false;
    Resume at;
    std::set<std::string> seen;
    std::set<uint32_t> started_over;    // keys whose names may come again
    std::vector<std::string> expected;  // names after the start point then
    std::set<std::string> touched;      // created or removed since
    size_t calls = 0;  // since the start or the last start-over
  };

  static std::string show(const Resume& r) {
    return r.named ? "0x" + hex(r.key) + "/" + std::to_string(r.name.size()) + "-byte name"
                   : "0x" + hex(r.key);
  }

  // Where a listing from at must go on in the tree's entries (tree order):
  // at the named entry while it is there, else at the first entry of the key
  // or above. *gone: the name has gone while entries of its key remain, so
  // the call must start over without it.
  static size_t resume_index(const std::vector<Entry>& order, const Resume& at, bool* gone) {
    size_t first = order.size();
    bool key_left = false;
    for (size_t i = 0; i < order.size(); ++i) {
      const uint32_t k = static_cast<uint32_t>(order[i].key);
      if (k >= at.key && first == order.size()) first = i;
      if (k == at.key) {
        key_left = true;
        if (at.named && order[i].name == at.name) {
          *gone = false;
          return i;
        }
      }
    }
    *gone = at.named && key_left;
    return first;
  }

  // Listing calls one data block may take: one, or for a block larger than
  // the image, one per image of its entries (each image holds at least
  // 2048 - 32 - 274 bytes of them).
  size_t images_per_block() const {
    return s_.bsize <= XRBT_READDIR_COPY ? 1 : s_.bsize / 1024 + 1;
  }

  // One listing call from at, checked against the tree's entries: the names
  // it gives are the entries from the resume point on, up to the end of one
  // data block (or of its image), and the point it returns is the entry
  // after them (or the end, flag 1 and next key 1, when there is none).
  bool readdir_call(const Resume& at, const std::vector<Entry>& order, Listed* out) {
    ++counts.listing_calls;
    uint32_t next_key = 0, blockno = 0, flags = 0;
    int next_len = -1, copied = -1;
    char next_name[XRBT_DIR_NAME_MAX + 1];
    std::vector<uint8_t> buf(XRBT_READDIR_COPY, 0xEE);
    int got = xrbtree_readdir(&h_.tree, h_.fh(), at.key, at.named ? at.name.c_str() : nullptr,
                              &next_key, &next_len, next_name, &blockno, &flags, buf.data(),
                              &copied);
    const std::string from = "listing from " + show(at) + ": ";
    if (!g_asserts.empty()) return fail(from + g_asserts.front());
    if (h_.live_holds() != 0) return fail(from + "blocks still held");
    const int image = static_cast<int>(std::min<uint32_t>(s_.bsize, XRBT_READDIR_COPY));
    if (got != copied || (got != 0 && got != image))
      return fail(from + "returned " + std::to_string(got) + ", copied " + std::to_string(copied));
    out->flags = flags;
    out->end = (flags & XRBT_RD_END) != 0;
    if (out->end && next_key != 1) return fail(from + "end with next key 0x" + hex(next_key));
    if (got == 0 && !out->end) return fail(from + "nothing copied before the end");
    out->image.clear();
    if (got > 0) {
      // The image is the data block it names; a block larger than the image
      // comes as a directory block image of its entries from the position
      // on, re-packed, each of them inside the bytes copied.
      uint64_t blk = blockno, next = 0;
      uint8_t* bytes = nullptr;
      int err = 0;
      void* bp = xrbtree_get_data_block(&h_.tree, h_.fh(), &blk, &next, &bytes, &err);
      if (bp == nullptr) return fail(from + "block 0x" + hex(blockno) + " of the image not had");
      const bool same = s_.bsize > XRBT_READDIR_COPY ||
                        std::memcmp(bytes, buf.data(), static_cast<size_t>(got)) == 0;
      const bool untouched =
          std::all_of(buf.begin() + got, buf.end(), [](uint8_t b) { return b == 0xEE; });
      const uint8_t* src = buf.data();
      const int n = md::get_be16(src, 4);
      bool sound = XRBTDD_HDR_SIZE + XRBTDDK_SIZE * static_cast<size_t>(n) <= size_t(got);
      for (int i = 0; i < n && sound; ++i) {
        xrbt_dir_key_t k = xrbt_dir_key_get(src, i);
        sound = k.len >= 8 && k.base + k.len <= got;
        if (sound)
          out->image.emplace_back(
              k.hash, std::string(reinterpret_cast<const char*>(src) + k.base + 8,
                                  static_cast<size_t>(xrbt_dir_name_len(k.len, 8, src + k.base + 8))));
      }
      xrbtree_rele_data_block(&h_.tree, h_.fh(), bp);
      if (!same) return fail(from + "image differs from block 0x" + hex(blockno));
      if (!untouched) return fail(from + "bytes written past the image");
      if (!sound) return fail(from + "image holds an entry outside the block");
    }
    // The caller's reading of the image.
    size_t from_i = out->image.size();
    for (size_t i = 0; i < out->image.size(); ++i)
      if (out->image[i].first >= at.key) {
        from_i = i;
        break;
      }
    if (at.named && !(flags & XRBT_RD_RESTARTED))
      for (size_t i = 0; i < out->image.size(); ++i)
        if (out->image[i] == Name{at.key, at.name}) from_i = i;
    out->names.assign(out->image.begin() + static_cast<long>(from_i), out->image.end());
    // Against the tree.
    bool gone = false;
    const size_t start = resume_index(order, at, &gone);
    if (((flags & XRBT_RD_RESTARTED) != 0) != gone)
      return fail(from + (gone ? "the name had gone, yet no start-over (flags 0x" + hex(flags) + ")"
                               : "started over though the name is there"));
    if (flags & XRBT_RD_RESTARTED) ++counts.started_over;
    const size_t n = out->names.size();
    if (start + n > order.size())
      return fail(from + std::to_string(n) + " names, " + std::to_string(order.size() - start) +
                  " left in the tree");
    for (size_t i = 0; i < n; ++i)
      if (static_cast<uint32_t>(order[start + i].key) != out->names[i].first ||
          order[start + i].name != out->names[i].second)
        return fail(from + "name " + std::to_string(i) + " of " + std::to_string(n) +
                    " is not the tree's entry " + std::to_string(start + i) + " of " +
                    std::to_string(order.size()) + " (image of " +
                    std::to_string(out->image.size()) + ")");
    if (out->end) {
      if (start + n != order.size())
        return fail(from + "end after " + std::to_string(start + n) + " of " +
                    std::to_string(order.size()) + " entries");
      return true;
    }
    if (n == 0) return fail(from + "no name and not the end");
    if (start + n >= order.size()) return fail(from + "no end after the last entry");
    if (next_len < 0 || next_len > XRBT_DIR_NAME_MAX)
      return fail(from + "resume name of " + std::to_string(next_len) + " bytes");
    out->next = {next_key, std::string(next_name, static_cast<size_t>(next_len)), true};
    const Entry& want = order[start + n];
    if (static_cast<uint32_t>(want.key) != next_key || want.name != out->next.name)
      return fail(from + "resumes at " + show(out->next) + ", want the tree's entry " +
                  std::to_string(start + n) + " 0x" + hex(want.key));
    const bool last_key = next_key == out->image.back().first;
    if (last_key != ((flags & XRBT_RD_LASTKEY) == XRBT_RD_LASTKEY))
      return fail(from + "flags 0x" + hex(flags) + " for a resume key " +
                  (last_key ? "equal to" : "other than") + " the image's last");
    return true;
  }

  // A whole listing with no change between the calls: every name exactly
  // once, in tree order, never starting over, and flag 1 at the end.
  void list_whole() {
    const std::string was = op_;
    op_ = was + " / whole listing";
    ++counts.listings, ++counts.whole_listings;
    std::vector<Entry> order;
    std::string e = check_tree(h_, &order);
    if (!e.empty()) {
      fail("tree check: " + e);
      return;
    }
    Resume at;
    std::vector<Name> all;
    uint32_t prev_flags = 0;
    for (size_t calls = 0;; ++calls) {
      if (calls > h_.blocks.size() * images_per_block() + 1) {
        fail("listing does not end");
        return;
      }
      Listed l;
      if (!readdir_call(at, order, &l)) return;
      if (l.flags & XRBT_RD_RESTARTED) {
        fail("a listing without changes started over");
        return;
      }
      if (calls > 0 && (prev_flags & XRBT_RD_LASTKEY) != XRBT_RD_LASTKEY) {
        // This image is the block the previous call looked at to resume.
        const bool shared = l.image.size() > 1 && l.image[0].first == l.image[1].first;
        if (shared != ((prev_flags & XRBT_RD_SHARED) != 0)) {
          fail("flags 0x" + hex(prev_flags) + " before a block whose first two keys are " +
               (shared ? "equal" : "different"));
          return;
        }
      }
      all.insert(all.end(), l.names.begin(), l.names.end());
      if (l.end) break;
      prev_flags = l.flags;
      at = l.next;
    }
    if (all.size() != order.size())
      fail("whole listing gave " + std::to_string(all.size()) + " names of " +
           std::to_string(order.size()));
    if (fail_.empty()) op_ = was;
  }

  void list_start(bool from_old_point) {
    op_ = "listing";
    ++counts.listings;
    listing_ = Listing{};
    if (from_old_point) {
      ++counts.old_points;
      listing_.at = old_points_[rng_.in(0, old_points_.size() - 1)];
    }
    std::vector<Entry> order;
    check_tree(h_, &order);
    bool gone = false;
    for (size_t i = resume_index(order, listing_.at, &gone); i < order.size(); ++i)
      listing_.expected.push_back(order[i].name);
    listing_.active = true;
  }

  // One more call of the listing under way. Every name comes at most once
  // (but those of a key the listing started over at), and at the end every
  // name that was there from the start point on, and was neither created
  // nor removed since, has come.
  void list_next() {
    op_ = "listing";
    Listing& li = listing_;
    if (li.at.named && rng_.chance(10) && dir_.count(li.at.name)) {
      dir_remove(li.at.name);  // the name to resume from goes
      if (!fail_.empty()) return;
      op_ = "listing";
    }
    std::vector<Entry> order;
    std::string e = check_tree(h_, &order);
    if (!e.empty()) {
      fail("tree check: " + e);
      return;
    }
    // Calls move forward but for a start-over, which goes back to the
    // first entry of its key.
    if (++li.calls > 2 * h_.blocks.size() * images_per_block() + 8) {
      fail("listing does not end");
      return;
    }
    Listed l;
    if (!readdir_call(li.at, order, &l)) return;
    if (l.flags & XRBT_RD_RESTARTED) {
      li.started_over.insert(li.at.key);
      li.calls = 0;
    }
    for (const Name& n : l.names)
      if (!li.seen.insert(n.second).second && !li.started_over.count(n.first) &&
          !li.touched.count(n.second)) {
        fail("listing gives a " + std::to_string(n.second.size()) + "-byte name of 0x" +
             hex(n.first) + " twice");
        return;
      }
    if (!l.end) {
      li.at = l.next;
      if (old_points_.size() < 8)
        old_points_.push_back(l.next);
      else if (rng_.chance(30))
        old_points_[rng_.in(0, old_points_.size() - 1)] = l.next;
      return;
    }
    li.active = false;
    for (const std::string& n : li.expected)
      if (!li.touched.count(n) && !li.seen.count(n)) {
        fail("listing misses a " + std::to_string(n.size()) + "-byte name of 0x" +
             hex(dir_key(n)) + " that was there throughout");
        return;
      }
  }

  // Listings run beside the other operations: one under way goes on by a
  // call or a few on some steps, so the tree changes between its calls.
  void listing_tick() {
    if (listing_.active) {
      if (rng_.chance(3)) {
        listing_.active = false;  // given up; its point may be resumed later
        return;
      }
      if (rng_.chance(50))
        for (int i = static_cast<int>(rng_.in(1, 3)); i > 0 && listing_.active && fail_.empty();
             --i)
          list_next();
      return;
    }
    if (!rng_.chance(3)) return;
    const int r = static_cast<int>(rng_.in(0, 99));
    if (r < 40)
      list_whole();
    else
      list_start(r >= 80 && !old_points_.empty());
  }

  // A listing driven to its end with changes made between its first calls:
  // names added and removed (the resume name now and then), now and then a
  // run of hashes or the whole directory removed and names grown again.
  void listing_with_changes() {
    ++counts.changed_listings;
    list_start(!old_points_.empty() && rng_.chance(20));
    size_t calls = 0;
    while (listing_.active && fail_.empty()) {
      list_next();
      if (!listing_.active || !fail_.empty()) break;
      if (++calls > 3 * (h_.blocks.size() + 2)) continue;  // the rest ends the listing
      int k = static_cast<int>(rng_.in(0, 4));
      if (rng_.chance(2)) {
        if (rng_.chance(20)) {
          while (!dir_.empty() && fail_.empty()) dir_remove(dir_names_.back());
        } else {
          remove_run(4);
        }
        k = static_cast<int>(rng_.in(0, 30));
      }
      for (int i = 0; i < k && fail_.empty(); ++i) {
        if (rng_.chance(50) || dir_.empty())
          dir_create_name(new_name());
        else if (rng_.chance(30) && listing_.at.named && dir_.count(listing_.at.name))
          dir_remove(listing_.at.name);
        else
          dir_remove(dir_names_[rng_.in(0, dir_names_.size() - 1)]);
      }
    }
  }

  // ---------------------------------------------------------------------
  // pb trees: key -> ids (several records may share a key).

  uint64_t pb_key() {
    switch (s_.style) {
      case SPREAD: {
        const uint64_t k = rng_.next();
        return k == 0 || k == XRBT_MAX_KEY ? 1 : k;
      }
      case SPREAD_EDGES: {
        const uint64_t r = rng_.in(0, 99);
        if (r < 2) return rng_.chance(50) ? 0 : 1;
        if (r < 4) return XRBT_MAX_KEY;
        if (r < 6) return XRBT_MAX_KEY - 1;
        return rng_.next();
      }
      case FEW_SKEWED: return 0x10 + skewed(rng_.next(), s_.keys) * 0x1000;
      case FEW_EVEN:
        if (s_.keys > 2 && rng_.chance(3)) return XRBT_MAX_KEY;
        return 0x100 + rng_.in(0, s_.keys - 1) * 0x100;
      case FEW_EDGES: {
        const uint64_t i = rng_.in(0, s_.keys - 1);
        if (i == s_.keys - 1 && s_.keys > 3) return XRBT_MAX_KEY - 1;
        return i * 1000;
      }
      case TOP: return XRBT_MAX_KEY - rng_.in(0, s_.keys - 1);
    }
    return 1;
  }
  uint64_t pick_existing_pb_key() {
    auto it = pb_.begin();
    std::advance(it, static_cast<long>(rng_.in(0, pb_.size() - 1)));
    return it->first;
  }
  // An existing key, a key between keys, or a new one.
  uint64_t pick_pb_key() {
    if (pb_.empty() || rng_.chance(25)) return rng_.chance(50) ? pb_key() : pb_key() + 1;
    return pick_existing_pb_key();
  }
  uint64_t new_pb_key_or_existing() {
    return pb_.empty() || rng_.chance(70) ? pb_key() : pick_pb_key();
  }

  int pb_find(uint64_t* key, uint32_t flags, uint64_t* id, xrbt_cursor_t** cur = nullptr) {
    std::vector<uint8_t> rec(s_.rs + 1);
    int err = 0;
    int rc = xrbt_lookup(&h_.tree, h_.fh(), key, nullptr, 0, rec.data(), flags, cur, &err);
    if (rc != 0) {
      if (rc != -err)
        fail("lookup result " + std::to_string(rc) + " with error " + std::to_string(err));
      return err;
    }
    *id = id_of(rec.data(), s_.rs);
    return 0;
  }
  // The model's record of key with id (any of the key's for records without
  // an id); end() when there is none.
  std::multimap<uint64_t, uint64_t>::iterator pb_find_model(uint64_t key, uint64_t id) {
    auto [a, b] = pb_.equal_range(key);
    for (; a != b; ++a)
      if (a->second == id) return a;
    return pb_.end();
  }
  bool pb_has(uint64_t key, uint64_t id) { return pb_find_model(key, id) != pb_.end(); }

  void pb_insert(uint64_t key) {
    op_ = "insert 0x" + hex(key);
    const uint64_t id = s_.rs >= 8 ? next_id_++ : kNoId;
    std::vector<uint8_t> r = record_of(s_.rs, s_.rs >= 8 ? id : next_id_++);
    int err = 0;
    if (xrbtree_insert(&h_.tree, h_.fh(), key, nullptr, 0, r.data(), 0, &err) != 0) {
      if (!refused_at_limit(err)) fail("insert failed: " + std::to_string(err));
      return;
    }
    pb_.emplace(key, id);
    counts.most = std::max(counts.most, pb_.size());
    ++counts.inserts;
    uint64_t k = key, got = 0;
    const int e = pb_find(&k, 0, &got);
    if (e != 0 || !pb_has(key, got))
      fail("key not found right after its insert: " + std::to_string(e));
  }

  // Removes one record of key through an exact-lookup cursor, or through a
  // next-key cursor from key (which takes a record of the next key above).
  void pb_remove(uint64_t key, bool by_next) {
    op_ = std::string(by_next ? "remove next above 0x" : "remove 0x") + hex(key);
    uint64_t k = key, id = 0;
    xrbt_cursor_t* c = nullptr;
    const int e = pb_find(&k, by_next ? XRBT_LOOKUP_NEXT : 0, &id, &c);
    auto want = by_next ? pb_.upper_bound(key) : pb_.find(key);
    if (want == pb_.end()) {
      if (e != W_ENOENT) fail("found 0x" + hex(k) + " where the model has none: " + std::to_string(e));
      if (c) xrbtree_rele(&c);
      return;
    }
    if (e != 0) {
      fail("key 0x" + hex(want->first) + " (" + std::to_string(pb_.count(want->first)) +
           " records) not found for removal: " + std::to_string(e));
      return;
    }
    if (k != want->first) {
      xrbtree_rele(&c);
      fail("cursor on key 0x" + hex(k) + ", want 0x" + hex(want->first));
      return;
    }
    auto it = pb_find_model(k, id);
    if (it == pb_.end()) {
      xrbtree_rele(&c);
      fail("removal found a record that is not the key's");
      return;
    }
    if (by_next) counts.events.next_key(map_, order_, h_.root_addr, key, k);
    xrbtree_remove(&c);
    if (c != nullptr) fail("cursor not freed by remove");
    pb_.erase(it);
    ++counts.removes;
    if (by_next) ++counts.by_next;
  }

  // Removes the record at index idx of data block blk through a cursor of
  // xrbt_lookup_block; it must be the record of key with that id.
  void pb_remove_at(uint64_t key, uint64_t blk, int idx, uint64_t id) {
    op_ = "remove by block 0x" + hex(blk) + " index " + std::to_string(idx);
    if (!pb_has(key, id)) return;  // gone since it was planned
    const uint8_t* b = h_.block(blk);
    if (b == nullptr || idx >= md::get_be16(b, XRBTPB_ENTS) ||
        xrbt_pb_key_get(b, idx).key != key ||
        id_of(b + xrbt_pb_key_get(b, idx).offs, s_.rs) != id) {
      fail("record is not key 0x" + hex(key) + " record " + std::to_string(id));
      return;
    }
    uint64_t k = key;
    xrbt_cursor_t* c = nullptr;
    int err = 0;
    if (xrbt_lookup_block(&h_.tree, h_.fh(), &k, blk, idx, 0, &c, &err) != 0) {
      fail("record of key 0x" + hex(key) + " not had: " + std::to_string(err));
      return;
    }
    xrbtree_remove(&c);
    if (c != nullptr) fail("cursor not freed by remove");
    pb_.erase(pb_find_model(key, id));
    ++counts.removes, ++counts.by_block;
  }

  // A record at a random index of a random data block of the chain.
  void pb_remove_by_block() {
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> blocks;
    if (!chain_blocks(&blocks) || blocks.empty()) return;
    const auto& [blk, bytes] = blocks[rng_.in(0, blocks.size() - 1)];
    const int ents = md::get_be16(bytes.data(), XRBTPB_ENTS);
    if (ents == 0) return;
    const int i = static_cast<int>(rng_.in(0, static_cast<uint64_t>(ents) - 1));
    const xrbt_pb_key_t pk = xrbt_pb_key_get(bytes.data(), i);
    const uint64_t id = id_of(bytes.data() + pk.offs, s_.rs);
    if (!pb_has(pk.key, id)) {
      fail("the chain holds a record the model lacks");
      return;
    }
    pb_remove_at(pk.key, blk, i, id);
  }

  void pb_update_key(uint64_t key) {
    op_ = "update 0x" + hex(key);
    uint64_t k = key, id = 0;
    xrbt_cursor_t* c = nullptr;
    const int e = pb_find(&k, 0, &id, &c);
    if (!pb_.count(key)) {
      if (c) xrbtree_rele(&c);
      return;
    }
    auto it = pb_find_model(key, id);
    if (e != 0 || it == pb_.end()) {
      fail("key to update not found: " + std::to_string(e));
      if (c) xrbtree_rele(&c);
      return;
    }
    const uint64_t nid = s_.rs >= 8 ? next_id_++ : kNoId;
    std::vector<uint8_t> r = record_of(s_.rs, s_.rs >= 8 ? nid : next_id_++);
    xrbtree_update(&c, r.data());
    it->second = nid;
    ++counts.updates;
  }
  void pb_update() {
    if (!pb_.empty()) pb_update_key(pick_existing_pb_key());
  }

  void pb_lookup(uint64_t key) {
    op_ = "lookup 0x" + hex(key);
    uint64_t k = key, id = 0;
    const int e = pb_find(&k, 0, &id);
    ++counts.lookups;
    if (!pb_.count(key)) {
      if (e != W_ENOENT) fail("absent key found: " + std::to_string(e));
    } else if (e != 0) {
      fail("key not found: " + std::to_string(e));
    } else if (!pb_has(key, id)) {
      fail("lookup returned a record of another key");
    }
  }

  // Next-key lookup: the first key above the one asked for.
  void pb_next(uint64_t key) {
    op_ = "next-key lookup from 0x" + hex(key);
    uint64_t k = key, id = 0;
    const int e = pb_find(&k, XRBT_LOOKUP_NEXT, &id);
    ++counts.next_keys;
    auto it = pb_.upper_bound(key);
    if (it == pb_.end()) {
      if (e != W_ENOENT) fail("next key after the largest: " + std::to_string(e) + " key 0x" + hex(k));
    } else if (e != 0) {
      fail("next key not found: " + std::to_string(e));
    } else if (k != it->first) {
      fail("next key is 0x" + hex(k) + ", want 0x" + hex(it->first));
    } else if (!pb_has(k, id)) {
      fail("next-key lookup returned a record of another key");
    } else {
      counts.events.next_key(map_, order_, h_.root_addr, key, k);
    }
  }

  // A walk over every key with next-key lookups, each from the key found
  // (from 0 first, which finds the keys above it).
  void pb_walk() {
    op_ = "next-key walk";
    uint64_t k = 0;
    auto it = pb_.upper_bound(0);
    for (size_t n = 0; n <= pb_.size(); ++n) {
      uint64_t found = k, id = 0;
      const int e = pb_find(&found, XRBT_LOOKUP_NEXT, &id);
      if (it == pb_.end()) {
        if (e != W_ENOENT) fail("walk goes on after the largest key: 0x" + hex(found));
        break;
      }
      if (e != 0 || found != it->first) {
        fail("walk from 0x" + hex(k) + " gives 0x" + hex(found) + " (" + std::to_string(e) +
             "), want 0x" + hex(it->first));
        break;
      }
      counts.events.next_key(map_, order_, h_.root_addr, k, found);
      k = found;
      it = pb_.upper_bound(k);
    }
    ++counts.walks;
  }

  // ---------------------------------------------------------------------
  // Runs, growth to the limit and drains (both kinds).

  // The model's records in tree order: key (hash), name, id.
  using Rec = std::tuple<uint64_t, std::string, uint64_t>;
  std::vector<Rec> model_order() const {
    std::vector<Rec> v;
    if (is_pb_) {
      for (auto& [k, id] : pb_) v.emplace_back(k, "", id);
    } else {
      for (auto& [n, r] : dir_) v.emplace_back(r.key, n, r.id);
      std::sort(v.begin(), v.end());
    }
    return v;
  }

  // Removes one record of the model: a directory name exactly or ignoring
  // case; a pb record exactly or through the next-key cursor from just below
  // its key.
  void remove_rec(const Rec& e) {
    if (!is_pb_) {
      if (dir_.count(std::get<1>(e))) dir_remove(std::get<1>(e), rng_.chance(30));
      return;
    }
    const uint64_t k = std::get<0>(e);
    if (!pb_.count(k)) return;
    if (k != 0 && rng_.chance(40) && pb_.lower_bound(k - 1) == pb_.find(k))
      pb_remove(k - 1, true);
    else
      pb_remove(k, false);
  }

  // A contiguous run of records in tree order removed, forwards or
  // backwards: a prefix, a suffix or a middle part (how 0..2; 3: from a
  // random record on, up to half the tree; 4: the records of one key, or of
  // the keys from one up to 0x30000 above it), which empties neighbouring
  // blocks and subtrees.
  void remove_run(uint64_t how) {
    auto v = model_order();
    if (v.size() < 2) return;
    ++counts.runs_removed;
    const size_t n = v.size();
    size_t at, len;
    if (how == 4) {
      at = rng_.in(0, n - 1);
      const uint64_t lo = std::get<0>(v[at]);
      const uint64_t hi = rng_.chance(50) ? lo : lo + rng_.in(0, 0x30000);
      while (at > 0 && std::get<0>(v[at - 1]) == lo) --at;
      len = 0;
      while (at + len < n && std::get<0>(v[at + len]) <= hi) ++len;
    } else if (how == 3) {
      at = rng_.in(0, n - 1);
      len = std::min<size_t>(n - at, rng_.in(1, std::max<size_t>(1, n / 2)));
    } else {
      len = rng_.in(n / 8 + 1, std::max<size_t>(n / 8 + 1, n * 7 / 8));
      at = how == 0 ? 0 : how == 1 ? n - len : rng_.in(0, n - len);
    }
    std::vector<Rec> run(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + len));
    if (rng_.chance(50)) std::reverse(run.begin(), run.end());
    for (const Rec& e : run) {
      if (!fail_.empty()) return;
      remove_rec(e);
      if (fail_.empty() && every_ == 1 && rng_.chance(10)) invariants();
    }
  }

  // Records again: pb keys ascending or descending in steps (0: equal keys)
  // from the largest or smallest key or a new one; directories new names.
  void grow_run() {
    ++counts.runs_grown;
    const int count = static_cast<int>(rng_.in(5, 60));
    if (!is_pb_) {
      for (int i = 0; i < count && fail_.empty(); ++i) dir_create_name(new_name());
      return;
    }
    uint64_t k = pb_.empty() || rng_.chance(30)
                     ? pb_key()
                     : (rng_.chance(50) ? pb_.rbegin()->first : pb_.begin()->first);
    const bool up = rng_.chance(50);
    const uint64_t step =
        rng_.chance(30) ? 0 : s_.style == SPREAD || s_.style == SPREAD_EDGES ? rng_.in(1, 1000) : 1;
    for (int i = 0; i < count && fail_.empty(); ++i) {
      pb_insert(k);
      if (step == 0 && rng_.chance(70)) continue;
      k = up ? k + std::max<uint64_t>(step, 1) : k - std::max<uint64_t>(step, 1);
    }
  }

  // Records in key order until the tree refuses one at its depth limit:
  // the refusal leaves every record in place and the tree sound; then the
  // tree is drained again from its deepest shape.
  void grow_to_limit() {
    ++counts.to_limit;
    const uint64_t before = counts.limit_refused;
    uint64_t k = pb_key();
    for (int i = 0; i < 4000 && fail_.empty() && counts.limit_refused == before; ++i) {
      pb_insert(k);
      if (s_.keys == 0 || rng_.chance(40)) k += rng_.in(1, 3);
    }
    if (fail_.empty()) invariants();
    if (fail_.empty()) full_check();
    while (!pb_.empty() && fail_.empty()) {
      auto it = pb_.begin();
      std::advance(it, rng_.in(0, std::min<size_t>(pb_.size() - 1, 64)));
      pb_remove(it->first, false);
      if (fail_.empty() && (pb_.size() < 16 || rng_.chance(1))) invariants();
    }
  }

  // Everything removed: in tree order (forwards or backwards) or from
  // random places, the tree checked on the way (after every removal at the
  // end of a run).
  void drain(bool final) {
    op_ = "drain";
    ++counts.drains;
    const int how = static_cast<int>(rng_.in(0, 2));
    // (The churning shapes walk the tree after every removal, as after every
    // step: the emptied root is the shape the regrowth starts from.)
    if (s_.mix == CHURN) final = true;
    while (fail_.empty() && size() > 0) {
      if (how == 2) {
        if (is_pb_)
          pb_remove(pick_existing_pb_key(), false);
        else
          dir_remove(dir_names_[rng_.in(0, dir_names_.size() - 1)]);
        if (fail_.empty() && (final || rng_.chance(20)) && rng_.chance(100 / every_)) invariants();
        continue;
      }
      // (A removal ignoring case may take another variant of a name: what
      // is left goes in the next round.)
      auto v = model_order();
      if (how == 1) std::reverse(v.begin(), v.end());
      for (const Rec& e : v) {
        if (!fail_.empty()) break;
        remove_rec(e);
        if (fail_.empty() && (final || rng_.chance(20)) && rng_.chance(100 / every_)) invariants();
      }
    }
    if (fail_.empty() && size() != 0) fail(std::to_string(size()) + " records left after a drain");
    if (fail_.empty()) invariants();
    if (fail_.empty()) full_check();
  }

  // ---------------------------------------------------------------------
  // Both kinds.

  // Every data block of the chain from block 0, each once, with its number.
  bool chain_blocks(std::vector<std::pair<uint64_t, std::vector<uint8_t>>>* out) {
    uint64_t blk = 0;
    std::set<uint64_t> seen;
    for (;;) {
      uint64_t nb = blk, next = 0;
      uint8_t* bytes = nullptr;
      int err = 0;
      void* bp = xrbtree_get_data_block(&h_.tree, h_.fh(), &nb, &next, &bytes, &err);
      if (bp == nullptr) {
        if (blk == 0 && size() == 0 && err == W_ENOENT) return true;  // no root or no data
        return fail("data block 0x" + hex(blk) + " not had: " + std::to_string(err));
      }
      out->emplace_back(nb, std::vector<uint8_t>(bytes, bytes + h_.tree.bsize));
      xrbtree_rele_data_block(&h_.tree, h_.fh(), bp);
      if (!seen.insert(nb).second || seen.size() > h_.blocks.size())
        return fail("data chain loops");
      if (next == 0) return true;
      blk = next;
    }
  }

  // The data-block chain from block 0: every record once.
  void chain_walk() {
    const std::string was = op_;
    op_ = "data-chain walk";
    ++counts.chain_walks;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> blocks;
    if (!chain_blocks(&blocks)) return;
    std::vector<Rec> got;
    const xrbt_dataops_t& ops = is_pb_ ? xrbt_pb_dataops : xrbt_dir_dataops;
    for (auto& [blk, b] : blocks) {
      int pos = 0, r;
      std::vector<uint8_t> rec(s_.rs + 1);
      alignas(8) char name[XRBT_DIR_NAME_MAX + 8];
      while ((r = ops.data_scan(&h_.tree, b.data(), &pos, name, rec.data())) > 0) {
        const uint64_t id = id_of(rec.data(), s_.rs);
        if (is_pb_) {
          uint64_t key;
          std::memcpy(&key, name, 8);
          got.emplace_back(key, "", id);
        } else {
          got.emplace_back(dir_key(name), name, id);
        }
      }
      if (r < 0) {
        fail("scan of data block failed");
        return;
      }
    }
    std::sort(got.begin(), got.end());
    auto want = model_order();
    std::sort(want.begin(), want.end());
    if (got != want)
      fail("data chain holds " + std::to_string(got.size()) + " records, want " +
           std::to_string(want.size()));
    if (fail_.empty()) op_ = was;
  }

  // The name (directory) or key (pb) of a record found by its bytes.
  void find_name() {
    op_ = "find name";
    if (size() == 0 || s_.rs < 8) return;
    ++counts.find_names;
    uint64_t id;
    std::string want;
    if (is_pb_) {
      auto it = pb_.begin();
      std::advance(it, static_cast<long>(rng_.in(0, pb_.size() - 1)));
      id = it->second;
      want = hex(it->first);
    } else {
      want = dir_names_[rng_.in(0, dir_names_.size() - 1)];
      id = dir_[want].id;
    }
    std::vector<uint8_t> r = record_of(s_.rs, id);
    char name[XRBT_DIR_NAME_MAX + 8] = {};
    int err = 0;
    if (xrbtree_find_name(&h_.tree, h_.fh(), name, r.data(), &err) != 0) {
      fail("record not found by its bytes: " + std::to_string(err));
      return;
    }
    std::string got;
    if (is_pb_) {
      uint64_t key;
      std::memcpy(&key, name, 8);
      got = hex(key);
    } else {
      got = name;
    }
    if (got != want) fail("find name gives another entry");
  }

  // Every record reached through the entries: exact lookups of every key
  // or name (names also ignoring case, in the other case, with the stored
  // form copied back; not found in the other case without the flag), absent
  // keys and names not found, next-key lookups from every key, from just
  // below it and from 0 and a walk over all keys, the data chain, and a
  // whole directory listing.
  void full_check() {
    const std::string was = op_;
    op_ = was + " / full check";
    ++counts.full_checks;
    if (is_pb_) {
      std::set<uint64_t> keys;
      for (auto& [k, id] : pb_) keys.insert(k);
      // (The walk makes the next-key lookups from every key.)
      for (uint64_t k : keys) {
        pb_lookup(k);
        for (uint64_t probe : {k - 1, k + 1})
          if (!pb_.count(probe)) pb_lookup(probe);
        if (k != 0 && !pb_.count(k - 1)) pb_next(k - 1);
        if (!fail_.empty()) return;
      }
      for (int i = 0; i < 6 && fail_.empty(); ++i) pb_lookup(pb_key() + (rng_.chance(50) ? 1 : 0));
      pb_walk();
    } else {
      for (const std::string& n : std::vector<std::string>(dir_names_)) {
        dir_lookup_exact(n);
        if (!fail_.empty()) return;
        const std::string f = flip(n);
        dir_lookup_nocase(f);
        if (f != n && !dir_.count(f)) dir_lookup_exact(f);  // not found without the flag
        if (!fail_.empty()) return;
      }
      for (int i = 0; i < 4 && fail_.empty(); ++i) dir_lookup_exact(new_name());
      if (fail_.empty() && !listing_.active) list_whole();
    }
    if (fail_.empty()) chain_walk();
    if (fail_.empty()) op_ = was;
  }

  // ---------------------------------------------------------------------
  // Planned operations: whole subtrees removed and records grown again. Each
  // goes as one step, checked as every step is.

  template <typename F>
  void plan(F&& f) {
    plan_.add(std::forward<F>(f));
  }

  // Removes every record under block addr (directory entries by name, pb
  // records by block and index, as records of one key may stand in other
  // subtrees too), then grows records again above the last key of a node
  // that the removal left with a last key below its bound. Removals go on (a
  // few rounds at most) while the block still stands.
  void plan_remove_under(uint64_t addr, int round) {
    auto it = map_.find(addr);
    if (it == map_.end() || it->second.first == it->second.end || round > 3) {
      plan([this] { plan_regrow(); });
      return;
    }
    if (!is_pb_) {
      for (size_t i = it->second.first; i < it->second.end; ++i)
        plan([this, n = order_[i].name] { dir_remove(n); });
    } else {
      // By block and index, last first, so that the indexes stay.
      for (auto& [blk, p] : map_) {
        if (p.node || p.first < it->second.first || p.end > it->second.end) continue;
        for (size_t i = p.end; i-- > p.first;)
          plan([this, k = order_[i].key, blk = blk, idx = static_cast<int>(i - p.first),
                id = id_of(order_[i].record.data(), s_.rs)] { pb_remove_at(k, blk, idx, id); });
      }
    }
    plan([this, addr, round] { plan_remove_under(addr, round + 1); });
  }

  // A whole subtree: the root's last child's, or the last child's of some
  // node whose children are nodes (so that a node is left with a last key
  // below its bound); in a tree of two levels a data block.
  void plan_prune() {
    const uint64_t target =
        xrbt_test::prune_target(map_, h_.root_addr, rng_.chance(50), rng_.next());
    if (target == 0) return;
    ++counts.prunes;
    plan_remove_under(target, 0);
  }

  // Records again above the last key S of a node whose last key is below its
  // bound: they go to its last child. pb trees take distinct keys above S, or
  // a run of records of key S and a few keys above it, then next-key lookups
  // from S; directories take names whose key lies above S, or equals it.
  void plan_regrow() {
    std::vector<const xrbt_test::Placed*> shorts, equal;
    for (auto& [addr, p] : map_) {
      if (!p.short_key()) continue;
      shorts.push_back(&p);
      const size_t n = p.children.size();
      if (n >= 2 && map_.at(p.children[n - 2]).hi == p.last_key) equal.push_back(&p);
    }
    if (shorts.empty()) return;
    ++counts.regrowths;
    if (is_pb_ && !equal.empty() && rng_.chance(35)) {
      // A node ending in children of one key S, the last of which holds
      // records up to the node's bound: a few keys above S go there, and a
      // next-key lookup from S passes the others but not that one.
      const xrbt_test::Placed& p = *equal[rng_.in(0, equal.size() - 1)];
      const uint64_t s = p.last_key, top = s + rng_.in(1, 3);
      for (uint64_t k = s + 1; k <= top && k <= p.hi && k != XRBT_MAX_KEY; ++k)
        plan([this, k] { pb_insert(k); });
      plan([this, s] { pb_next(s); });
      return;
    }
    const xrbt_test::Placed& p = *shorts[rng_.in(0, shorts.size() - 1)];
    const uint64_t s = p.last_key, hi = p.hi;
    const int per_block = static_cast<int>(
        (s_.bsize - (is_pb_ ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE)) /
        (is_pb_ ? XRBTPBK_SIZE + s_.rs : XRBTDDK_SIZE + s_.rs + (s_.minlen + maxlen_) / 2));
    // 0 distinct keys in steps above S, 1 a run at S and a few above, 2
    // keys spread above S.
    const int r = static_cast<int>(rng_.in(0, 99)), mode = r < 40 ? 0 : r < 65 ? 1 : 2;
    const int n = std::max(per_block, 2) * static_cast<int>(rng_.in(2, 4));
    if (is_pb_) {
      std::vector<uint64_t> keys;
      if (mode == 1) {
        keys.assign(static_cast<size_t>(n / 2), s);
        for (uint64_t k = s + 1; k <= s + 3 && k <= hi && k != XRBT_MAX_KEY; ++k) keys.push_back(k);
      } else {
        const uint64_t step = rng_.in(1, 9), room = hi - s;
        for (int i = 1; i <= n; ++i) {
          const uint64_t d = mode == 0 ? step * static_cast<uint64_t>(i)
                                       : rng_.in(1, std::min<uint64_t>(room, 1 << 20));
          if (d > room || s + d == XRBT_MAX_KEY) break;
          keys.push_back(s + d);
        }
      }
      for (uint64_t k : keys) plan([this, k] { pb_insert(k); });
      plan([this, s] { pb_next(s); });
      if (mode == 1) plan([this, s] { pb_next(s + 1); });
      plan([this] { pb_walk(); });
      return;
    }
    // Names of keys above S (or at S): random names until enough are found.
    std::vector<std::string> names;
    for (int tries = 0; tries < 60 * n && static_cast<int>(names.size()) < n; ++tries) {
      std::string nm = new_name();
      if (static_cast<int>(nm.size()) > longest_ || dir_.count(nm)) continue;
      const uint64_t k = dir_key(nm);
      if (mode == 1 ? k == s : (k > s && k <= hi)) names.push_back(nm);
    }
    for (const std::string& nm : names) plan([this, nm] { dir_create_name(nm); });
  }

  // The whole tree against the model, and the host's state.
  void invariants() {
    ++counts.checks;
    if (!g_asserts.empty()) {
      fail(g_asserts.front());
      return;
    }
    if (h_.live_holds() != 0 || !h_.violations.empty()) {
      fail("host: " + (h_.violations.empty() ? std::string("blocks still held") : h_.violations[0]));
      return;
    }
    std::vector<Entry> got;
    TreeMap map;
    std::string e = check_tree(h_, &got, true, &map);
    if (!e.empty()) {
      fail("tree check: " + e);
      return;
    }
    counts.events.observe(map_, map, h_.root_addr);
    map_ = std::move(map);
    if (h_.live_allocs() != 0) {
      fail("host memory not given back");
      return;
    }
    if (got.size() != size()) {
      fail("tree holds " + std::to_string(got.size()) + " records, model " +
           std::to_string(size()));
      return;
    }
    std::vector<Rec> have;
    have.reserve(got.size());
    for (const Entry& x : got) have.emplace_back(x.key, x.name, id_of(x.record.data(), s_.rs));
    std::sort(have.begin(), have.end());
    auto want = model_order();
    std::sort(want.begin(), want.end());
    if (have != want) {
      std::string d;
      std::vector<Rec> only;
      std::set_difference(have.begin(), have.end(), want.begin(), want.end(),
                          std::back_inserter(only));
      for (auto& x : only) d += " tree-only " + hex(std::get<0>(x)) + "/" + std::to_string(std::get<2>(x));
      only.clear();
      std::set_difference(want.begin(), want.end(), have.begin(), have.end(),
                          std::back_inserter(only));
      for (auto& x : only) d += " model-only " + hex(std::get<0>(x)) + "/" + std::to_string(std::get<2>(x));
      fail("tree and model hold different records" + d.substr(0, 400));
    }
    order_ = std::move(got);
    for (auto& [addr, p] : map_) counts.max_levels = std::max(counts.max_levels, p.depth + 1);
  }

  const Shape& s_;
  Rng rng_;
  MemHost h_;
  const bool is_pb_;
  int longest_ = 0, maxlen_ = 0, every_ = 1, full_every_ = 1;
  std::string fail_, op_;
  int step_ = 0;
  uint64_t next_id_ = 1;
  std::map<std::string, DirRec> dir_;
  std::vector<std::string> dir_names_;
  std::unordered_map<std::string, size_t> dir_index_;
  Listing listing_;
  std::vector<Resume> old_points_;
  std::multimap<uint64_t, uint64_t> pb_;
  // The tree as the last check found it: where each block stands, and the
  // records in tree order.
  TreeMap map_;
  std::vector<Entry> order_;
  model_run::Plan plan_;
};

class XrbtModel : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    g_asserts.clear();
    xrbt_assert_hook = note_assert;
  }
  void TearDown() override { xrbt_assert_hook = nullptr; }
};

TEST_P(XrbtModel, TreeAgreesWithItsModelAfterEveryStep) {
  const Shape& s = kShapes[GetParam()];
  const auto t0 = std::chrono::steady_clock::now();
  Counts all;
  const int seeds = model_run::seeds() * s.seeds;
  bool failed = false;
  for (int seed = 1; seed <= seeds && !failed; ++seed) {
    for (int tree = 0; tree < s.trees && !failed; ++tree) {
      g_asserts.clear();
      Checker c(s, static_cast<uint64_t>(seed) * 7919 + static_cast<uint64_t>(tree) * 104729 +
                       fnv(s.name));
      std::string failure = c.run(model_run::steps(s.steps));
      all.add(c.counts);
      EXPECT_EQ("", failure) << s.name << ", seed " << seed << ", tree " << tree;
      failed = !failure.empty();
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  using ull = unsigned long long;
  // Walks of each kind: case-insensitive lookups and listings of
  // directories, next-key lookups and walks of pb trees.
  char walks[384];
  if (s.kind == DIR)
    std::snprintf(walks, sizeof walks,
                  "%llu removed ignoring case, %llu case-insensitive lookups, %llu listings "
                  "(%llu whole, %llu from an earlier point, %llu with changes made between the "
                  "calls; %llu calls, %llu started over)",
                  ull{all.by_nocase}, ull{all.nocase}, ull{all.listings}, ull{all.whole_listings},
                  ull{all.old_points}, ull{all.changed_listings}, ull{all.listing_calls},
                  ull{all.started_over});
  else
    std::snprintf(walks, sizeof walks,
                  "%llu removed through a next-key cursor, %llu by block and index, %llu "
                  "next-key lookups, %llu walks",
                  ull{all.by_next}, ull{all.by_block}, ull{all.next_keys}, ull{all.walks});
  char line[1024];
  std::snprintf(line, sizeof line,
                "B-tree model \"%s\": %llu steps, %d seed(s) of %d tree(s), up to %d levels, up "
                "to %zu records; %llu inserts (%llu refused, %llu at the depth limit), %llu "
                "removes, %llu updates, %llu lookups, %s, %llu chain walks, %llu name searches, "
                "%llu runs removed, %llu runs grown, %llu grown to the depth limit, %llu drains, "
                "%llu subtrees removed, %llu regrown above a short last key, %llu tree checks, "
                "%llu full checks, %.1f s",
                s.name, ull{all.steps}, seeds, s.trees, all.max_levels, all.most, ull{all.inserts},
                ull{all.refused}, ull{all.limit_refused}, ull{all.removes}, ull{all.updates},
                ull{all.lookups}, walks, ull{all.chain_walks}, ull{all.find_names},
                ull{all.runs_removed}, ull{all.runs_grown}, ull{all.to_limit}, ull{all.drains},
                ull{all.prunes}, ull{all.regrowths}, ull{all.checks}, ull{all.full_checks}, secs);
  const bool pb = s.kind == PB;
  const std::string unjudged = model_run::shapes_unjudged();
  model_run::report(std::string(line) + "\n  shape events: " + all.events.text(pb) + unjudged);
  if (s.deep && !failed && unjudged.empty()) {
    EXPECT_EQ("", all.events.missing(pb, s.keys != 0))
        << s.name << ": shape events never reached";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, XrbtModel,
                         ::testing::Range(0, static_cast<int>(std::size(kShapes))),
                         [](const ::testing::TestParamInfo<int>& i) {
                           std::string n = kShapes[i.param].name;
                           std::string out;
                           for (char ch : n)
                             if (std::isalnum(static_cast<unsigned char>(ch))) out += ch;
                           return out.substr(0, 48);
                         });

}  // namespace
