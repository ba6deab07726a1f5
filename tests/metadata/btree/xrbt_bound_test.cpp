// The shape removals make: when a parent's last child is emptied and freed,
// the parent's key for its left neighbour N becomes MAX, but N keeps its own
// last key S. N's last child then holds records above S. Splits under N keep
// N in order, and lookups and walks reach every record of N's last child.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "metadata/btree/xrbt.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "tests/metadata/btree/xrbt_test_host.h"

using xrbt_test::check_tree;
using xrbt_test::Entry;
using xrbt_test::MemHost;
using xrbt_test::TreeMap;

namespace {

// A pb or directory tree whose 8-byte records hold a serial number, so that
// records of one key stay apart. Directory entries are named by their serial
// number under a hash the test chooses.
class Tree {
 public:
  Tree(uint32_t kind, uint32_t bsize) : h(kind, bsize, 8), pb_(kind == XRBT_KIND_PB) {}

  MemHost h;

  int insert(uint64_t key) {
    uint8_t rec[8];
    const uint64_t id = next_id_++;
    md::put_be64(rec, 0, id);
    std::string n = name(id);
    int err = 0;
    if (xrbtree_insert(&h.tree, h.fh(), key, pb_ ? nullptr : n.data(),
                       pb_ ? 0 : static_cast<int>(n.size()), rec, 0, &err) != 0)
      return err;
    live_.insert({key, id});
    return 0;
  }
  // Removes one record of key (pb: the first a lookup finds; directories:
  // the entry of the lowest serial number).
  int remove(uint64_t key) {
    auto it = live_.lower_bound({key, 0});
    if (it == live_.end() || it->first != key) return 2;
    uint64_t k = key;
    uint8_t rec[8];
    std::string n = name(it->second);
    xrbt_cursor_t* c = nullptr;
    int err = 0;
    if (xrbt_lookup(&h.tree, h.fh(), &k, pb_ ? nullptr : n.data(),
                    pb_ ? 0 : static_cast<int>(n.size()), rec, 0, &c, &err) != 0)
      return err;
    const uint64_t id = md::get_be64(rec, 0);
    xrbtree_remove(&c);
    live_.erase({key, id});
    return 0;
  }
  // 0 when every record is found by an exact lookup, else the first error.
  std::string all_found() {
    for (auto& [key, id] : live_) {
      uint64_t k = key;
      uint8_t rec[8];
      std::string n = name(id);
      int err = 0;
      if (xrbt_lookup(&h.tree, h.fh(), &k, pb_ ? nullptr : n.data(),
                      pb_ ? 0 : static_cast<int>(n.size()), rec, 0, nullptr, &err) != 0)
        return "key " + std::to_string(key) + " not found: " + std::to_string(err);
    }
    return "";
  }
  std::string check(TreeMap* map = nullptr) {
    std::vector<Entry> got;
    std::string e = check_tree(h, &got, true, map);
    if (!e.empty()) return e;
    if (got.size() != live_.size())
      return "tree holds " + std::to_string(got.size()) + " records of " +
             std::to_string(live_.size());
    return "";
  }
  // Straight from the blocks, so that a damaged node does not stop the test.
  bool is_node(uint64_t addr) { return md::get_be16(h.block(addr), 2) == XRBT_TYPE_NODE; }
  std::vector<uint64_t> children(uint64_t addr) {
    const uint8_t* b = h.block(addr);
    std::vector<uint64_t> c;
    for (int i = 0; i < md::get_be16(b, XRBTN_ENTS); ++i)
      c.push_back(xrbt_node_key_get(b, i).blockno);
    return c;
  }
  // The keys of the records under block addr, in tree order.
  std::vector<uint64_t> keys_under(uint64_t addr) {
    std::vector<uint64_t> keys;
    if (is_node(addr)) {
      for (uint64_t c : children(addr))
        for (uint64_t k : keys_under(c)) keys.push_back(k);
      return keys;
    }
    const uint8_t* b = h.block(addr);
    for (int i = 0; i < md::get_be16(b, 4); ++i)
      keys.push_back(pb_ ? xrbt_pb_key_get(b, i).key : xrbt_dir_key_get(b, i).hash);
    return keys;
  }

