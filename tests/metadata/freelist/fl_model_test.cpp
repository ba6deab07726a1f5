// Model-based checker of the free-inode list over the real code and the
// in-memory B-tree host: random frees (Free and Pending Free), allocations
// (first free, by number, near a number, from the Pending list), tests,
// Pending walks, whole chunks added, fl_check and fl_print_list, compared
// after every step with two sets of inode numbers; the tree is walked after
// each step and every chunk record must agree with the sets (count equal to
// its bits, no empty chunk kept).
//
// The shapes vary the inode size (so FL_BITS and the chunk record size), the
// inodes per file-system block (which decides whether the first chunk of
// stripe group 0 has key 2) and the tree's block size, down to blocks that
// hold a handful of chunks, so the tree grows three levels deep. While the
// list churns, every inode of the chunks under the root's last entry (or
// under some node's last entry) is allocated, which removes that subtree and
// leaves a node whose last key is below its bound, and then one inode of
// each of those chunks is freed again, in order, which grows that node's
// last child. The shape events reached are printed (tree_events.h); the
// deep shapes must reach each but the next-key ones in builds without
// sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/freelist/fl.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "tests/metadata/btree/model_run.h"
#include "tests/metadata/btree/tree_events.h"
#include "tests/metadata/btree/xrbt_test_host.h"
#include "winsim/status.h"

using model_run::Rng;
using xrbt_test::Entry;
using xrbt_test::MemHost;

namespace {

struct Shape {
  const char* name;
  int inode_size;
  uint32_t fs_block, tree_block;
  int chunks;  // chunks per stripe group the numbers are drawn from
  int steps;
  bool deep = false;  // must reach every shape event
};

const Shape kShapes[] = {
    {"512-byte inodes, 4 KiB blocks, 2 KiB tree blocks", 512, 4096, 2048, 12, 1500},
    {"512-byte inodes, 4 KiB blocks, 1 KiB tree blocks", 512, 4096, 1024, 40, 2500},
    {"1 KiB inodes, 2 KiB blocks, 1 KiB tree blocks", 1024, 2048, 1024, 24, 2000},
    {"4 KiB inodes, 4 KiB blocks, 512-byte tree blocks", 4096, 4096, 512, 60, 2500, true},
    {"2 KiB inodes, 16 KiB blocks, 384-byte tree blocks", 2048, 16384, 384, 80, 2500, true},
};

constexpr uint64_t kSgShift = 55;
constexpr uint64_t kIndexMask = (uint64_t{1} << 47) - 1;

struct Counts {
  uint64_t steps = 0, frees = 0, allocs = 0, near = 0, pending_allocs = 0, tests = 0,
           pending_walks = 0, chunks_added = 0, checks = 0, prints = 0, tree_checks = 0,
           prunes = 0;
  xrbt_test::TreeEvents events;
  int max_levels = 0;
  void add(const Counts& o) {
    steps += o.steps, frees += o.frees, allocs += o.allocs, near += o.near;
    pending_allocs += o.pending_allocs, tests += o.tests, pending_walks += o.pending_walks;
    chunks_added += o.chunks_added, checks += o.checks, prints += o.prints;
    tree_checks += o.tree_checks, prunes += o.prunes;
    events.add(o.events);
    max_levels = std::max(max_levels, o.max_levels);
  }
};

std::string hex(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%" PRIx64, v);
  return t;
}

class Checker {
 public:
  Checker(const Shape& s, uint64_t seed)
      : s_(s), rng_(seed), h_(XRBT_KIND_PB, s.tree_block, SIZEOF_FLBLOCK_STRUCT) {}

