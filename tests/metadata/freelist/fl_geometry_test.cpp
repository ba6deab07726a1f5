// Model check of the free-inode list through its public entries, built on
// its own: two sets of free numbers (Free and Pending Free) against the list
// in B-trees of small blocks, in every inode geometry, also those where the
// first chunk of stripe group 0 has no key adjustment (one or two inodes a
// file-system block), with numbers of the first, middle and last stripe
// groups and of the last chunk of a group. After every step every number
// tests as the sets say, allocation, near allocation and the Pending walk
// (from the start and from any number) give the sets' answers, fl_check
// counts the Free set and the printed list shows both sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/freelist/fl.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "tests/metadata/btree/model_run.h"
#include "tests/metadata/btree/xrbt_test_host.h"
#include "winsim/status.h"

using model_run::Rng;
using xrbt_test::MemHost;

namespace {

constexpr uint64_t kSg = uint64_t{1} << 55;
constexpr uint64_t kMarks = FL_MARKER_BIT | FL_GEN_BITS;
constexpr uint64_t kLastChunk = (uint64_t{1} << 47);  // index bound of a group

std::string hx(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%" PRIx64, v);
  return t;
}

struct Geometry {
  const char* name;
  int inode_size;
  uint32_t fs_block, tree_block;
  int steps;
};

const Geometry kGeometries[] = {
    {"4 KiB inodes, one a block, 128-byte tree blocks", 4096, 4096, 128, 1200},
    {"4 KiB inodes, two a block, 128-byte tree blocks", 4096, 8192, 128, 1200},
    {"2 KiB inodes, two a block, 192-byte tree blocks", 2048, 4096, 192, 1000},
    {"4 KiB inodes, four a block, 160-byte tree blocks", 4096, 16384, 160, 1200},
    {"512-byte inodes, eight a block, 2 KiB tree blocks", 512, 4096, 2048, 400},
};

class FlDriver {
 public:
  FlDriver(const Geometry& g, uint64_t seed)
      : g_(g), rng_(seed), h_(XRBT_KIND_PB, g.tree_block, SIZEOF_FLBLOCK_STRUCT) {
    // Chunk 0 of stripe group 0 has key 0 in the Free list when no
    // adjustment applies; allocation walks never take a chunk of key 0.
    no_adjust_ = (2 & (InodesPerFsBlock - 1)) == 0;
  }

  std::string run(int steps) {
    for (step_ = 0; step_ < steps && err_.empty(); ++step_) {
      one();
      // Sanitizer builds compare with the sets after every fourth step only.
      if (err_.empty() && (!model_run::sanitized() || step_ % 4 == 0)) check(step_ % 16 == 0);
    }
    while (err_.empty() && !(free_.empty() && pending_.empty())) {
      if (!free_.empty()) alloc(0, FL_LIST_FREE);
      if (!pending_.empty()) alloc(0, FL_LIST_PENDING);
      if (err_.empty() && (++drained_ % 8 == 0 || free_.size() + pending_.size() < 64))
        check(rng_.chance(5));
    }
    if (err_.empty()) check(true);
    return err_;
  }
  uint64_t ops = 0;

 private:
  bool fail(const std::string& what) {
    if (err_.empty()) err_ = "step " + std::to_string(step_) + " (" + op_ + "): " + what;
    return false;
  }
  std::set<uint64_t>& set(int l) { return l == FL_LIST_PENDING ? pending_ : free_; }

  // A number of a few chunks in the first, a middle and the last stripe
  // group, some in the last chunk of a group.
  uint64_t number(int list) {
    static const uint64_t groups[] = {0, 1, 7, 255};
    uint64_t sg = groups[rng_.in(0, 3)];
    uint64_t chunk = rng_.chance(15) ? kLastChunk / FL_BITS - 1 : rng_.in(0, 5);
    uint64_t idx = rng_.chance(25) ? (rng_.chance(50) ? 0 : FL_BITS - 1) : rng_.in(0, FL_BITS - 1);
    uint64_t n = sg * kSg + chunk * FL_BITS + idx;
    if (n == 0) n = 1;
    if (list == FL_LIST_FREE && no_adjust_ && sg == 0 && chunk == 0) n += FL_BITS;
    return n;
  }

