// A second, independent model check of the free-inode list: two sets of
// free numbers (Free and Pending Free) against the list kept in B-trees of
// the smallest blocks the library takes, where a data block holds two or
// three chunks and the tree grows to its depth limit. Long random runs free
// and allocate single numbers, empty whole runs of chunks in a row (which
// removes subtrees and leaves nodes whose last key is below their bound),
// grow them again above and below, and drain the list; after every step the
// list must agree with the sets: every free number tests free, the first
// free number and the one nearest a number are the sets' answers, and the
// Pending walk and fl_check give every number once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <set>
#include <string>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/freelist/fl.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "tests/metadata/btree/model_run.h"
#include "tests/metadata/btree/xrbt_test_host.h"
#include "winsim/status.h"

using model_run::Rng;
using xrbt_test::MemHost;

namespace {

struct Shape {
  const char* name;
  int inode_size;
  uint32_t fs_block, tree_block;
  int chunks;  // chunks per stripe group the numbers come from
  int steps;
};

// 4 KiB inodes: 128 numbers and 24-byte records a chunk.
const Shape kShapes[] = {
    {"4 KiB inodes, 128-byte tree blocks", 4096, 16384, 128, 300, 1500},
    {"4 KiB inodes, 160-byte tree blocks", 4096, 16384, 160, 200, 1500},
    {"2 KiB inodes, 192-byte tree blocks", 2048, 16384, 192, 150, 1200},
};

constexpr uint64_t kSg = uint64_t{1} << 55;
constexpr uint64_t kMarks = FL_MARKER_BIT | FL_GEN_BITS;

std::string hex(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%" PRIx64, v);
  return t;
}

class FlProbe {
 public:
  FlProbe(const Shape& s, uint64_t seed)
      : s_(s), rng_(seed), h_(XRBT_KIND_PB, s.tree_block, SIZEOF_FLBLOCK_STRUCT) {}

  std::string run(int steps) {
    for (step_ = 0; step_ < steps && err_.empty(); ++step_) {
      one_step();
      if (err_.empty() && step_ % every_ == 0) check();
    }
    if (err_.empty()) drain();
    return err_;
  }
  uint64_t ops = 0, runs = 0, drains = 0;
  size_t most = 0;

 private:
  bool fail(const std::string& what) {
    if (err_.empty()) err_ = "step " + std::to_string(step_) + " (" + op_ + "): " + what;
    return false;
  }
  std::set<uint64_t>& set(int l) { return l == FL_LIST_PENDING ? pending_ : free_; }

  // Numbers of stripe groups 0 and 3; chunk 0 of group 0 holds no number 0.
  uint64_t number(uint64_t chunk) {
    uint64_t sg = rng_.chance(70) ? 0 : 3;
    uint64_t idx = rng_.chance(30) ? rng_.in(0, 2) : rng_.in(0, FL_BITS - 1);
    uint64_t n = sg * kSg + chunk * FL_BITS + idx;
    return n == 0 ? 1 : n;
  }
  uint64_t number() { return number(rng_.in(0, static_cast<uint64_t>(s_.chunks) - 1)); }

  void do_free(uint64_t n, int l) {
    op_ = std::string("free ") + hex(n) + (l ? " pending" : "");
    ++ops;
    int e = 0;
    int rc = fl_free_inode(&h_.tree, h_.fh(), n, l, &e);
    if (set(l).count(n)) {
      if (rc != -1 || (e != W_EEXIST && e != W_E2BIG)) fail("free of a free number gave " + std::to_string(e));
      return;
    }
    if (rc != 0) {
      fail("refused, error " + std::to_string(e));
      return;
    }
    set(l).insert(n);
  }

  void do_alloc(uint64_t n, int l) {
    op_ = std::string("allocate ") + hex(n) + (l ? " pending" : "");
    ++ops;
    int e = 0;
    uint64_t got = n;
    int rc = fl_alloc_inode(&h_.tree, h_.fh(), &got, l, &e);
    std::set<uint64_t>& from = set(l);
    uint64_t want = n;
    if (n == 0) {
      if (from.empty()) {
        if (rc != -1 || e != W_ENOENT) fail("allocation from an empty list gave " + hex(got));
        return;
      }
      want = *from.begin();
    } else if (!from.count(n)) {
      if (rc != -1 || e != W_ENOENT) fail("allocated a number in use, error " + std::to_string(e));
      return;
    }
    if (rc != 0 || (got & ~kMarks) != want) {
      fail("gave " + hex(got) + " error " + std::to_string(e) + ", want " + hex(want));
      return;
    }
    from.erase(want);
  }