  // Grows, churns and drains the list, then grows it again from empty and
  // drains it once more; "" or the first failure. Planned operations go one
  // a step before the random ones.
  std::string run(int steps) {
    const int grow = steps / 2, churn = steps * 4 / 5, regrow = steps / 10;
    for (int i = 0; i < steps + regrow && fail_.empty(); ++i) {
      step_ = i;
      const int phase = i < grow ? 0 : i < churn ? 1 : i < steps ? 2 : 0;
      if (i == steps) {
        // Down to an empty tree (a keyless root node) and back.
        plan_.clear();
        drain();
      }
      if (plan_.empty() && phase == 1 && rng_.chance(5)) plan_prune();
      if (!fail_.empty()) break;
      if (!plan_.empty()) {
        plan_.run_next();
      } else {
        one_step(phase);
      }
      if (fail_.empty()) tree_agrees();
      if (fail_.empty() && i % 50 == 0) {
        check();
        print();
      }
      ++counts.steps;
    }
    plan_.clear();
    drain();
    return fail_;
  }

  // Everything left is allocated again, by number; then the list is checked.
  void drain() {
    op_ = "drain";
    while (fail_.empty() && !(free_.empty() && pending_.empty())) {
      bool pend = free_.empty();
      uint64_t n = pend ? *pending_.begin() : *free_.begin();
      alloc_by_number(n, pend ? FL_LIST_PENDING : FL_LIST_FREE);
      if (fail_.empty() && (free_.size() + pending_.size()) % 64 == 0) tree_agrees();
    }
    if (fail_.empty()) {
      check();
      print();
    }
  }

  Counts counts;

 private:
  bool fail(const std::string& what) {
    if (fail_.empty()) fail_ = "step " + std::to_string(step_) + " (" + op_ + "): " + what;
    return false;
  }

  // Numbers of the stripe groups 0, 1 and 5. With fewer than four inodes a
  // block, the first chunk of group 0 has key 0, which no next-key walk can
  // reach (it is where the list's walks start): its numbers stay in use.
  uint64_t number() {
    static const uint64_t sgs[] = {0, 1, 5};
    uint64_t sg = sgs[rng_.in(0, 2)];
    uint64_t chunk = rng_.in(0, static_cast<uint64_t>(s_.chunks) - 1);
    if (sg == 0 && chunk == 0 && InodesPerFsBlock < 4) chunk = 1;
    uint64_t idx = rng_.chance(20) ? rng_.in(0, 3) : rng_.in(0, FL_BITS - 1);
    return (sg << kSgShift) | (chunk * FL_BITS + idx);
  }
  // A number of a set, or a new one.
  uint64_t pick(const std::set<uint64_t>& from) {
    if (from.empty() || rng_.chance(30)) return number();
    auto it = from.lower_bound(number());
    return it == from.end() ? *from.begin() : *it;
  }
  std::set<uint64_t>& list(int l) { return l == FL_LIST_PENDING ? pending_ : free_; }
  static uint64_t plain(uint64_t n) { return n & ~(FL_MARKER_BIT | FL_GEN_BITS); }
  static uint64_t chunk_of(uint64_t n) {
    return (n & ~kIndexMask) | ((n & kIndexMask) / FL_BITS * FL_BITS);
  }

  // How many numbers of a set lie in n's chunk.
  static uint64_t in_chunk(const std::set<uint64_t>& from, uint64_t n) {
    uint64_t c = chunk_of(n);
    return static_cast<uint64_t>(std::distance(from.lower_bound(c), from.lower_bound(c + FL_BITS)));
  }

  void one_step(int phase) {
    static const int frees[] = {70, 40, 10};
    int r = static_cast<int>(rng_.in(0, 99));
    if (r < frees[phase])
      return rng_.chance(75) ? free_one(FL_LIST_FREE) : free_one(FL_LIST_PENDING);
    r = static_cast<int>(rng_.in(0, 99));
    if (r < 25) return alloc_first();
    if (r < 40) return alloc_by_number(pick(free_), FL_LIST_FREE);
    if (r < 55) return alloc_near();
    if (r < 62) return alloc_pending_first();
    if (r < 67) return alloc_by_number(pick(pending_), FL_LIST_PENDING);
    if (r < 80) return is_free();
    if (r < 92) return next_pending();
    if (r < 95 && free_.size() < 4 * FL_BITS) return add_chunk();
    check();
  }