  void free_one(uint64_t n, int l) {
    op_ = "free " + hx(n) + (l ? " pending" : "");
    ++ops;
    int e = 0;
    int rc = fl_free_inode(&h_.tree, h_.fh(), n, l, &e);
    if (set(l).count(n)) {
      // A full chunk says so first (7), any other that the bit is set (17).
      auto& st = set(l);
      const uint64_t base = n - n % FL_BITS;
      const bool full = static_cast<uint64_t>(std::distance(st.lower_bound(base),
                                                            st.lower_bound(base + FL_BITS))) == FL_BITS;
      if (rc != -1 || e != (full ? W_E2BIG : W_EEXIST)) fail("free of a free number: rc " + std::to_string(rc) +
                                          " error " + std::to_string(e));
      return;
    }
    if (rc != 0) {
      fail("refused, error " + std::to_string(e));
      return;
    }
    set(l).insert(n);
  }

  void alloc(uint64_t n, int l) {
    op_ = "allocate " + hx(n) + (l ? " pending" : "");
    ++ops;
    int e = 0;
    uint64_t got = n;
    int rc = fl_alloc_inode(&h_.tree, h_.fh(), &got, l, &e);
    auto& s = set(l);
    if (n == 0 ? s.empty() : !s.count(n)) {
      if (rc != -1 || e != W_ENOENT)
        fail("allocated " + hx(got) + " not free, rc " + std::to_string(rc) + " error " +
             std::to_string(e));
      return;
    }
    uint64_t want = n == 0 ? *s.begin() : n;
    if (rc != 0 || (got & ~kMarks) != want) {
      fail("gave " + hx(got) + " rc " + std::to_string(rc) + " error " + std::to_string(e) +
           ", want " + hx(want));
      return;
    }
    s.erase(want);
  }

  void near(uint64_t n) {
    op_ = "allocate near " + hx(n);
    ++ops;
    int e = 0;
    uint64_t got = n;
    int rc = fl_alloc_near(&h_.tree, h_.fh(), &got, &e);
    if (free_.empty()) {
      if (rc != -1 || e != W_ENOENT) fail("gave " + hx(got) + " from an empty list");
      return;
    }
    auto it = free_.lower_bound(n);
    uint64_t want = it != free_.end() ? *it : *free_.begin();
    if (rc != 0 || got != want) {
      fail("gave " + hx(got) + " rc " + std::to_string(rc) + " error " + std::to_string(e) +
           ", want " + hx(want));
      return;
    }
    free_.erase(want);
  }

  // Every number of one chunk's run allocated, emptying neighbouring chunks.
  void empty_chunks() {
    int l = rng_.chance(70) ? FL_LIST_FREE : FL_LIST_PENDING;
    auto& s = set(l);
    if (s.empty()) return;
    auto it = s.begin();
    std::advance(it, rng_.in(0, s.size() - 1));
    uint64_t lo = *it - *it % FL_BITS;
    uint64_t hi = lo + FL_BITS * rng_.in(1, 4);
    std::vector<uint64_t> v(s.lower_bound(lo), s.lower_bound(hi));
    if (rng_.chance(50)) std::reverse(v.begin(), v.end());
    for (uint64_t n : v)
      if (err_.empty()) alloc(n, l);
  }

  void fill_chunk() {
    int l = rng_.chance(70) ? FL_LIST_FREE : FL_LIST_PENDING;
    uint64_t base = number(l);
    base -= base % FL_BITS;
    int k = static_cast<int>(rng_.in(1, FL_BITS));
    for (int i = 0; i < k && err_.empty(); ++i) {
      uint64_t n = base + rng_.in(0, FL_BITS - 1);
      if (n == 0) continue;
      free_one(n, l);
    }
  }

