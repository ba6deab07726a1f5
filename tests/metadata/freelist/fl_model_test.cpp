// The model checker of the free-inode list: its real code over the
// in-memory B-tree host against two sets of inode numbers, Free and Pending
// Free, in every inode geometry the superblock allows (512-byte inodes eight
// a file-system block down to 4 KiB inodes one a block, where the first chunk
// of stripe group 0 has key 0) and in tree blocks from 128 bytes to 2 KiB, so
// the tree grows to its depth limit.
//
// Operations: frees into either list, allocations (the first free number of
// either list, by number, near a number), tests, Pending walks, whole chunks
// added, runs of chunks emptied in order or backwards and grown again up or
// down, chunks filled, whole subtrees allocated and one number of each of
// their chunks freed again (which leaves a node whose last key is below its
// bound and grows that node's last child), drains down to an empty tree and
// regrowth. Numbers come from the first, middle and last stripe groups, from
// the first and the last chunk of a group and from both ends of a chunk.
//
// Checks: after every step (every fourth, in sanitizer builds every eighth,
// but in the churning shapes) the tree is walked whole (its invariants, every chunk record under its own key
// with a count equal to its bits and never 0, and together exactly the sets)
// and the host holds no block; at the shape's check interval every number of the sets tests free (or a sample of a large
// set) and numbers outside them do not, the Pending walk gives the next
// number from the start, from numbers in and out of the set and round from
// the last, a whole walk gives every Pending number once, and fl_check counts
// the Free set (and fails on a superblock count one off); at the print
// interval the printed list shows both sets and their totals, and the block
// printer counts the tree's free, data and all blocks.
//
// Each shape has a mix: "churn" grows, churns and shrinks the list in
// phases, prunes subtrees, drains and regrows; "runs" empties and regrows
// runs of chunks and drains now and then; "edges" draws the first and last
// numbers of chunks and groups, fills and empties whole chunks and adds
// chunks. The shape events each shape reached (tree_events.h) are printed;
// the deep shapes must reach each but the next-key ones in builds without
// sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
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

enum Mix { CHURN, RUNS, EDGES };

struct Shape {
  const char* name;
  int inode_size;
  uint32_t fs_block, tree_block;
  Mix mix;
  int chunks;  // chunks per stripe group the numbers come from
  int steps;
  int seeds;       // seeds per model_run::seeds()
  int api_every;   // steps between checks through the list's entries
  int print_every; // steps between printed listings
  bool deep = false;  // must reach every shape event
};

const Shape kShapes[] = {
    {"512-byte inodes, 4 KiB blocks, 2 KiB tree blocks", 512, 4096, 2048, CHURN, 12, 1500, 1, 50, 50},
    {"512-byte inodes, 4 KiB blocks, 1 KiB tree blocks", 512, 4096, 1024, CHURN, 40, 2500, 1, 50, 50},
    {"1 KiB inodes, 2 KiB blocks, 1 KiB tree blocks", 1024, 2048, 1024, CHURN, 24, 2000, 1, 50, 50},
    {"4 KiB inodes one a block, 512-byte tree blocks", 4096, 4096, 512, CHURN, 60, 2500, 1, 50, 50,
     true},
    {"2 KiB inodes, 16 KiB blocks, 384-byte tree blocks", 2048, 16384, 384, CHURN, 80, 2500, 1, 50,
     50, true},
    {"4 KiB inodes, 16 KiB blocks, 128-byte tree blocks", 4096, 16384, 128, RUNS, 300, 1500, 1, 1,
     100},
    {"4 KiB inodes, 16 KiB blocks, 160-byte tree blocks", 4096, 16384, 160, RUNS, 200, 1500, 1, 1,
     100},
    {"2 KiB inodes, 16 KiB blocks, 192-byte tree blocks", 2048, 16384, 192, RUNS, 150, 1200, 1, 1,
     100},
    {"4 KiB inodes one a block, 128-byte tree blocks", 4096, 4096, 128, EDGES, 6, 1200, 2, 1, 16},
    {"4 KiB inodes two a block, 128-byte tree blocks", 4096, 8192, 128, EDGES, 6, 1200, 2, 1, 16},
    {"2 KiB inodes two a block, 192-byte tree blocks", 2048, 4096, 192, EDGES, 6, 1000, 2, 1, 16},
    {"4 KiB inodes four a block, 160-byte tree blocks", 4096, 16384, 160, EDGES, 6, 1200, 2, 1, 16},
    {"512-byte inodes eight a block, 2 KiB tree blocks", 512, 4096, 2048, EDGES, 6, 400, 2, 1, 16},
};