  void free_one(int l) { free_number(rng_.chance(10) ? pick(list(l)) : number(), l); }

  void free_number(uint64_t n, int l) {
    op_ = l == FL_LIST_PENDING ? "free (pending)" : "free";
    int e = 0;
    int rc = fl_free_inode(&h_.tree, h_.fh(), n, l, &e);
    ++counts.frees;
    if (list(l).count(n)) {
      // A chunk whose every bit is set refuses as full before looking.
      int want = in_chunk(list(l), n) == FL_BITS ? W_E2BIG : W_EEXIST;
      if (rc != -1 || e != want) fail("freeing free " + hex(n) + ": " + std::to_string(e));
      return;
    }
    if (rc != 0) {
      fail("freeing " + hex(n) + " failed: " + std::to_string(e));
      return;
    }
    list(l).insert(n);
    if (fl_is_free(&h_.tree, h_.fh(), n, l, &e) != 0)
      fail(hex(n) + " not free right after it was freed: " + std::to_string(e));
  }

  // The first free inode: the smallest number of the Free list.
  void alloc_first() {
    op_ = "allocate";
    uint64_t n = 0;
    int e = 0;
    int rc = fl_alloc_inode(&h_.tree, h_.fh(), &n, FL_LIST_FREE, &e);
    ++counts.allocs;
    if (free_.empty()) {
      if (rc != -1 || e != W_ENOENT) fail("allocation from an empty Free list gave " + hex(n));
      return;
    }
    uint64_t want = *free_.begin();
    if (rc != 0 || n != want) {
      fail("allocation gave " + hex(n) + " (" + std::to_string(e) + "), want " + hex(want));
      return;
    }
    free_.erase(n);
  }

  void alloc_by_number(uint64_t n, int l) {
    // Number 0 asks for the first free inode of the list.
    if (n == 0) return l == FL_LIST_PENDING ? alloc_pending_first() : alloc_first();
    op_ = l == FL_LIST_PENDING ? "allocate pending by number" : "allocate by number";
    uint64_t got = n;
    int e = 0;
    int rc = fl_alloc_inode(&h_.tree, h_.fh(), &got, l, &e);
    ++counts.allocs;
    if (!list(l).count(n)) {
      if (rc != -1 || e != W_ENOENT) fail(hex(n) + " is not free, yet: " + std::to_string(e));
      return;
    }
    if (rc != 0 || got != n) {
      fail("allocating " + hex(n) + " gave " + hex(got) + " (" + std::to_string(e) + ")");
      return;
    }
    list(l).erase(n);
  }

  // Near n: the first free number at or after n in n's chunk, else the first
  // free number of a later chunk, else, from the start, of an earlier one.
  void alloc_near() {
    op_ = "allocate near";
    uint64_t asked = number();
    uint64_t n = asked;
    int e = 0;
    int rc = fl_alloc_near(&h_.tree, h_.fh(), &n, &e);
    ++counts.near;
    if (free_.empty()) {
      if (rc != -1 || e != W_ENOENT) fail("allocation near " + hex(asked) + " from an empty list");
      return;
    }
    uint64_t want;
    auto it = free_.lower_bound(asked);
    if (it != free_.end() && chunk_of(*it) == chunk_of(asked)) {
      want = *it;
    } else {
      auto later = free_.lower_bound(chunk_of(asked) + FL_BITS);
      want = later != free_.end() ? *later : *free_.begin();
    }
    if (rc != 0 || n != want) {
      fail("allocation near " + hex(asked) + " gave " + hex(n) + " (" + std::to_string(e) +
           "), want " + hex(want));
      return;
    }
    free_.erase(n);
  }

  // The first inode of the Pending Free list, its number carrying the key's
  // marker and generation bits.
  void alloc_pending_first() {
    op_ = "allocate pending";
    uint64_t n = 0;
    int e = 0;
    int rc = fl_alloc_inode(&h_.tree, h_.fh(), &n, FL_LIST_PENDING, &e);
    ++counts.pending_allocs;
    if (pending_.empty()) {
      if (rc != -1 || e != W_ENOENT)
        fail("allocation from an empty Pending list gave " + hex(n) + " (" + std::to_string(e) +
             ")");
      return;
    }
    uint64_t want = *pending_.begin();
    if (rc != 0 || plain(n) != want) {
      fail("pending allocation gave " + hex(n) + " (" + std::to_string(e) + "), want " + hex(want));
      return;
    }
    pending_.erase(want);
  }