  void do_near(uint64_t n) {
    op_ = "allocate near " + hex(n);
    ++ops;
    int e = 0;
    uint64_t got = n;
    int rc = fl_alloc_near(&h_.tree, h_.fh(), &got, &e);
    if (free_.empty()) {
      if (rc != -1 || e != W_ENOENT) fail("near allocation from an empty list gave " + hex(got));
      return;
    }
    auto it = free_.lower_bound(n);
    uint64_t want = it != free_.end() ? *it : *free_.begin();
    if (rc != 0 || got != want) {
      fail("gave " + hex(got) + " error " + std::to_string(e) + ", want " + hex(want));
      return;
    }
    free_.erase(want);
  }

  // Every number of a run of chunks allocated, in order or backwards.
  void empty_run() {
    ++runs;
    uint64_t c0 = rng_.in(0, static_cast<uint64_t>(s_.chunks) - 1);
    uint64_t len = rng_.in(1, static_cast<uint64_t>(s_.chunks) / 2);
    uint64_t sg = rng_.chance(70) ? 0 : 3;
    uint64_t lo = sg * kSg + c0 * FL_BITS, hi = lo + len * FL_BITS;
    int l = rng_.chance(80) ? FL_LIST_FREE : FL_LIST_PENDING;
    std::vector<uint64_t> v(set(l).lower_bound(lo), set(l).lower_bound(hi));
    if (rng_.chance(50)) std::reverse(v.begin(), v.end());
    for (uint64_t n : v) {
      if (!err_.empty()) return;
      do_alloc(n, l);
    }
  }

  // Numbers again in a run of chunks, one or a few a chunk.
  void grow_run() {
    uint64_t c0 = rng_.in(0, static_cast<uint64_t>(s_.chunks) - 1);
    uint64_t len = rng_.in(1, 40);
    bool down = rng_.chance(50);
    int l = rng_.chance(80) ? FL_LIST_FREE : FL_LIST_PENDING;
    for (uint64_t i = 0; i < len && err_.empty(); ++i) {
      uint64_t c = down ? c0 - std::min(c0, i) : std::min<uint64_t>(c0 + i, s_.chunks - 1);
      do_free(number(c), l);
    }
  }

  void drain() {
    ++drains;
    while (err_.empty() && !(free_.empty() && pending_.empty())) {
      int r = static_cast<int>(rng_.in(0, 2));
      if (r == 0 && !free_.empty())
        do_alloc(0, FL_LIST_FREE);
      else if (r == 1 && !free_.empty())
        do_near(number());
      else if (!pending_.empty())
        do_alloc(*pending_.rbegin(), FL_LIST_PENDING);
      if (every_ == 1 && rng_.chance(10)) check();
    }
    if (err_.empty()) check();
  }

  void one_step() {
    int r = static_cast<int>(rng_.in(0, 999));
    if (r < 3) return drain();
    if (r < 30) return empty_run();
    if (r < 55) return grow_run();
    const bool growing = (step_ / 250) % 2 == 0;
    r = static_cast<int>(rng_.in(0, 99));
    if (r < (growing ? 60 : 30)) return do_free(number(), rng_.chance(75) ? 0 : 1);
    r = static_cast<int>(rng_.in(0, 99));
    if (r < 30) return do_alloc(0, FL_LIST_FREE);
    if (r < 40) return do_alloc(0, FL_LIST_PENDING);
    if (r < 70) return do_near(number());
    int l = rng_.chance(70) ? 0 : 1;
    if (!set(l).empty() && rng_.chance(70)) {
      auto it = set(l).lower_bound(number());
      return do_alloc(it == set(l).end() ? *set(l).begin() : *it, l);
    }
    return do_alloc(number(), l);
  }