constexpr uint64_t kSg = uint64_t{1} << 55;
constexpr uint64_t kIndexMask = (uint64_t{1} << 47) - 1;
constexpr uint64_t kMarks = FL_MARKER_BIT | FL_GEN_BITS;

struct Counts {
  uint64_t steps = 0, frees = 0, allocs = 0, near = 0, pending_allocs = 0, tests = 0,
           pending_walks = 0, chunks_added = 0, checks = 0, prints = 0, block_prints = 0,
           tree_checks = 0, prunes = 0, runs_emptied = 0, runs_grown = 0, chunks_filled = 0,
           drains = 0;
  size_t most = 0;  // free and pending numbers at once
  xrbt_test::TreeEvents events;
  int max_levels = 0;
  void add(const Counts& o) {
    steps += o.steps, frees += o.frees, allocs += o.allocs, near += o.near;
    pending_allocs += o.pending_allocs, tests += o.tests, pending_walks += o.pending_walks;
    chunks_added += o.chunks_added, checks += o.checks, prints += o.prints;
    block_prints += o.block_prints, tree_checks += o.tree_checks, prunes += o.prunes;
    runs_emptied += o.runs_emptied, runs_grown += o.runs_grown;
    chunks_filled += o.chunks_filled, drains += o.drains;
    most = std::max(most, o.most);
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
      : s_(s), rng_(seed), h_(XRBT_KIND_PB, s.tree_block, SIZEOF_FLBLOCK_STRUCT) {
    // The churning shapes count shape events, which needs the tree after
    // every step; the others walk it every fourth step. Sanitizer builds,
    // there for reads outside a block, walk those every eighth step, check
    // through the list's entries a quarter as often (the runs an eighth) and
    // print half as often.
    const bool san = model_run::sanitized();
    tree_every_ = s.mix == CHURN ? 1 : san ? 8 : 4;
    api_every_ = s.api_every * (san ? (s.mix == RUNS ? 8 : 4) : 1);
    print_every_ = s.print_every * (san ? 2 : 1);
  }

  // The shape's mix for `steps` steps, then everything allocated again;
  // "" or the first failure.
  std::string run(int steps) {
    const int grow = steps / 2, churn = steps * 4 / 5, regrow = steps / 10;
    const int total = s_.mix == CHURN ? steps + regrow : steps;
    for (int i = 0; i < total && fail_.empty(); ++i) {
      step_ = i;
      if (s_.mix == CHURN && i == steps) {
        // Down to an empty tree (a keyless root node) and back.
        plan_.clear();
        drain_by_number();
      }
      const int phase = i < grow ? 0 : i < churn ? 1 : i < steps ? 2 : 0;
      if (s_.mix == CHURN && plan_.empty() && phase == 1 && rng_.chance(5)) plan_prune();
      if (!fail_.empty()) break;
      if (!plan_.empty())
        plan_.run_next();
      else
        one_step(phase);
      after_step();
      ++counts.steps;
    }
    plan_.clear();
    if (fail_.empty()) {
      if (s_.mix == RUNS)
        drain_mixed();
      else if (s_.mix == EDGES)
        drain_first();
      else
        drain_by_number();
    }
    if (fail_.empty()) api_check(true);
    return fail_;
  }

  Counts counts;

 private:
  bool fail(const std::string& what) {
    if (fail_.empty()) fail_ = "step " + std::to_string(step_) + " (" + op_ + "): " + what;
    return false;
  }
  std::set<uint64_t>& list(int l) { return l == FL_LIST_PENDING ? pending_ : free_; }
  static uint64_t plain(uint64_t n) { return n & ~kMarks; }
  static uint64_t chunk_of(uint64_t n) {
    return (n & ~kIndexMask) | ((n & kIndexMask) / FL_BITS * FL_BITS);
  }
  static uint64_t in_chunk(const std::set<uint64_t>& from, uint64_t n) {
    uint64_t c = chunk_of(n);
    return static_cast<uint64_t>(std::distance(from.lower_bound(c), from.lower_bound(c + FL_BITS)));
  }

  // The whole tree after every step; the checks through the entries and the
  // listings at their intervals.
  void after_step() {
    if (!fail_.empty()) return;
    if (step_ % tree_every_ == 0) tree_agrees();
    if (fail_.empty() && step_ % api_every_ == 0) api_check(false);
    if (fail_.empty() && step_ % print_every_ == 0) print();
  }

  // ---------------------------------------------------------------------
  // Numbers: never 0 (inode 0 is no inode).

  uint64_t number_in(uint64_t sg, uint64_t chunk) {
    uint64_t idx;
    if (s_.mix == EDGES && rng_.chance(25))
      idx = rng_.chance(50) ? 0 : FL_BITS - 1;
    else
      idx = rng_.chance(20) ? rng_.in(0, 3) : rng_.in(0, FL_BITS - 1);
    uint64_t n = sg * kSg + chunk * FL_BITS + idx;
    return n == 0 ? 1 : n;
  }
  uint64_t number() {
    switch (s_.mix) {
      case CHURN: {
        static const uint64_t sgs[] = {0, 1, 5};
        return number_in(sgs[rng_.in(0, 2)], rng_.in(0, uint64_t(s_.chunks) - 1));
      }
      case RUNS:
        return number_in(rng_.chance(70) ? 0 : 3, rng_.in(0, uint64_t(s_.chunks) - 1));
      case EDGES: {
        // The first, middle and last stripe groups; some in a group's last
        // chunk.
        static const uint64_t sgs[] = {0, 1, 7, 255};
        const uint64_t chunk = rng_.chance(15) ? (uint64_t{1} << 47) / FL_BITS - 1
                                               : rng_.in(0, uint64_t(s_.chunks) - 1);
        return number_in(sgs[rng_.in(0, 3)], chunk);
      }
    }
    return 1;
  }
  // A number of a set, or a new one.
  uint64_t pick(const std::set<uint64_t>& from) {
    if (from.empty() || rng_.chance(30)) return number();
    auto it = from.lower_bound(number());
    return it == from.end() ? *from.begin() : *it;
  }

  // ---------------------------------------------------------------------
  // Operations.

  void one_step(int phase) {
    switch (s_.mix) {
      case CHURN: return churn_step(phase);
      case RUNS: return runs_step();
      case EDGES: return edges_step();
    }
  }

  void churn_step(int phase) {
    static const int frees[] = {70, 40, 10};
    int r = static_cast<int>(rng_.in(0, 99));
    if (r < frees[phase]) {
      const int l = rng_.chance(75) ? FL_LIST_FREE : FL_LIST_PENDING;
      return free_number(rng_.chance(10) ? pick(list(l)) : number(), l);
    }
    r = static_cast<int>(rng_.in(0, 99));
    if (r < 25) return alloc_first(FL_LIST_FREE);
    if (r < 40) return alloc_by_number(pick(free_), FL_LIST_FREE);
    if (r < 55) return alloc_near(number());
    if (r < 62) return alloc_first(FL_LIST_PENDING);
    if (r < 67) return alloc_by_number(pick(pending_), FL_LIST_PENDING);
    if (r < 80) return is_free();
    if (r < 92) {
      next_pending(rng_.chance(20) ? 0 : pick(pending_));
      return;
    }
    if (r < 95 && free_.size() < 4 * FL_BITS) return add_chunk(FL_LIST_FREE);
    api_check(false);
  }

  void runs_step() {
    int r = static_cast<int>(rng_.in(0, 999));
    if (r < 3) return drain_mixed();
    if (r < 30) return empty_run(uint64_t(s_.chunks) / 2);
    if (r < 55) return grow_run();
    const bool growing = (step_ / 250) % 2 == 0;
    r = static_cast<int>(rng_.in(0, 99));
    if (r < (growing ? 60 : 30))
      return free_number(number(), rng_.chance(75) ? FL_LIST_FREE : FL_LIST_PENDING);
    r = static_cast<int>(rng_.in(0, 99));
    if (r < 30) return alloc_first(FL_LIST_FREE);
    if (r < 40) return alloc_first(FL_LIST_PENDING);
    if (r < 70) return alloc_near(number());
    const int l = rng_.chance(70) ? FL_LIST_FREE : FL_LIST_PENDING;
    if (!list(l).empty() && rng_.chance(70)) {
      auto it = list(l).lower_bound(number());
      return alloc_by_number(it == list(l).end() ? *list(l).begin() : *it, l);
    }
    alloc_by_number(number(), l);
  }

  void edges_step() {
    int r = static_cast<int>(rng_.in(0, 999));
    if (r < 8) return add_chunk(rng_.chance(70) ? FL_LIST_FREE : FL_LIST_PENDING);
    if (r < 20) return empty_run(4);
    if (r < 35) return fill_chunk();
    const bool growing = (step_ / 200) % 2 == 0;
    r = static_cast<int>(rng_.in(0, 99));
    const int l = rng_.chance(65) ? FL_LIST_FREE : FL_LIST_PENDING;
    if (r < (growing ? 55 : 25)) return free_number(number(), l);
    if (r < 65) return alloc_first(l);
    if (r < 80) return alloc_near(number());
    if (!list(l).empty() && rng_.chance(60)) {
      auto it = list(l).lower_bound(number());
      return alloc_by_number(it == list(l).end() ? *list(l).begin() : *it, l);
    }
    alloc_by_number(number(), l);
  }

  void free_number(uint64_t n, int l) {
    op_ = std::string("free ") + hex(n) + (l == FL_LIST_PENDING ? " pending" : "");
    int e = 0;
    int rc = fl_free_inode(&h_.tree, h_.fh(), n, l, &e);
    ++counts.frees;
    if (list(l).count(n)) {
      // A chunk whose every bit is set refuses as full before looking.
      int want = in_chunk(list(l), n) == FL_BITS ? W_E2BIG : W_EEXIST;
      if (rc != -1 || e != want) fail("freeing a free number gave " + std::to_string(e));
      return;
    }
    if (rc != 0) {
      fail("refused, error " + std::to_string(e));
      return;
    }
    list(l).insert(n);
    counts.most = std::max(counts.most, free_.size() + pending_.size());
    if (fl_is_free(&h_.tree, h_.fh(), n, l, &e) != 0)
      fail("not free right after it was freed: " + std::to_string(e));
  }

  // The first number of a list (Pending numbers carry the key's marks).
  void alloc_first(int l) {
    op_ = l == FL_LIST_PENDING ? "allocate pending" : "allocate";
    uint64_t n = 0;
    int e = 0;
    int rc = fl_alloc_inode(&h_.tree, h_.fh(), &n, l, &e);
    ++(l == FL_LIST_PENDING ? counts.pending_allocs : counts.allocs);
    auto& s = list(l);
    if (s.empty()) {
      if (rc != -1 || e != W_ENOENT) fail("allocation from an empty list gave " + hex(n));
      return;
    }
    const uint64_t want = *s.begin();
    if (rc != 0 || plain(n) != want) {
      fail("gave " + hex(n) + " (" + std::to_string(e) + "), want " + hex(want));
      return;
    }
    s.erase(want);
  }

  void alloc_by_number(uint64_t n, int l) {
    op_ = std::string("allocate ") + hex(n) + (l == FL_LIST_PENDING ? " pending" : "");
    uint64_t got = n;
    int e = 0;
    int rc = fl_alloc_inode(&h_.tree, h_.fh(), &got, l, &e);
    ++counts.allocs;
    if (!list(l).count(n)) {
      if (rc != -1 || e != W_ENOENT) fail("not free, yet: " + std::to_string(e));
      return;
    }
    if (rc != 0 || got != n) {
      fail("gave " + hex(got) + " (" + std::to_string(e) + ")");
      return;
    }
    list(l).erase(n);
  }

  // Near n: the first free number at or after n, else the first of all.
  void alloc_near(uint64_t asked) {
    op_ = "allocate near " + hex(asked);
    uint64_t n = asked;
    int e = 0;
    int rc = fl_alloc_near(&h_.tree, h_.fh(), &n, &e);
    ++counts.near;
    if (free_.empty()) {
      if (rc != -1 || e != W_ENOENT) fail("allocation from an empty list gave " + hex(n));
      return;
    }
    auto it = free_.lower_bound(asked);
    const uint64_t want = it != free_.end() ? *it : *free_.begin();
    if (rc != 0 || n != want) {
      fail("gave " + hex(n) + " (" + std::to_string(e) + "), want " + hex(want));
      return;
    }
    free_.erase(n);
  }

  void is_free() {
    op_ = "is free";
    const int l = rng_.chance(70) ? FL_LIST_FREE : FL_LIST_PENDING;
    const uint64_t n = pick(list(l));
    int e = 0;
    int rc = fl_is_free(&h_.tree, h_.fh(), n, l, &e);
    ++counts.tests;
    const bool want = list(l).count(n) != 0;
    if (want ? rc != 0 : (rc != -1 || e != W_ENOENT))
      fail(hex(n) + (want ? " is free" : " is not free") + ", yet " + std::to_string(e));
  }

  // The Pending number after n (the first from 0), round to the first after
  // the last, whether or not n's chunk has a record.
  bool next_pending(uint64_t asked) {
    op_ = "next pending from " + hex(asked);
    uint64_t n = asked;
    int e = 0;
    int rc = fl_next_pending(&h_.tree, h_.fh(), &n, &e);
    ++counts.pending_walks;
    if (pending_.empty()) {
      if (rc != -1 || e != W_ENOENT) return fail("walk of an empty list gave " + hex(n));
      return true;
    }
    auto it = asked == 0 ? pending_.begin() : pending_.upper_bound(plain(asked));
    const uint64_t want = it == pending_.end() ? *pending_.begin() : *it;
    if (rc != 0 || plain(n) != want)
      return fail("gave " + hex(n) + " (" + std::to_string(e) + "), want " + hex(want));
    return true;
  }

  // A whole chunk of free numbers: refused while the chunk has a record.
  // (The first chunk of group 0 holds inode 0, which is no inode.)
  void add_chunk(int l) {
    const uint64_t c = chunk_of(number());
    if (c == 0) return;
    op_ = "add chunk " + hex(c) + (l == FL_LIST_PENDING ? " pending" : "");
    auto& s = list(l);
    const bool exists = s.lower_bound(c) != s.lower_bound(c + FL_BITS);
    int e = 0;
    int rc = fl_add_chunk(&h_.tree, h_.fh(), fl_chunk_key(c, l), nullptr, &e);
    ++counts.chunks_added;
    if (exists) {
      if (rc != -1 || e != W_EEXIST) fail("chunk with a record added again: " + std::to_string(e));
      return;
    }
    if (rc != 0) {
      fail("refused, error " + std::to_string(e));
      return;
    }
    for (uint64_t i = 0; i < FL_BITS; ++i) s.insert(c + i);
    counts.most = std::max(counts.most, free_.size() + pending_.size());
  }

  // Every number of a run of chunks allocated by number, in order or
  // backwards, which empties neighbouring chunks (and subtrees).
  void empty_run(uint64_t most_chunks) {
    const int l = rng_.chance(75) ? FL_LIST_FREE : FL_LIST_PENDING;
    auto& s = list(l);
    if (s.empty()) return;
    ++counts.runs_emptied;
    auto it = s.begin();
    std::advance(it, rng_.in(0, s.size() - 1));
    const uint64_t lo = chunk_of(*it);
    const uint64_t hi = lo + FL_BITS * rng_.in(1, std::max<uint64_t>(1, most_chunks));
    std::vector<uint64_t> v(s.lower_bound(lo), s.lower_bound(hi));
    if (rng_.chance(50)) std::reverse(v.begin(), v.end());
    for (uint64_t n : v)
      if (fail_.empty()) alloc_by_number(n, l);
  }

  // One number or a few in each chunk of a run, going up or down.
  void grow_run() {
    ++counts.runs_grown;
    const uint64_t c0 = rng_.in(0, uint64_t(s_.chunks) - 1);
    const uint64_t len = rng_.in(1, 40);
    const bool down = rng_.chance(50);
    const int l = rng_.chance(80) ? FL_LIST_FREE : FL_LIST_PENDING;
    for (uint64_t i = 0; i < len && fail_.empty(); ++i) {
      const uint64_t c = down ? c0 - std::min(c0, i) : std::min<uint64_t>(c0 + i, s_.chunks - 1);
      free_number(number_in(rng_.chance(70) ? 0 : 3, c), l);
    }
  }

  // Many numbers freed into one chunk, up to all of it.
  void fill_chunk() {
    ++counts.chunks_filled;
    const int l = rng_.chance(70) ? FL_LIST_FREE : FL_LIST_PENDING;
    const uint64_t base = chunk_of(number());
    const int k = static_cast<int>(rng_.in(1, FL_BITS));
    for (int i = 0; i < k && fail_.empty(); ++i) {
      const uint64_t n = base + rng_.in(0, FL_BITS - 1);
      if (n != 0) free_number(n, l);
    }
  }

  // Everything allocated again by number, in order; checked now and then.
  void drain_by_number() {
    ++counts.drains;
    while (fail_.empty() && !(free_.empty() && pending_.empty())) {
      const bool pend = free_.empty();
      alloc_by_number(pend ? *pending_.begin() : *free_.begin(),
                      pend ? FL_LIST_PENDING : FL_LIST_FREE);
      if (fail_.empty() && (free_.size() + pending_.size()) % 64 == 0) tree_agrees();
    }
    if (fail_.empty()) {
      api_check(true);
      print();
    }
  }

  // Everything allocated by the three kinds of allocation mixed.
  void drain_mixed() {
    ++counts.drains;
    while (fail_.empty() && !(free_.empty() && pending_.empty())) {
      const int r = static_cast<int>(rng_.in(0, 2));
      if (r == 0 && !free_.empty())
        alloc_first(FL_LIST_FREE);
      else if (r == 1 && !free_.empty())
        alloc_near(number());
      else if (!pending_.empty())
        alloc_by_number(*pending_.rbegin(), FL_LIST_PENDING);
      if (fail_.empty() && rng_.chance(10)) tree_agrees();
    }
    if (fail_.empty()) api_check(true);
  }

  // Everything allocated as the first number of its list, both lists in
  // turn.
  void drain_first() {
    ++counts.drains;
    uint64_t k = 0;
    while (fail_.empty() && !(free_.empty() && pending_.empty())) {
      if (!free_.empty()) alloc_first(FL_LIST_FREE);
      if (fail_.empty() && !pending_.empty()) alloc_first(FL_LIST_PENDING);
      if (fail_.empty() && (++k % 8 == 0 || free_.size() + pending_.size() < 64)) tree_agrees();
    }
  }

  // Every number of the chunks under the root's last entry, or under the
  // last entry of a node whose children are nodes, allocated by number (the
  // chunk records go, and so does their subtree); then one number of each of
  // those chunks freed again, in key order, and the list checked.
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
        plan_.add([this, n = *it, l] { alloc_by_number(n, l); });
    }
    for (auto& [first, l] : chunks)
      plan_.add([this, n = first + rng_.in(1, FL_BITS - 1), l = l] { free_number(n, l); });
    plan_.add([this] { api_check(false); });
  }

  // ---------------------------------------------------------------------
  // Checks.

  // Every chunk record against the sets: its key, a count equal to its bits
  // and never 0, and together exactly the free and pending numbers.
  void tree_agrees() {
    ++counts.tree_checks;
    if (h_.live_holds() != 0 || !h_.violations.empty()) {
      fail("host: " + (h_.violations.empty() ? std::string("blocks held") : h_.violations[0]));
      return;
    }
    std::vector<Entry> recs;
    xrbt_test::TreeMap map;
    std::string e = xrbt_test::check_tree(h_, &recs, true, &map);
    if (!e.empty()) {
      fail("tree check: " + e);
      return;
    }
    counts.events.observe(map_, map, h_.root_addr);
    map_ = std::move(map);
    // Records come in key order, which is the order of their numbers within
    // each list: one pass over the sets beside them.
    std::set<uint64_t>::const_iterator at[2] = {free_.begin(), pending_.begin()};
    std::vector<uint8_t> want(FL_BYTES);
    for (const Entry& r : recs) {
      const uint8_t* c = r.record.data();
      const uint32_t count = flb_count(c), bits = flb_bits_set(c);
      if (count != bits || count == 0) {
        fail("chunk " + hex(r.key) + " counts " + std::to_string(count) + " of " +
             std::to_string(bits) + " bits");
        return;
      }
      const int pend = ((r.key >> FSMINODESHIFT) & FSMINODE_GEN_MASK) == FSMINODE_GEN_MASK;
      const uint64_t first = chunk_of(plain(r.key));
      if (fl_chunk_key(first, pend ? FL_LIST_PENDING : FL_LIST_FREE) != r.key) {
        fail("chunk record under key " + hex(r.key));
        return;
      }
      auto& it = at[pend];
      const auto end = list(pend).end();
      if (it != end && *it < first) {
        fail(hex(*it) + (pend ? " pending" : "") + " is in no chunk record");
        return;
      }
      std::fill(want.begin(), want.end(), 0);
      for (; it != end && *it < first + FL_BITS; ++it)
        want[(*it - first) / 8] |= static_cast<uint8_t>(0x80u >> ((*it - first) % 8));
      if (std::memcmp(want.data(), c + FLB_BITMAP_OFF, FL_BYTES) != 0) {
        fail("chunk " + hex(r.key) + " holds other numbers than the set");
        return;
      }
    }
    for (int l = 0; l < 2; ++l)
      if (at[l] != list(l).end()) {
        fail(hex(*at[l]) + (l ? " pending" : "") + " is in no chunk record");
        return;
      }
    const uint8_t* root = h_.block(0);
    if (root && md::get_be16(root, 2) == XRBT_TYPE_NODE)
      counts.max_levels = std::max(counts.max_levels, md::get_be16(root, XRBTN_LEVEL) + 1);
    keys_.clear();
    for (const Entry& r : recs) keys_.push_back(r.key);
  }

  // Through the list's entries: tests, Pending walks and fl_check.
  void api_check(bool whole) {
    const std::string was = op_;
    op_ = was + " / check";
    int e = 0;
    for (int l = 0; l < 2 && fail_.empty(); ++l) {
      // Every number of a set, or a sample of a large one.
      const auto& st = list(l);
      const size_t every = !whole && st.size() > 300 ? st.size() / 150 : 1;
      size_t i = rng_.in(0, every - 1);
      for (auto it = st.begin(); it != st.end(); ++it, ++i) {
        if (i % every != 0) continue;
        ++counts.tests;
        if (fl_is_free(&h_.tree, h_.fh(), *it, l, &e) != 0) {
          fail(hex(*it) + (l ? " pending" : "") + " not free, error " + std::to_string(e));
          return;
        }
      }
      for (int k = 0; k < 8; ++k) {
        const uint64_t n = number();
        ++counts.tests;
        if (!st.count(n) && fl_is_free(&h_.tree, h_.fh(), n, l, &e) == 0) {
          fail(hex(n) + (l ? " pending" : "") + " tests free");
          return;
        }
      }
    }
    // The Pending walk from the start, from numbers in and out of the set,
    // and from the last (round to the first).
    std::vector<uint64_t> starts = {0, number(), number()};
    if (!pending_.empty()) {
      auto it = pending_.begin();
      std::advance(it, rng_.in(0, pending_.size() - 1));
      starts.push_back(*it);
      starts.push_back(*it | kMarks);
      starts.push_back(*pending_.rbegin());
    }
    for (uint64_t s : starts)
      if (!next_pending(s)) return;
    // A whole walk, feeding back what it gives (while the list is short):
    // every Pending number once, in order, then round to the first.
    if (whole || pending_.size() <= 256) {
      op_ = was + " / whole Pending walk";
      uint64_t n = 0;
      std::vector<uint64_t> walk;
      for (size_t i = 0; i <= pending_.size(); ++i) {
        if (fl_next_pending(&h_.tree, h_.fh(), &n, &e) != 0) {
          if (!pending_.empty() || e != W_ENOENT) walk.push_back(~uint64_t{0});
          break;
        }
        if (!walk.empty() && plain(n) == walk.front()) break;
        walk.push_back(plain(n));
      }
      ++counts.pending_walks;
      if (walk != std::vector<uint64_t>(pending_.begin(), pending_.end())) {
        fail("gave " + std::to_string(walk.size()) + " numbers of " +
             std::to_string(pending_.size()));
        return;
      }
    }
    op_ = was + " / fl_check";
    ++counts.checks;
    rdwrlk_wlock(&sb_lock);
    icSB->sb_FreeDinodes = free_.size();
    const uint64_t sum = fl_check(&h_.tree, h_.fh(), &e);
    if (e != 0 || sum != free_.size())
      fail("sums " + std::to_string(sum) + " (" + std::to_string(e) + "), want " +
           std::to_string(free_.size()));
    icSB->sb_FreeDinodes = free_.size() + 1;
    fl_check(&h_.tree, h_.fh(), &e);
    if (e != W_EINVAL) fail("a superblock count one off passes the check");
    rdwrlk_wunlock(&sb_lock);
    if (fail_.empty()) op_ = was;
  }

  // The printed list, read back: every chunk's numbers and both totals; and
  // the block printer's counts.
  void print() {
    const std::string was = op_;
    op_ = was + " / print";
    ++counts.prints;
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    fl_print_list(f, &h_.tree, h_.fh());
    std::fclose(f);
    std::string s(text, len);
    std::free(text);
    std::set<uint64_t> got[2];
    std::istringstream in(s);
    std::string line;
    int cur = -1;
    while (std::getline(in, line)) {
      unsigned long long lb = 0;
      if (line.find("List Chunk:[0x") != std::string::npos) {
        cur = line.find("Pending Free") != std::string::npos ? 1 : 0;
      } else if (cur >= 0 && std::sscanf(line.c_str(), "    %llx:  ", &lb) == 1) {
        uint64_t bit = 0;
        for (const char* p = line.c_str() + line.find(":  ") + 3; *p; ++p) {
          if (*p == ' ') continue;
          unsigned v = 0;
          std::sscanf(p, "%2x", &v);
          ++p;
          for (int b = 0; b < 8; ++b, ++bit)
            if (v & (0x80u >> b)) got[cur].insert(plain(lb + bit));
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
    const std::string totals = "\n\nTotal free inode count= " + std::to_string(free_.size()) +
                               "\nTotal pending free inode count= " +
                               std::to_string(pending_.size()) + "\n\n";
    if (s.size() < totals.size() || s.compare(s.size() - totals.size(), totals.size(), totals) != 0) {
      fail("listing totals differ");
      return;
    }
    blocks_printed();
    if (fail_.empty()) op_ = was;
  }

  // The block printer counts the free-block list, the data-block chain and
  // the all-blocks chain as the tree holds them.
  void blocks_printed() {
    uint8_t* root = h_.block(0);
    if (root == nullptr || md::get_be16(root, 2) != XRBT_TYPE_NODE) return;
    ++counts.block_prints;
    size_t data = 0, freeb = 0, all = 0;
    for (uint64_t b = md::get_be64(root, XRBTN_DATA); b != 0 && data <= h_.blocks.size(); ++data)
      b = md::get_be64(h_.block(b), XRBTPB_DATA_NEXT);
    for (uint64_t b = md::get_be64(root, XRBTN_FREE); b != 0 && freeb <= h_.blocks.size(); ++freeb)
      b = md::get_be64(h_.block(b), XRBTFB_FREE_NEXT);
    for (uint64_t b = md::get_be64(root, XRBTN_NEXT); b != 0 && all <= h_.blocks.size(); ++all)
      b = md::get_be64(h_.block(b), 8);
    const size_t want[] = {freeb, data, all + 1};  // the root among all blocks
    for (int method = 1; method <= 3; ++method) {
      char* text = nullptr;
      size_t len = 0;
      FILE* f = open_memstream(&text, &len);
      fl_print_bt_blocks(f, &h_.tree, h_.fh(), 0, method);
      std::fclose(f);
      std::string out(text, len);
      std::free(text);
      const size_t at = out.rfind("\n", out.size() - 2);
      int count = -1;
      char word[16] = {};
      if (at != std::string::npos) std::sscanf(out.c_str() + at + 1, "%d %15s", &count, word);
      if (count < 0 || static_cast<size_t>(count) != want[method - 1]) {
        fail("block printer, method " + std::to_string(method) + ", counts " +
             std::to_string(count) + ", tree holds " + std::to_string(want[method - 1]));
        return;
      }
    }
  }

  const Shape& s_;
  Rng rng_;
  MemHost h_;
  int api_every_ = 1, tree_every_ = 1, print_every_ = 1;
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

TEST_P(FlModel, ListAgreesWithSetsOfFreeNumbers) {
  const Shape& s = kShapes[GetParam()];
  ASSERT_EQ(binode_set_geometry_fs(s.inode_size, s.fs_block), 0);
  auto t0 = std::chrono::steady_clock::now();
  Counts all;
  const int seeds = model_run::seeds() * s.seeds;
  bool failed = false;
  for (int seed = 1; seed <= seeds && !failed; ++seed) {
    Checker c(s, static_cast<uint64_t>(seed) * 6007 + static_cast<uint64_t>(GetParam()));
    std::string failure = c.run(model_run::steps(s.steps));
    all.add(c.counts);
    EXPECT_EQ("", failure) << s.name << ", seed " << seed;
    failed = !failure.empty();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  using ull = unsigned long long;
  char line[768];
  std::snprintf(line, sizeof line,
                "free-list model \"%s\": %llu steps, %d seed(s), up to %d levels, up to %zu "
                "numbers; %llu frees, %llu allocations, %llu near, %llu pending allocations, "
                "%llu tests, %llu pending walks, %llu chunks added, %llu runs emptied, %llu "
                "runs grown, %llu chunks filled, %llu drains, %llu subtrees allocated and freed "
                "again, %llu checks, %llu listings, %llu block listings, %llu tree checks, %.1f s",
                s.name, ull{all.steps}, seeds, all.max_levels, all.most, ull{all.frees},
                ull{all.allocs}, ull{all.near}, ull{all.pending_allocs}, ull{all.tests},
                ull{all.pending_walks}, ull{all.chunks_added}, ull{all.runs_emptied},
                ull{all.runs_grown}, ull{all.chunks_filled}, ull{all.drains}, ull{all.prunes},
                ull{all.checks}, ull{all.prints}, ull{all.block_prints}, ull{all.tree_checks},
                secs);
  const std::string unjudged = model_run::shapes_unjudged();
  model_run::report(std::string(line) + "\n  shape events: " + all.events.text(false) + unjudged);
  if (s.deep && !failed && unjudged.empty()) {
    EXPECT_EQ("", all.events.missing(false, false)) << s.name << ": shape events never reached";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlModel, ::testing::Range(0, static_cast<int>(std::size(kShapes))),
                         [](const ::testing::TestParamInfo<int>& i) {
                           std::string out;
                           for (const char* p = kShapes[i.param].name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
                           return out;
                         });

}  // namespace