  // A whole chunk added at once: refused while the chunk has a record.
  void add_chunk() {
    int l = rng_.chance(70) ? FL_LIST_FREE : FL_LIST_PENDING;
    uint64_t base = number(l);
    base -= base % FL_BITS;
    if (base < FL_BITS) return;  // chunk 0 of group 0 holds inode 0
    op_ = "add chunk " + hx(base) + (l ? " pending" : "");
    ++ops;
    auto& s = set(l);
    const bool exists = s.lower_bound(base) != s.lower_bound(base + FL_BITS);
    int e = 0;
    int rc = fl_add_chunk(&h_.tree, h_.fh(), fl_chunk_key(base, l), nullptr, &e);
    if (exists) {
      if (rc != -1 || e != W_EEXIST) fail("chunk with a record added again, error " + std::to_string(e));
      return;
    }
    if (rc != 0) {
      fail("refused, error " + std::to_string(e));
      return;
    }
    for (uint64_t i = 0; i < FL_BITS; ++i) s.insert(base + i);
  }

  void one() {
    int r = static_cast<int>(rng_.in(0, 999));
    if (r < 8) return add_chunk();
    if (r < 20) return empty_chunks();
    if (r < 35) return fill_chunk();
    const bool growing = (step_ / 200) % 2 == 0;
    r = static_cast<int>(rng_.in(0, 99));
    int l = rng_.chance(65) ? FL_LIST_FREE : FL_LIST_PENDING;
    if (r < (growing ? 55 : 25)) return free_one(number(l), l);
    if (r < 65) return alloc(0, l);
    if (r < 80) return near(number(FL_LIST_FREE));
    auto& s = set(l);
    if (!s.empty() && rng_.chance(60)) {
      auto it = s.lower_bound(number(l));
      return alloc(it == s.end() ? *s.begin() : *it, l);
    }
    return alloc(number(l), l);
  }

  // The smallest Pending number above n, or the first when none is.
  bool pending_after(uint64_t n, uint64_t* want) {
    if (pending_.empty()) return false;
    auto it = pending_.upper_bound(n & ~kMarks);
    *want = it != pending_.end() ? *it : *pending_.begin();
    return true;
  }

  void check(bool print) {
    const std::string was = op_;
    op_ = was + " / check";
    if (h_.live_holds() != 0 || !h_.violations.empty()) {
      fail("host: " + (h_.violations.empty() ? std::string("blocks held") : h_.violations[0]));
      return;
    }
    int e = 0;
    for (int l = 0; l < 2; ++l) {
      // Every free number, or a sample of whole chunks' worth.
      const auto& st = set(l);
      const size_t every = st.size() > 300 ? st.size() / 150 : 1;
      size_t i = rng_.in(0, every - 1);
      for (auto it = st.begin(); it != st.end(); ++it, ++i) {
        if (i % every != 0) continue;
        if (fl_is_free(&h_.tree, h_.fh(), *it, l, &e) != 0) {
          fail(hx(*it) + " not free, error " + std::to_string(e));
          return;
        }
      }
      for (int i = 0; i < 8; ++i) {
        uint64_t n = number(l);
        if (!set(l).count(n) && fl_is_free(&h_.tree, h_.fh(), n, l, &e) == 0) {
          fail(hx(n) + " tests free");
          return;
        }
      }
    }
    // The Pending walk from the start and from numbers in and out of the set.
    std::vector<uint64_t> starts = {0};
    for (int i = 0; i < 4; ++i) starts.push_back(number(FL_LIST_PENDING));
    if (!pending_.empty()) {
      auto it = pending_.begin();
      std::advance(it, rng_.in(0, pending_.size() - 1));
      starts.push_back(*it);
      starts.push_back(*pending_.rbegin());
    }
    for (uint64_t s : starts) {
      uint64_t n = s, want = 0;
      int rc = fl_next_pending(&h_.tree, h_.fh(), &n, &e);
      if (!pending_after(s, &want)) {
        if (rc != -1 || e != W_ENOENT) {
          fail("Pending walk from " + hx(s) + " gave " + hx(n) + " from an empty list");
          return;
        }
        continue;
      }
      if (s == 0) want = *pending_.begin();
      if (rc != 0 || (n & ~kMarks) != want) {
        fail("Pending walk from " + hx(s) + " gave " + hx(n) + " rc " + std::to_string(rc) +
             " error " + std::to_string(e) + ", want " + hx(want));
        return;
      }
    }
    // A whole walk, feeding back what it gives (while the list is short).
    if (pending_.size() <= 256) {
      uint64_t n = 0;
      std::vector<uint64_t> walk;
      for (size_t i = 0; i < pending_.size(); ++i) {
        if (fl_next_pending(&h_.tree, h_.fh(), &n, &e) != 0) break;
        walk.push_back(n & ~kMarks);
      }
      if (walk != std::vector<uint64_t>(pending_.begin(), pending_.end())) {
        fail("whole Pending walk gave " + std::to_string(walk.size()) + " of " +
             std::to_string(pending_.size()));
        return;
      }
    }
    rdwrlk_wlock(&sb_lock);
    icSB->sb_FreeDinodes = free_.size();
    uint64_t sum = fl_check(&h_.tree, h_.fh(), &e);
    rdwrlk_wunlock(&sb_lock);
    if (sum != free_.size() || e != 0) {
      fail("fl_check " + std::to_string(sum) + " error " + std::to_string(e) + ", want " +
           std::to_string(free_.size()));
      return;
    }
    if (print) printed();
    if (print) blocks_printed();
    op_ = was;
  }