  void is_free() {
    op_ = "is free";
    int l = rng_.chance(70) ? FL_LIST_FREE : FL_LIST_PENDING;
    uint64_t n = pick(list(l));
    int e = 0;
    int rc = fl_is_free(&h_.tree, h_.fh(), n, l, &e);
    ++counts.tests;
    bool want = list(l).count(n) != 0;
    if (want ? rc != 0 : (rc != -1 || e != W_ENOENT))
      fail(hex(n) + (want ? " is free" : " is not free") + ", yet " + std::to_string(e));
  }

  // The Pending inode after n, round to the first after the last. A walk
  // from a number whose chunk has no Pending record starts at the first.
  void next_pending() {
    op_ = "next pending";
    uint64_t asked = rng_.chance(20) ? 0 : pick(pending_);
    uint64_t n = asked;
    int e = 0;
    int rc = fl_next_pending(&h_.tree, h_.fh(), &n, &e);
    ++counts.pending_walks;
    if (pending_.empty()) {
      if (rc != -1 || e != W_ENOENT) fail("Pending walk of an empty list gave " + hex(n));
      return;
    }
    // The next Pending number after the one asked for, whether or not its
    // chunk has a record; past the last one the walk comes round to the
    // first.
    auto it = asked == 0 ? pending_.begin() : pending_.upper_bound(asked);
    uint64_t want = it == pending_.end() ? *pending_.begin() : *it;
    if (rc != 0 || plain(n) != want)
      fail("Pending walk from " + hex(asked) + " gave " + hex(n) + " (" + std::to_string(e) +
           "), want " + hex(want));
  }

  // A whole chunk of free inodes, where no chunk record is.
  void add_chunk() {
    op_ = "add chunk";
    uint64_t c = chunk_of(number());
    int e = 0;
    int rc = fl_add_chunk(&h_.tree, h_.fh(), fl_chunk_key(c, FL_LIST_FREE), nullptr, &e);
    ++counts.chunks_added;
    auto it = free_.lower_bound(c);
    bool exists = it != free_.end() && chunk_of(*it) == c;
    if (exists) {
      if (rc != -1 || e != W_EEXIST) fail("chunk " + hex(c) + " added twice");
      return;
    }
    if (rc != 0) {
      fail("adding chunk " + hex(c) + " failed: " + std::to_string(e));
      return;
    }
    for (uint64_t i = 0; i < FL_BITS; ++i) free_.insert(c + i);
  }

  void check() {
    op_ = "check";
    ++counts.checks;
    rdwrlk_wlock(&sb_lock);
    icSB->sb_FreeDinodes = free_.size();
    int e = 0;
    uint64_t sum = fl_check(&h_.tree, h_.fh(), &e);
    if (e != 0 || sum != free_.size())
      fail("check sums " + std::to_string(sum) + " (" + std::to_string(e) + "), want " +
           std::to_string(free_.size()));
    icSB->sb_FreeDinodes = free_.size() + 1;
    fl_check(&h_.tree, h_.fh(), &e);
    if (e != W_EINVAL) fail("a superblock count one off passes the check");
    rdwrlk_wunlock(&sb_lock);
  }

