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

// A pb or directory tree whose records are 8 bytes: the record's own key
// and a serial number, so equal keys stay apart. Directory entries are
// named by their serial number under a hash the test chooses.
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
  // Removes one record of key (the first a lookup finds).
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
    for (int i = 0; i < md::get_be16(b, XRBTN_ENTS); ++i) c.push_back(xrbt_node_key_get(b, i).blockno);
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
      if (cs.full) ASSERT_NO_FATAL_FAILURE(t.fill(t.last_data_parent(n)));
      ASSERT_EQ(0, t.insert(s + i)) << "insert " << i << " above the last key";
    }
    EXPECT_EQ("", t.all_found());
    EXPECT_EQ("", t.check());
    // And again from the node that is the root's last child now.
    const uint64_t n2 = t.empty_roots_last_subtree();
    const uint64_t s2 = t.last_key_of(n2);
    for (uint64_t i = 1; i <= rounds; ++i) {
      if (cs.full) ASSERT_NO_FATAL_FAILURE(t.fill(t.last_data_parent(n2)));
      ASSERT_EQ(0, t.insert(s2 + 3 * i)) << i;
    }
    EXPECT_EQ("", t.all_found());
    EXPECT_EQ("", t.check());
  }
}

TEST(XrbtBound, NextKeyLookupReachesTheLastChildOfANodeEndingInEqualKeys) {
  // The same shape, then 20 records of key S and S+1..S+3: the node ends in
  // children keyed S whose last holds S+1..S+3. A next-key lookup from S and
  // a walk from 0 pass the children keyed S but not the last, which the
  // node's bound limits, not its key.
  for (uint32_t bsize : {256u, 512u}) {
    SCOPED_TRACE(bsize);
    Tree t(XRBT_KIND_PB, bsize);
    for (uint64_t k = 10; k <= 6000; k += 10) ASSERT_EQ(0, t.insert(k));
    const uint64_t s = t.last_key_of(t.empty_roots_last_subtree());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0, t.insert(s));
    for (uint64_t k = s + 1; k <= s + 3; ++k) ASSERT_EQ(0, t.insert(k));
    ASSERT_EQ("", t.check());
    ASSERT_EQ("", t.all_found());
    uint8_t rec[8];
    int err = 0;
    uint64_t k = s;
    EXPECT_EQ(0, xrbt_lookup(&t.h.tree, t.h.fh(), &k, nullptr, 0, rec, XRBT_LOOKUP_NEXT, nullptr,
                             &err))
        << "next key after S: " << err;
    EXPECT_EQ(s + 1, k);
    std::vector<uint64_t> walked;
    for (k = 0; xrbt_lookup(&t.h.tree, t.h.fh(), &k, nullptr, 0, rec, XRBT_LOOKUP_NEXT, nullptr,
                            &err) == 0;)
      walked.push_back(k);
    EXPECT_EQ(2, err);
    EXPECT_EQ(t.keys(), walked);
  }
}

}  // namespace