  // The printed list, read back: every chunk's bitmap gives the numbers.
  void printed() {
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    fl_print_list(f, &h_.tree, h_.fh());
    std::fclose(f);
    std::string out(text, len);
    std::free(text);
    std::set<uint64_t> got[2];
    size_t pos = 0;
    long long tot_free = -1, tot_pend = -1;
    int list = -1;
    while (pos < out.size()) {
      size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) eol = out.size();
      std::string line = out.substr(pos, eol - pos);
      pos = eol + 1;
      char which[32];
      unsigned long long base = 0, lb = 0;
      if (std::sscanf(line.c_str(), "  FL %31s", which) == 1 && line.find("Chunk:[") != std::string::npos) {
        list = line.find("Pending Free") != std::string::npos ? 1 : 0;
        std::sscanf(line.c_str() + line.find('[') + 1, "%llx", &base);
        continue;
      }
      if (std::sscanf(line.c_str(), "    %llx:  ", &lb) == 1 && list >= 0) {
        const char* p = line.c_str() + line.find(":  ") + 3;
        uint64_t bit = 0;
        for (; *p; ++p) {
          if (*p == ' ') continue;
          unsigned v = 0;
          std::sscanf(p, "%2x", &v);
          ++p;
          for (int b = 0; b < 8; ++b, ++bit)
            if (v & (0x80u >> b)) got[list].insert((lb + bit) & ~kMarks);
        }
        continue;
      }
      std::sscanf(line.c_str(), "Total free inode count= %lld", &tot_free);
      std::sscanf(line.c_str(), "Total pending free inode count= %lld", &tot_pend);
    }
    std::set<uint64_t> want_pending = pending_;
    if (no_adjust_)  // the printer passes over a chunk whose key is 0 without marks
      for (auto it = want_pending.begin(); it != want_pending.end();)
        it = *it < FL_BITS ? want_pending.erase(it) : std::next(it);
    if (got[0] != free_ || got[1] != want_pending ||
        tot_free != static_cast<long long>(free_.size()) ||
        tot_pend != static_cast<long long>(want_pending.size()))
      fail("printed list shows " + std::to_string(got[0].size()) + "/" +
           std::to_string(got[1].size()) + " (totals " + std::to_string(tot_free) + "/" +
           std::to_string(tot_pend) + "), sets " + std::to_string(free_.size()) + "/" +
           std::to_string(want_pending.size()));
  }

  // The block printer counts the data-block chain, the free-block list and
  // the all-blocks chain as the tree holds them.
  void blocks_printed() {
    uint8_t* root = h_.block(0);
    if (root == nullptr || md::get_be16(root, 2) != XRBT_TYPE_NODE) return;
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
      size_t at = out.rfind("\n", out.size() - 2);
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

  const Geometry& g_;
  Rng rng_;
  MemHost h_;
  bool no_adjust_ = false;
  uint64_t drained_ = 0;
  int step_ = 0;
  std::string op_, err_;
  std::set<uint64_t> free_, pending_;
};

class FlGeometry : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { sb_init(); }
  void TearDown() override { binode_geometry_reset_for_test(); }
};