  // The printed list, read back: every chunk's numbers and both totals.
  void print() {
    op_ = "print";
    ++counts.prints;
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    fl_print_list(f, &h_.tree, h_.fh());
    fclose(f);
    std::string s(text, len);
    free(text);
    std::set<uint64_t> got[2];
    std::istringstream in(s);
    std::string line;
    int cur = -1;
    uint64_t base = 0, bit = 0;
    while (std::getline(in, line)) {
      uint64_t b;
      char kind[16];
      if (std::sscanf(line.c_str(), "  FL %15s", kind) == 1 &&
          line.find("List Chunk:[0x") != std::string::npos) {
        cur = std::strcmp(kind, "Pending") == 0 ? 1 : 0;
        std::sscanf(line.c_str() + line.find("[0x") + 1, "%" SCNx64, &b);
        base = plain(b);
        bit = 0;
      } else if (cur >= 0 && line.size() > 22 && line.compare(0, 4, "    ") == 0 &&
                 line[20] == ':') {
        for (size_t i = 23; i + 1 < line.size(); ++i) {
          if (line[i] == ' ') continue;
          unsigned byte = 0;
          std::sscanf(line.c_str() + i, "%2x", &byte);
          for (int j = 7; j >= 0; --j, ++bit)
            if ((byte >> j) & 1) got[cur].insert(base + bit);
          ++i;
        }
      } else if (line.find("damaged") != std::string::npos ||
                 line.find("walk stopped") != std::string::npos) {
        fail("the listing stops: " + line);
        return;
      }
    }
    if (got[0] != free_ || got[1] != pending_) {
      fail("the listing shows " + std::to_string(got[0].size()) + " free and " +
           std::to_string(got[1].size()) + " pending, want " + std::to_string(free_.size()) +
           " and " + std::to_string(pending_.size()));
      return;
    }
    std::string totals = "\n\nTotal free inode count= " + std::to_string(free_.size()) +
                         "\nTotal pending free inode count= " + std::to_string(pending_.size()) +
                         "\n\n";
    if (s.size() < totals.size() || s.compare(s.size() - totals.size(), totals.size(), totals) != 0)
      fail("listing totals differ");
  }

  // Every chunk record against the sets: its key, a count equal to its bits
  // and never 0, and together exactly the free and pending numbers.
  void tree_agrees() {
    ++counts.tree_checks;
    std::vector<Entry> recs;
    xrbt_test::TreeMap map;
    std::string e = xrbt_test::check_tree(h_, &recs, true, &map);
    if (!e.empty()) {
      fail("tree check: " + e);
      return;
    }
    counts.events.observe(map_, map, h_.root_addr);
    map_ = std::move(map);
    std::set<uint64_t> got[2];
    for (const Entry& r : recs) {
      const uint8_t* c = r.record.data();
      uint32_t count = flb_count(c), bits = flb_bits_set(c);
      if (count != bits || count == 0) {
        fail("chunk " + hex(r.key) + " counts " + std::to_string(count) + " of " +
             std::to_string(bits) + " bits");
        return;
      }
      bool pend = ((r.key >> FSMINODESHIFT) & FSMINODE_GEN_MASK) == FSMINODE_GEN_MASK;
      uint64_t first = chunk_of(plain(r.key));
      if (fl_chunk_key(first, pend ? FL_LIST_PENDING : FL_LIST_FREE) != r.key) {
        fail("chunk record under key " + hex(r.key));
        return;
      }
      for (uint32_t i = 0; i < FL_BITS; ++i)
        if ((c[FLB_BITMAP_OFF + i / 8] >> (7 - i % 8)) & 1) got[pend].insert(first + i);
    }
    if (got[0] != free_ || got[1] != pending_)
      fail("the tree holds " + std::to_string(got[0].size()) + " free and " +
           std::to_string(got[1].size()) + " pending, want " + std::to_string(free_.size()) +
           " and " + std::to_string(pending_.size()));
    const uint8_t* root = h_.block(0);
    if (root && md::get_be16(root, 2) == XRBT_TYPE_NODE)
      counts.max_levels = std::max(counts.max_levels, md::get_be16(root, XRBTN_LEVEL) + 1);
    keys_.clear();
    for (const Entry& r : recs) keys_.push_back(r.key);
  }