  void check() {
    const std::string was = op_;
    op_ = was + " / check";
    most = std::max(most, free_.size() + pending_.size());
    if (h_.live_holds() != 0) {
      fail("blocks still held");
      return;
    }
    if (!h_.violations.empty()) {
      fail("host: " + h_.violations.front());
      return;
    }
    int e = 0;
    for (int l = 0; l < 2; ++l)
      for (uint64_t n : set(l))
        if (fl_is_free(&h_.tree, h_.fh(), n, l, &e) != 0) {
          fail(hex(n) + (l ? " pending" : "") + " not free, error " + std::to_string(e));
          return;
        }
    for (int i = 0; i < 20; ++i) {
      uint64_t n = number();
      for (int l = 0; l < 2; ++l)
        if (!set(l).count(n) && fl_is_free(&h_.tree, h_.fh(), n, l, &e) == 0) {
          fail(hex(n) + " in use tests free");
          return;
        }
    }
    // The Pending walk gives every Pending number once, in order, and then
    // comes round to the first again.
    std::vector<uint64_t> walk;
    uint64_t n = 0;
    for (size_t i = 0; i <= pending_.size(); ++i) {
      if (fl_next_pending(&h_.tree, h_.fh(), &n, &e) != 0) {
        if (!pending_.empty() || e != W_ENOENT) walk.push_back(~uint64_t{0});
        break;
      }
      if (!walk.empty() && (n & ~kMarks) == walk.front()) break;
      walk.push_back(n & ~kMarks);
    }
    if (walk != std::vector<uint64_t>(pending_.begin(), pending_.end())) {
      std::string got;
      for (uint64_t w : walk) got += " " + hex(w);
      got += "; missing:";
      for (uint64_t p : pending_)
        if (std::find(walk.begin(), walk.end(), p) == walk.end()) got += " " + hex(p);
      fail("Pending walk gave " + std::to_string(walk.size()) + " numbers of " +
           std::to_string(pending_.size()) + ":" + got);
      return;
    }
    rdwrlk_wlock(&sb_lock);
    icSB->sb_FreeDinodes = free_.size();
    uint64_t sum = fl_check(&h_.tree, h_.fh(), &e);
    rdwrlk_wunlock(&sb_lock);
    if (sum != free_.size() || e != 0)
      fail("fl_check counts " + std::to_string(sum) + " (error " + std::to_string(e) + "), want " +
           std::to_string(free_.size()));
    op_ = was;
  }

  const Shape& s_;
  Rng rng_;
  MemHost h_;
  int step_ = 0;
  std::string op_, err_;
  // Sanitizer builds, there for reads outside a block, compare with the
  // model after every eighth step only.
  const int every_ = model_run::sanitized() ? 8 : 1;
  std::set<uint64_t> free_, pending_;
};

class FlSet : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { sb_init(); }
  void TearDown() override { binode_geometry_reset_for_test(); }
};

TEST_P(FlSet, ListAgreesWithTheSetsAfterEveryStep) {
  const Shape& s = kShapes[GetParam()];
  ASSERT_EQ(binode_set_geometry_fs(s.inode_size, s.fs_block), 0);
  uint64_t ops = 0, runs = 0, drains = 0;
  size_t most = 0;
  for (int seed = 1; seed <= model_run::seeds(); ++seed) {
    FlProbe p(s, static_cast<uint64_t>(seed) * 104729 + GetParam());
    std::string e = p.run(model_run::steps(s.steps));
    ASSERT_EQ(e, "") << s.name << ", seed " << seed;
    ops += p.ops, runs += p.runs, drains += p.drains;
    most = std::max(most, p.most);
  }
  model_run::report(std::string("free-list sets, ") + s.name + ": " + std::to_string(ops) +
                    " operations, " + std::to_string(runs) + " runs of chunks emptied, " +
                    std::to_string(drains) + " drains, up to " + std::to_string(most) +
                    " free numbers");
}

INSTANTIATE_TEST_SUITE_P(Shapes, FlSet, ::testing::Range(0, static_cast<int>(std::size(kShapes))),
                         [](const ::testing::TestParamInfo<int>& i) {
                           std::string out;
                           for (const char* p = kShapes[i.param].name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
                           return out;
                         });

}  // namespace