  // Removes every record under block addr (pb), each through a cursor on its
  // block and index, so that records of one key elsewhere stay.
  void remove_under(uint64_t addr) {
    if (is_node(addr)) {
      for (uint64_t c : children(addr)) remove_under(c);
      return;
    }
    for (int i = md::get_be16(h.block(addr), 4) - 1; i >= 0; --i) {
      const uint8_t* b = h.block(addr);
      const xrbt_pb_key_t pk = xrbt_pb_key_get(b, i);
      const uint64_t id = md::get_be64(b, pk.offs);
      uint64_t k = pk.key;
      xrbt_cursor_t* c = nullptr;
      int err = 0;
      ASSERT_EQ(0, xrbt_lookup_block(&h.tree, h.fh(), &k, addr, i, 0, &c, &err)) << err;
      xrbtree_remove(&c);
      live_.erase({pk.key, id});
    }
  }
  // The key of a node's entry i.
  uint64_t key_of(uint64_t addr, int i) { return xrbt_node_key_get(h.block(addr), i).key; }
  // next-key lookup from k: the key found, or 0 with *err.
  uint64_t next_after(uint64_t k, int* err) {
    uint8_t rec[8];
    return xrbt_lookup(&h.tree, h.fh(), &k, nullptr, 0, rec, XRBT_LOOKUP_NEXT, nullptr, err) == 0
               ? k
               : 0;
  }
  // Every key by next-key lookups from 0.
  std::vector<uint64_t> walk() {
    std::vector<uint64_t> keys;
    int err = 0;
    for (uint64_t k = 0; (k = next_after(k, &err)) != 0;) keys.push_back(k);
    EXPECT_EQ(2, err);
    return keys;
  }

  // Empties the root's last subtree. Returns the node that is then the
  // root's last child, whose own last key is below its bound, MAX.
  uint64_t empty_roots_last_subtree() {
    EXPECT_GE(children(0).size(), 2u);
    for (uint64_t k : keys_under(children(0).back())) EXPECT_EQ(0, remove(k)) << k;
    TreeMap map;
    EXPECT_EQ("", check(&map));
    const uint64_t last = children(0).back();
    EXPECT_TRUE(map[last].short_key()) << "the shape: a last key below the node's bound";
    return last;
  }
  // The node above the last data block under addr.
  uint64_t last_data_parent(uint64_t addr) {
    while (is_node(children(addr).back())) addr = children(addr).back();
    return addr;
  }
  // Fills node addr up to its last free key entry: records go to its first
  // child, just above the smallest key under it, until enough splits have
  // added entries.
  void fill(uint64_t addr) {
    const int max = xrbt_node_max_keys(h.tree.bsize);
    if (md::get_be16(h.block(addr), XRBTN_ENTS) >= max) return;
    const uint64_t base = keys_under(addr).front();
    while (md::get_be16(h.block(addr), XRBTN_ENTS) < max) ASSERT_EQ(0, insert(base + ++filled_));
  }
  uint64_t last_key_of(uint64_t addr) {
    const uint8_t* b = h.block(addr);
    return xrbt_node_key_get(b, md::get_be16(b, XRBTN_ENTS) - 1).key;
  }
  // Distinct keys in order.
  std::vector<uint64_t> keys() const {
    std::vector<uint64_t> k;
    for (auto& [key, id] : live_)
      if (k.empty() || k.back() != key) k.push_back(key);
    return k;
  }