  // Every inode of the chunks under the root's last entry, or under the last
  // entry of a node whose children are nodes, allocated by number (the chunk
  // records go, and so does their subtree); then one inode of each of those
  // chunks freed again, in key order, and the list checked.
  void plan_prune() {
    const uint64_t target =
        xrbt_test::prune_target(map_, h_.root_addr, rng_.chance(50), rng_.next());
    if (target == 0) return;
    ++counts.prunes;
    const xrbt_test::Placed& p = map_.at(target);
    std::vector<std::pair<uint64_t, int>> chunks;  // first number, list
    for (size_t i = p.first; i < p.end; ++i) {
      const int l = ((keys_[i] >> FSMINODESHIFT) & FSMINODE_GEN_MASK) == FSMINODE_GEN_MASK
                        ? FL_LIST_PENDING
                        : FL_LIST_FREE;
      const uint64_t first = chunk_of(plain(keys_[i]));
      chunks.emplace_back(first, l);
      auto& from = list(l);
      for (auto it = from.lower_bound(first); it != from.end() && *it < first + FL_BITS; ++it)
        plan([this, n = *it, l] { alloc_by_number(n, l); });
    }
    for (auto& [first, l] : chunks)
      plan([this, n = first + rng_.in(1, FL_BITS - 1), l = l] { free_number(n, l); });
    plan([this] { check(); });
  }

  template <typename F>
  void plan(F&& f) {
    plan_.add(std::forward<F>(f));
  }

  const Shape& s_;
  Rng rng_;
  MemHost h_;
  std::string fail_, op_;
  int step_ = 0;
  std::set<uint64_t> free_, pending_;
  // The tree as the last check found it, and its chunk keys in order.
  xrbt_test::TreeMap map_;
  std::vector<uint64_t> keys_;
  model_run::Plan plan_;
};

class FlModel : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { sb_init(); }
  void TearDown() override {
    sb_reset_for_test();
    binode_geometry_reset_for_test();
  }
};

TEST_P(FlModel, RandomOperationsMatchSetsOfFreeNumbers) {
  const Shape& s = kShapes[GetParam()];
  ASSERT_EQ(binode_set_geometry_fs(s.inode_size, s.fs_block), 0);
  auto t0 = std::chrono::steady_clock::now();
  Counts all;
  const int seeds = model_run::seeds();
  bool failed = false;
  for (int seed = 1; seed <= seeds && !failed; ++seed) {
    Checker c(s, static_cast<uint64_t>(seed) * 6007 + static_cast<uint64_t>(GetParam()));
    std::string failure = c.run(model_run::steps(s.steps));
    all.add(c.counts);
    EXPECT_EQ("", failure) << s.name << ", seed " << seed;
    failed = !failure.empty();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char line[512];
  std::snprintf(
      line, sizeof line,
      "free-list model \"%s\": %llu steps, %d seed(s), up to %d levels; %llu frees, "
      "%llu allocations, %llu near, %llu pending allocations, %llu tests, %llu "
      "pending walks, %llu chunks added, %llu checks, %llu listings, %llu tree checks, "
      "%llu subtrees allocated and freed again, %.1f s",
      s.name, static_cast<unsigned long long>(all.steps), seeds, all.max_levels,
      static_cast<unsigned long long>(all.frees), static_cast<unsigned long long>(all.allocs),
      static_cast<unsigned long long>(all.near),
      static_cast<unsigned long long>(all.pending_allocs),
      static_cast<unsigned long long>(all.tests),
      static_cast<unsigned long long>(all.pending_walks),
      static_cast<unsigned long long>(all.chunks_added),
      static_cast<unsigned long long>(all.checks), static_cast<unsigned long long>(all.prints),
      static_cast<unsigned long long>(all.tree_checks),
      static_cast<unsigned long long>(all.prunes), secs);
  model_run::report(std::string(line) + "\n  shape events: " + all.events.text(false));
  // The sanitizer builds run shorter and only report them.
  if (s.deep && !failed && !model_run::sanitized()) {
    EXPECT_EQ("", all.events.missing(false, false)) << s.name << ": shape events never reached";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlModel,
                         ::testing::Range(0, static_cast<int>(std::size(kShapes))));

}  // namespace