TEST_P(FlGeometry, ListAgreesWithSetsInEveryGeometry) {
  const Geometry& g = kGeometries[GetParam()];
  ASSERT_EQ(binode_set_geometry_fs(g.inode_size, g.fs_block), 0);
  uint64_t ops = 0;
  for (int seed = 1; seed <= model_run::seeds() * 2; ++seed) {
    FlDriver d(g, static_cast<uint64_t>(seed) * 15485863 + GetParam());
    std::string e = d.run(model_run::steps(g.steps));
    ASSERT_EQ(e, "") << g.name << ", seed " << seed;
    ops += d.ops;
  }
  model_run::report(std::string("free-list geometries, ") + g.name + ": " + std::to_string(ops) +
                    " operations");
}

INSTANTIATE_TEST_SUITE_P(Geometries, FlGeometry,
                         ::testing::Range(0, static_cast<int>(std::size(kGeometries))),
                         [](const ::testing::TestParamInfo<int>& i) {
                           std::string out;
                           for (const char* p = kGeometries[i.param].name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
                           return out;
                         });


// The Pending walk from a given number, in the geometries where the first
// chunk of stripe group 0 has key adjustment 0 or 2, and from the last index
// of a stripe group: the smallest Pending number above the start, else the
// first one.
TEST(FlPendingWalk, GivesTheNextPendingNumber) {
  struct Case {
    const char* what;
    int inode_size;
    uint32_t fs_block;
    std::vector<uint64_t> pending, free;
    uint64_t from, want;
  };
  const uint64_t last = INODE_INDEX_MASK;
  const Case cases[] = {
      {"first chunk, one inode a block", 4096, 4096, {5}, {kSg + 7}, 0, 5},
      {"first chunk, two a block", 4096, 8192, {5}, {kSg + 7}, 0, 5},
      {"first chunk, four a block", 4096, 16384, {5}, {kSg + 7}, 0, 5},
      {"within the first chunk, one a block", 4096, 4096, {5, 9}, {}, 5, 9},
      {"within the first chunk, two a block", 4096, 8192, {5, 9, 3 * kSg}, {}, 5, 9},
      {"within the first chunk, four a block", 4096, 16384, {5, 9}, {}, 5, 9},
      {"after the first chunk, two a block", 4096, 8192, {5, 300}, {}, 5, 300},
      {"last index of a group", 4096, 16384, {kSg + last, 2 * kSg + 3}, {}, kSg + last,
       2 * kSg + 3},
      {"last index, same group behind", 4096, 16384, {kSg + 4, kSg + last, 2 * kSg + 3}, {},
       kSg + last, 2 * kSg + 3},
      {"last index of the last group", 4096, 16384, {7, 255 * kSg + last}, {}, 255 * kSg + last,
       7},
      {"last index, marks kept", 4096, 16384, {kSg + last, 2 * kSg + 3}, {},
       kMarks | (kSg + last), 2 * kSg + 3},
  };
  sb_init();
  for (const Case& c : cases) {
    ASSERT_EQ(binode_set_geometry_fs(c.inode_size, c.fs_block), 0);
    MemHost h(XRBT_KIND_PB, 128, SIZEOF_FLBLOCK_STRUCT);
    int e = 0;
    for (uint64_t n : c.pending)
      ASSERT_EQ(fl_free_inode(&h.tree, h.fh(), n, FL_LIST_PENDING, &e), 0) << c.what;
    for (uint64_t n : c.free)
      ASSERT_EQ(fl_free_inode(&h.tree, h.fh(), n, FL_LIST_FREE, &e), 0) << c.what;
    uint64_t n = c.from;
    EXPECT_EQ(fl_next_pending(&h.tree, h.fh(), &n, &e), 0) << c.what << ", error " << e;
    EXPECT_EQ(n & ~kMarks, c.want) << c.what << ": gave " << hx(n);
    EXPECT_EQ(h.live_holds(), 0) << c.what;
    binode_geometry_reset_for_test();
  }
}

}  // namespace