 private:
  static std::string name(uint64_t id) { return "entry-" + std::to_string(id); }
  const bool pb_;
  uint64_t next_id_ = 1;
  uint64_t filled_ = 0;
  std::set<std::pair<uint64_t, uint64_t>> live_;  // key, serial number
};

TEST(XrbtBound, SplitUnderANodeWhoseLastKeyIsBelowItsBound) {
  // Keys 1000, 2000, ..., 600000 in order, the root's last subtree emptied,
  // then distinct keys above the last key S of the node that is now the
  // root's last child: they go to that node's last child, which splits again
  // and again; its separators are above S. With the node above that child
  // kept full, each separator waits for that node's split and goes into
  // its upper half.
  struct Case {
    uint32_t kind, bsize;
    bool full;
  } cases[] = {{XRBT_KIND_PB, 256, false}, {XRBT_KIND_PB, 512, false},
               {XRBT_KIND_DIR, 256, false}, {XRBT_KIND_DIR, 512, false},
               {XRBT_KIND_PB, 256, true},   {XRBT_KIND_DIR, 512, true}};
  for (const Case& cs : cases) {
    SCOPED_TRACE((cs.kind == XRBT_KIND_PB ? "pb " : "dir ") + std::to_string(cs.bsize) +
                 (cs.full ? ", full node" : ""));
    Tree t(cs.kind, cs.bsize);
    for (uint64_t k = 1000; k <= 600000; k += 1000) ASSERT_EQ(0, t.insert(k));
    const uint64_t n = t.empty_roots_last_subtree();
    const uint64_t s = t.last_key_of(n);
    // Kept full, the node splits at every separator: fewer rounds show it.
    const uint64_t rounds = cs.full ? 40 : 120;
    for (uint64_t i = 1; i <= rounds; ++i) {
      if (cs.full) {
        ASSERT_NO_FATAL_FAILURE(t.fill(t.last_data_parent(n)));
      }
      ASSERT_EQ(0, t.insert(s + i)) << "insert " << i << " above the last key";
    }
    EXPECT_EQ("", t.all_found());
    EXPECT_EQ("", t.check());
    // And again from the node that is the root's last child now.
    const uint64_t n2 = t.empty_roots_last_subtree();
    const uint64_t s2 = t.last_key_of(n2);
    for (uint64_t i = 1; i <= rounds; ++i) {
      if (cs.full) {
        ASSERT_NO_FATAL_FAILURE(t.fill(t.last_data_parent(n2)));
      }
      ASSERT_EQ(0, t.insert(s2 + 3 * i)) << i;
    }
    EXPECT_EQ("", t.all_found());
    EXPECT_EQ("", t.check());
  }
}

TEST(XrbtBound, NextKeyLookupReachesTheLastChildOfANodeEndingInEqualKeys) {
  // A node whose last key S is below its bound and whose last children are
  // keyed S, the last holding S+1..S+3: a next-key lookup from S, and a walk
  // from 0, pass the children keyed S but not the last, which the node's
  // bound limits, not its key. Two ways to it:
  // - the shape above, then 20 records of key S (the node's last child
  //   splits at S) and S+1..S+3;
  // - a run of equal keys whose nodes split, leaving a node that ends in
  //   children of that key; everything right of it under the root removed,
  //   it is the root's last child, and S+1..S+3 go to its last child.
  for (int way = 0; way < 2; ++way) {
    for (uint32_t bsize : {256u, 512u}) {
      SCOPED_TRACE((way == 0 ? "after a split, " : "after a node split, ") +
                   std::to_string(bsize));
      Tree t(XRBT_KIND_PB, bsize);
      uint64_t s = 0;
      if (way == 0) {
        for (uint64_t k = 10; k <= 6000; k += 10) ASSERT_EQ(0, t.insert(k));
        s = t.last_key_of(t.empty_roots_last_subtree());
        for (int i = 0; i < 20; ++i) ASSERT_EQ(0, t.insert(s));
      } else {
        s = 10;
        ASSERT_EQ(0, t.insert(5));
        // Enough for nodes below the root to split: three levels.
        for (int i = 0; i < (bsize == 256 ? 400 : 1600); ++i) ASSERT_EQ(0, t.insert(s));
        for (int i = 0; i < 100; ++i) ASSERT_EQ(0, t.insert(20));
        // A child of the root, not its last, whose last two entries are
        // keyed S.
        const std::vector<uint64_t> top = t.children(0);
        size_t at = top.size();
        for (size_t i = 0; i + 1 < top.size() && at == top.size(); ++i) {
          const int n = static_cast<int>(t.children(top[i]).size());
          if (n >= 2 && t.key_of(top[i], n - 2) == s && t.key_of(top[i], n - 1) == s) at = i;
        }
        ASSERT_LT(at, top.size()) << "no node ending in children keyed S";
        for (size_t i = at + 1; i < top.size(); ++i)
          ASSERT_NO_FATAL_FAILURE(t.remove_under(top[i]));
        TreeMap map;
        ASSERT_EQ("", t.check(&map));
        ASSERT_EQ(top[at], t.children(0).back());
        ASSERT_TRUE(map[top[at]].short_key());
      }
      for (uint64_t k = s + 1; k <= s + 3; ++k) ASSERT_EQ(0, t.insert(k));
      ASSERT_EQ("", t.check());
      ASSERT_EQ("", t.all_found());
      int err = 0;
      EXPECT_EQ(s + 1, t.next_after(s, &err)) << "next key after S: " << err;
      EXPECT_EQ(t.keys(), t.walk());
    }
  }
}

}  // namespace
