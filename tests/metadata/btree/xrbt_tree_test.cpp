// B-tree operations on an in-memory host: first block and first split,
// randomized insert/update/remove/lookup sequences against std::map with the
// whole tree checked after every step, emptied blocks, the depth limit,
// equal keys over several blocks, readdir, chain walks and cursor rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>

#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/btree/xrbt.h"
#include "tests/metadata/btree/xrbt_test_host.h"

using xrbt_test::check_tree;
using xrbt_test::Entry;
using xrbt_test::MemHost;

namespace {

// pb tree helpers: 16-byte records {key, value}.
struct Pb {
  MemHost h;
  explicit Pb(uint32_t bsize = 256, uint32_t rs = 16) : h(XRBT_KIND_PB, bsize, rs) {}
  std::vector<uint8_t> rec(uint64_t k, uint64_t v) {
    std::vector<uint8_t> r(h.tree.record_size, 0);
    if (r.size() >= 16) {
      md::put_be64(r.data(), 0, k);
      md::put_be64(r.data(), 8, v);
    }
    return r;
  }
  int insert(uint64_t k, uint64_t v) {
    int err = 0;
    auto r = rec(k, v);
    return xrbtree_insert(&h.tree, h.fh(), k, nullptr, 0, r.data(), 0, &err) == 0 ? 0 : err;
  }
  int find(uint64_t k, uint64_t* v, uint32_t flags = 0, uint64_t* found = nullptr) {
    int err = 0;
    std::vector<uint8_t> r(h.tree.record_size);
    uint64_t key = k;
    int rc = xrbt_lookup(&h.tree, h.fh(), &key, nullptr, 0, r.data(), flags, nullptr, &err);
    if (rc != 0) return err;
    if (v) *v = md::get_be64(r.data(), 8);
    if (found) *found = key;
    return 0;
  }
  int erase(uint64_t k) {
    int err = 0;
    std::vector<uint8_t> r(h.tree.record_size);
    uint64_t key = k;
    xrbt_cursor_t* c = nullptr;
    if (xrbt_lookup(&h.tree, h.fh(), &key, nullptr, 0, r.data(), 0, &c, &err) != 0) return err;
    xrbtree_remove(&c);
    EXPECT_EQ(nullptr, c);
    return 0;
  }
  int update(uint64_t k, uint64_t v) {
    int err = 0;
    std::vector<uint8_t> r(h.tree.record_size);
    uint64_t key = k;
    xrbt_cursor_t* c = nullptr;
    if (xrbt_lookup(&h.tree, h.fh(), &key, nullptr, 0, r.data(), 0, &c, &err) != 0) return err;
    auto nr = rec(k, v);
    xrbtree_update(&c, nr.data());
    return 0;
  }
  // Whole-tree check and comparison with the oracle.
  std::string same_as(const std::map<uint64_t, uint64_t>& m, bool strict = true) {
    std::vector<Entry> got;
    std::string e = check_tree(h, &got, strict);
    if (!e.empty()) return e;
    if (got.size() != m.size()) return "record count " + std::to_string(got.size()) + " != " +
                                      std::to_string(m.size());
    auto it = m.begin();
    for (const Entry& x : got) {
      if (x.key != it->first) return "key differs";
      if (md::get_be64(x.record.data(), 8) != it->second) return "value differs";
      ++it;
    }
    if (h.live_allocs() != 0) return "host memory not given back";
    return "";
  }
};

TEST(XrbtTree, FirstBlockAndFirstSplit) {
  Pb t;
  ASSERT_EQ(0, t.insert(10, 1));
  const uint8_t* root = t.h.block(0);
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(XRBT_TYPE_PB, md::get_be16(root, 2));
  EXPECT_EQ(1, md::get_be16(root, 4));
  EXPECT_EQ(0u, md::get_be64(root, XRBTPB_DATA_PREV));
  EXPECT_EQ(0u, md::get_be64(root, XRBTPB_DATA_NEXT));
  EXPECT_EQ(0u, md::get_be32(root, XRBTPB_FIRSTHOLE));
  std::map<uint64_t, uint64_t> m{{10, 1}};
  uint64_t k = 20;
  while (md::get_be16(t.h.block(0), 2) != XRBT_TYPE_NODE) {
    ASSERT_EQ(0, t.insert(k, k));
    m[k] = k;
    k += 10;
  }
  root = t.h.block(0);
  EXPECT_EQ(1, md::get_be16(root, XRBTN_LEVEL));
  EXPECT_EQ(256u, md::get_be32(root, XRBTN_BSIZE));
  ASSERT_EQ(2, md::get_be16(root, XRBTN_ENTS));
  EXPECT_EQ(XRBT_MAX_KEY, xrbt_node_key_get(root, 1).key);
  // The moved block is the old data; the lower half went to a new block.
  uint64_t moved = xrbt_node_key_get(root, 1).blockno;
  EXPECT_EQ(moved, md::get_be64(root, XRBTN_DATA));
  // All-blocks chain: the split's new block (handed out after the root
  // became a node) first, then the moved block.
  uint64_t lower = xrbt_node_key_get(root, 0).blockno;
  EXPECT_EQ(lower, md::get_be64(root, XRBTN_NEXT));
  EXPECT_EQ(moved, md::get_be64(t.h.block(lower), 8));
  EXPECT_EQ(0u, md::get_be64(t.h.block(moved), 8));
  EXPECT_EQ(lower, md::get_be64(root, XRBTN_DATA_TAIL));
  EXPECT_EQ("", t.same_as(m));
}

TEST(XrbtTree, RandomPbSequenceMatchesMap) {
  Pb t(256, 16);
  std::map<uint64_t, uint64_t> m;
  std::mt19937_64 rng(20240611);
  for (int step = 0; step < 4000; ++step) {
    int op = static_cast<int>(rng() % 10);
    uint64_t k = rng() % 3000 + 1;
    if (step > 2500) op = op < 6 ? 9 : op;  // drain: mostly removals
    if (op < 5) {
      if (m.count(k)) continue;  // the tree does not refuse duplicates
      ASSERT_EQ(0, t.insert(k, k * 7)) << step;
      m[k] = k * 7;
    } else if (op < 7) {
      uint64_t v = 0;
      int e = t.find(k, &v);
      if (m.count(k)) {
        ASSERT_EQ(0, e) << step;
        ASSERT_EQ(m[k], v);
      } else {
        ASSERT_EQ(2, e) << step;
      }
      uint64_t found = 0;
      e = t.find(k, &v, XRBT_LOOKUP_NEXT, &found);
      auto it = m.upper_bound(k);
      if (it == m.end()) {
        ASSERT_EQ(2, e) << step;
      } else {
        ASSERT_EQ(0, e) << step;
        ASSERT_EQ(it->first, found) << step;
      }
      continue;
    } else if (op < 8) {
      if (!m.count(k)) continue;
      ASSERT_EQ(0, t.update(k, step)) << step;
      m[k] = static_cast<uint64_t>(step);
    } else {
      if (m.empty()) continue;
      auto it = m.lower_bound(k);
      if (it == m.end()) it = m.begin();
      ASSERT_EQ(0, t.erase(it->first)) << step;
      m.erase(it);
    }
    ASSERT_EQ("", t.same_as(m)) << "step " << step;
  }
}

TEST(XrbtTree, EmptiedBlocksAreFreedAndReused) {
  Pb t(256, 16);
  std::map<uint64_t, uint64_t> m;
  for (uint64_t k = 1; k <= 200; ++k) {
    ASSERT_EQ(0, t.insert(k, k));
    m[k] = k;
  }
  size_t blocks = t.h.blocks.size();
  // Remove a run of keys: their blocks empty, are unlinked and freed.
  for (uint64_t k = 1; k <= 120; ++k) {
    ASSERT_EQ(0, t.erase(k));
    m.erase(k);
    ASSERT_EQ("", t.same_as(m)) << k;
  }
  EXPECT_NE(0u, md::get_be64(t.h.block(0), XRBTN_FREE));
  // New records take freed blocks before new ones.
  for (uint64_t k = 1000; k < 1100; ++k) {
    ASSERT_EQ(0, t.insert(k, k));
    m[k] = k;
  }
  EXPECT_EQ("", t.same_as(m));
  EXPECT_LE(t.h.blocks.size(), blocks + 2);
  // Emptying the whole tree leaves a root node without keys; it still takes
  // records afterwards.
  for (auto it = m.begin(); it != m.end();) {
    ASSERT_EQ(0, t.erase(it->first));
    it = m.erase(it);
  }
  EXPECT_EQ("", t.same_as(m));
  EXPECT_EQ(2, t.find(5, nullptr));
  ASSERT_EQ(0, t.insert(5, 55));
  m[5] = 55;
  EXPECT_EQ("", t.same_as(m));
}

TEST(XrbtTree, RemovingOnlyEntryOfRootDataBlockLeavesEmptyRoot) {
  Pb t;
  ASSERT_EQ(0, t.insert(3, 3));
  ASSERT_EQ(0, t.erase(3));
  const uint8_t* root = t.h.block(0);
  EXPECT_EQ(XRBT_TYPE_PB, md::get_be16(root, 2));
  EXPECT_EQ(0, md::get_be16(root, 4));
  EXPECT_EQ(256u - 48, md::get_be32(root, XRBTPB_FREEBYTES));
}

TEST(XrbtTree, DepthLimitRefusesBeforeChangingAnything) {
  // 128-byte blocks: two records per data block, five keys per node.
  Pb t(128, 24);
  std::map<uint64_t, uint64_t> m;
  int err = 0;
  uint64_t k = 1;
  for (; k < 100000; ++k) {
    err = t.insert(k, k);
    if (err != 0) break;
    m[k] = k;
  }
  ASSERT_EQ(22, err);
  bool printed = false;
  for (auto& [level, text] : t.h.prints)
    if (level == 0 && text == "XrBTree: **ERROR** Split attempt exceeds max. depth of 6.\n")
      printed = true;
  EXPECT_TRUE(printed);
  EXPECT_EQ("", t.same_as(m));
  // Everything inserted before is still there.
  for (uint64_t j = 1; j < k; j += 97) EXPECT_EQ(0, t.find(j, nullptr)) << j;
}

TEST(XrbtTree, EqualKeysSpreadOverBlocksStayReachable) {
  // Directory records with one hash and different names fill several blocks.
  MemHost h(XRBT_KIND_DIR, 256, 8);
  std::set<std::string> names;
  for (int i = 0; i < 40; ++i) {
    std::string n = "name-" + std::to_string(i);
    uint8_t rec[8];
    md::put_be64(rec, 0, static_cast<uint64_t>(i));
    int err = 0;
    uint32_t hash = (i % 3 == 0) ? 0x77 : 0x100 + static_cast<uint32_t>(i);
    ASSERT_EQ(0, xrbtree_insert(&h.tree, h.fh(), hash, n.data(), static_cast<int>(n.size()), rec,
                                0, &err));
    ASSERT_EQ("", check_tree(h, nullptr));
  }
  for (int i = 0; i < 40; ++i) {
    std::string n = "name-" + std::to_string(i);
    uint64_t key = (i % 3 == 0) ? 0x77 : 0x100 + static_cast<uint64_t>(i);
    uint8_t rec[8];
    int err = 0;
    ASSERT_EQ(0, xrbt_lookup(&h.tree, h.fh(), &key, n.data(), static_cast<int>(n.size()), rec, 0,
                             nullptr, &err))
        << n;
    EXPECT_EQ(static_cast<uint64_t>(i), md::get_be64(rec, 0));
  }
  std::string missing = "name-x";
  uint64_t key = 0x77;
  uint8_t rec[8];
  int err = 0;
  EXPECT_EQ(-2, xrbt_lookup(&h.tree, h.fh(), &key, missing.data(), 6, rec, 0, nullptr, &err));
}

// Directory helpers over a MemHost: a name of `len` bytes made from its key.
std::string dir_name(uint32_t key, int len) {
  std::string n(static_cast<size_t>(len), static_cast<char>('a' + key % 26));
  n[0] = static_cast<char>('A' + key % 26);
  return n;
}
int dir_insert(MemHost& h, uint32_t key, const std::string& n) {
  uint8_t rec[8];
  md::put_be64(rec, 0, key);
  int err = 0;
  return xrbtree_insert(&h.tree, h.fh(), key, n.data(), static_cast<int>(n.size()), rec, 0, &err) == 0
             ? 0
             : err;
}
// 0 found, else the error; with remove the entry found is removed.
int dir_find(MemHost& h, uint32_t key, std::string n, bool remove = false) {
  uint64_t k = key;
  uint8_t rec[8];
  int err = 0;
  xrbt_cursor_t* c = nullptr;
  if (xrbt_lookup(&h.tree, h.fh(), &k, n.data(), static_cast<int>(n.size()), rec, 0,
                  remove ? &c : nullptr, &err) != 0)
    return err;
  if (remove) xrbtree_remove(&c);
  return 0;
}

TEST(XrbtTree, InsertThatSplitsItsBlockTwiceLinksBothNewBlocks) {
  // 512-byte directory blocks. The last insert meets a block holding two
  // short and two long names with its own name among the long ones: one
  // split leaves the upper half still short of room, so the same descent
  // splits it again. The data chain's tail was another block at the first
  // split and the first split's new block at the second.
  MemHost h(XRBT_KIND_DIR, 512, 8);
  struct Step {
    bool insert;
    uint32_t key;
    int len;
  } steps[] = {
      {true, 10, 8},   {true, 20, 8},   {true, 30, 200}, {true, 40, 200},  // a full root block
      {true, 35, 200},                                                     // root split, split again
      {false, 35, 200},                                                    // room for two short names
      {true, 36, 8},   {true, 37, 8},   {true, 44, 200},                   // 36 37 40 44: full
      {true, 42, 200},
  };
  std::map<uint32_t, int> live;
  for (const Step& s : steps) {
    std::string n = dir_name(s.key, s.len);
    if (s.insert) {
      ASSERT_EQ(0, dir_insert(h, s.key, n)) << s.key;
      live[s.key] = s.len;
    } else {
      ASSERT_EQ(0, dir_find(h, s.key, n, true)) << s.key;
      live.erase(s.key);
    }
    std::vector<Entry> got;
    ASSERT_EQ("", check_tree(h, &got)) << s.key;
    ASSERT_EQ(live.size(), got.size()) << s.key;
  }
  for (auto& [k, len] : live) EXPECT_EQ(0, dir_find(h, k, dir_name(k, len))) << k;
}

TEST(XrbtTree, NextKeyLookupPassesEveryRecordOfTheKeyAskedFor) {
  // pb records of one key stand in a row inside a block and spread over
  // neighbouring children; a next-key lookup gives the first larger key.
  Pb t(256, 16);
  for (uint64_t k : {3, 5, 5, 5, 7}) ASSERT_EQ(0, t.insert(k, k));
  uint64_t found = 0;
  ASSERT_EQ(0, t.find(3, nullptr, XRBT_LOOKUP_NEXT, &found));
  EXPECT_EQ(5u, found);
  ASSERT_EQ(0, t.find(5, nullptr, XRBT_LOOKUP_NEXT, &found));
  EXPECT_EQ(7u, found);
  EXPECT_EQ(2, t.find(7, nullptr, XRBT_LOOKUP_NEXT, &found)) << "past the largest key";

  // Children {3 5 5 5} and {5 5 5 8} under the keys 5 and MAX; removing
  // the 5s of the first leaves it {3} under key 5, and the next key after 3
  // is the 5 of the second child.
  Pb u(256, 16);
  ASSERT_EQ(0, u.insert(3, 3));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(0, u.insert(5, 50 + i));
  ASSERT_EQ(0, u.insert(8, 8));
  ASSERT_EQ(2, md::get_be16(u.h.block(0), XRBTN_ENTS));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, u.erase(5));
  ASSERT_EQ(0, u.find(3, nullptr, XRBT_LOOKUP_NEXT, &found));
  EXPECT_EQ(5u, found);
  ASSERT_EQ(0, u.find(5, nullptr, XRBT_LOOKUP_NEXT, &found));
  EXPECT_EQ(8u, found);
  EXPECT_EQ("", check_tree(u.h, nullptr));
}

TEST(XrbtTree, EqualKeysStayReachableThroughNodeSplits) {
  // One record of a small key, then many of one larger key: the child
  // holding the small key also holds the first of the equal keys and keeps
  // splitting; its lower halves must stay in front of it when the nodes
  // above split too, at two and at three levels.
  struct Case {
    uint32_t kind, bsize, rs;
    int count;
  } cases[] = {{XRBT_KIND_PB, 256, 16, 900}, {XRBT_KIND_DIR, 256, 8, 900}};
  for (const Case& cs : cases) {
    MemHost h(cs.kind, cs.bsize, cs.rs);
    const bool pb = cs.kind == XRBT_KIND_PB;
    auto insert = [&](uint32_t key, int i) {
      uint8_t rec[16] = {};
      md::put_be64(rec, 0, static_cast<uint64_t>(i));
      std::string n = "n" + std::to_string(i);
      int err = 0;
      return xrbtree_insert(&h.tree, h.fh(), key, pb ? nullptr : n.data(),
                            pb ? 0 : static_cast<int>(n.size()), rec, 0, &err) == 0 ? 0 : err;
    };
    ASSERT_EQ(0, insert(1, 0));
    for (int i = 1; i <= cs.count; ++i) {
      ASSERT_EQ(0, insert(5, i)) << i;
      uint64_t key = 1;
      uint8_t rec[16];
      int err = 0;
      char name[] = "n0";
      ASSERT_EQ(0, xrbt_lookup(&h.tree, h.fh(), &key, pb ? nullptr : name, pb ? 0 : 2, rec, 0,
                               nullptr, &err))
          << (pb ? "pb" : "dir") << ": key 1 lost after " << i << " equal keys";
      ASSERT_EQ("", check_tree(h, nullptr)) << i;
    }
    EXPECT_GE(md::get_be16(h.block(0), XRBTN_LEVEL), 2) << "three levels reached";
  }
}

// Directory hash that collides often, so equal hashes meet in blocks.
uint32_t weak_hash(const std::string& s) {
  uint32_t x = 0;
  for (unsigned char ch : s) x = x * 31 + ch;
  return x % 97;
}

TEST(XrbtTree, RandomDirectorySequenceAndReaddir) {
  MemHost h(XRBT_KIND_DIR, 512, 8);
  std::map<std::string, uint64_t> m;
  std::mt19937 rng(77);
  auto name_of = [&](unsigned n) {
    std::string s = "f" + std::to_string(n);
    s.append(n % 29, static_cast<char>('a' + n % 26));
    return s;
  };
  for (int step = 0; step < 2500; ++step) {
    unsigned n = rng() % 1500;
    std::string name = name_of(n);
    uint64_t key = weak_hash(name);
    uint8_t rec[8];
    int err = 0;
    if (rng() % 3 != 0) {
      if (m.count(name)) continue;
      md::put_be64(rec, 0, n);
      ASSERT_EQ(0, xrbtree_insert(&h.tree, h.fh(), key, name.data(),
                                  static_cast<int>(name.size()), rec, 0, &err));
      m[name] = n;
    } else {
      xrbt_cursor_t* c = nullptr;
      int rc = xrbt_lookup(&h.tree, h.fh(), &key, name.data(), static_cast<int>(name.size()), rec,
                           0, &c, &err);
      if (!m.count(name)) {
        ASSERT_EQ(-2, rc);
        continue;
      }
      ASSERT_EQ(0, rc);
      ASSERT_EQ(m[name], md::get_be64(rec, 0));
      xrbtree_remove(&c);
      m.erase(name);
    }
    std::vector<Entry> got;
    ASSERT_EQ("", check_tree(h, &got)) << step;
    ASSERT_EQ(m.size(), got.size());
  }
  std::vector<Entry> all;
  ASSERT_EQ("", check_tree(h, &all));
  for (const Entry& e : all) {
    ASSERT_TRUE(m.count(e.name)) << e.name;
    EXPECT_EQ(weak_hash(e.name), e.key);
    EXPECT_EQ(m[e.name], md::get_be64(e.record.data(), 0));
  }
  // readdir walks every data block once, in tree order, and ends with flag 1.
  std::multiset<std::string> seen;
  uint32_t key = 0;
  std::string keyname;
  int blocks = 0;
  for (int guard = 0; guard < 1000; ++guard) {
    uint32_t next_key = 0, blockno = 0, flags = 0;
    int next_len = 0, copied = 0;
    char next_name[XRBT_DIR_NAME_MAX + 1];
    std::vector<uint8_t> buf(XRBT_READDIR_COPY);
    int got = xrbtree_readdir(&h.tree, h.fh(), key, keyname.empty() ? nullptr : keyname.c_str(),
                              &next_key, &next_len, next_name, &blockno, &flags, buf.data(),
                              &copied);
    EXPECT_EQ(got, copied);
    if (got > 0) {
      ++blocks;
      EXPECT_EQ(512, got);
      int n = md::get_be16(buf.data(), 4);
      for (int i = 0; i < n; ++i) {
        xrbt_dir_key_t k = xrbt_dir_key_get(buf.data(), i);
        seen.insert(std::string(reinterpret_cast<char*>(buf.data() + k.base + 8), k.len - 8));
      }
    }
    if (flags & XRBT_RD_END) {
      EXPECT_EQ(1u, next_key);
      break;
    }
    key = next_key;
    keyname.assign(next_name, static_cast<size_t>(next_len));
  }
  std::multiset<std::string> want;
  for (auto& [n, v] : m) want.insert(n);
  EXPECT_EQ(want, seen);
  EXPECT_GT(blocks, 1);
}

TEST(XrbtTree, CaseInsensitiveLookupCopiesStoredName) {
  MemHost h(XRBT_KIND_DIR, 512, 8);
  std::string stored = "\xC3\x80" "Bc";  // ÀBc
  uint8_t rec[8] = {0, 0, 0, 0, 0, 0, 0, 9};
  int err = 0;
  ASSERT_EQ(0, xrbtree_insert(&h.tree, h.fh(), 5, stored.data(), 4, rec, 0, &err));
  char asked[] = "\xC3\xA0" "bC";  // àbC
  uint64_t key = 5;
  uint8_t out[8] = {};
  EXPECT_EQ(-2, xrbt_lookup(&h.tree, h.fh(), &key, asked, 4, out, 0, nullptr, &err));
  EXPECT_EQ(0, xrbt_lookup(&h.tree, h.fh(), &key, asked, 4, out, XRBT_LOOKUP_CASE, nullptr, &err));
  EXPECT_EQ(9, out[7]);
  EXPECT_EQ(std::string("\xC3\xA0" "bC"), std::string(asked, 4));
  EXPECT_EQ(0, xrbt_lookup(&h.tree, h.fh(), &key, asked, 4, out,
                           XRBT_LOOKUP_CASE | XRBT_LOOKUP_COPY, nullptr, &err));
  EXPECT_EQ(stored, std::string(asked, 4));
}

TEST(XrbtTree, ReaddirOfSingleBlockEndsAtOnce) {
  MemHost h(XRBT_KIND_DIR, 2048, 8);
  uint8_t rec[8] = {};
  int err = 0;
  ASSERT_EQ(0, xrbtree_insert(&h.tree, h.fh(), 42, "abc", 3, rec, 0, &err));
  uint32_t next_key = 0, blockno = 0, flags = 0;
  int next_len = 0, copied = 0;
  char next_name[XRBT_DIR_NAME_MAX + 1];
  std::vector<uint8_t> buf(XRBT_READDIR_COPY);
  EXPECT_EQ(2048, xrbtree_readdir(&h.tree, h.fh(), 0, nullptr, &next_key, &next_len, next_name,
                                  &blockno, &flags, buf.data(), &copied));
  EXPECT_EQ(1u, next_key);
  EXPECT_EQ(XRBT_RD_END, flags & XRBT_RD_END);
  // A key name that has gone: start over without it.
  flags = 0;
  xrbtree_readdir(&h.tree, h.fh(), 42, "zzz", &next_key, &next_len, next_name, &blockno, &flags,
                  buf.data(), &copied);
  EXPECT_EQ(2048, copied);
  EXPECT_TRUE(flags & XRBT_RD_END);
}

// Names of one readdir image (block size at most 2048, record size 8).
std::vector<std::string> image_names(const std::vector<uint8_t>& image) {
  std::vector<std::string> out;
  for (int i = 0, n = md::get_be16(image.data(), 4); i < n; ++i) {
    xrbt_dir_key_t k = xrbt_dir_key_get(image.data(), i);
    out.emplace_back(reinterpret_cast<const char*>(image.data()) + k.base + 8, k.len - 8u);
  }
  return out;
}

// A listing resumed from a name that has gone since: the other names of its
// key are not passed over, also when they end a data block and the next
// block starts above the key.
TEST(XrbtTree, ReaddirResumedFromARemovedName) {
  // 150-byte names: two entries to a 512-byte block. Inserted in this order
  // the data blocks are [z] [p a] [m], p and a sharing key 5.
  auto name = [](char c) { return std::string(150, c); };
  struct Case {
    std::string removed;  // between the two calls
    std::vector<std::string> want;
    bool started_over;
  } cases[] = {
      {"", {name('p'), name('a')}, false},
      {"p", {name('a')}, true},
      {"pa", {name('m')}, false},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE("removed " + t.removed);
    MemHost h(XRBT_KIND_DIR, 512, 8);
    uint8_t rec[8] = {};
    int err = 0;
    for (auto [c, key] : {std::pair{'z', 1u}, {'m', 9u}, {'p', 5u}, {'a', 5u}})
      ASSERT_EQ(0, xrbtree_insert(&h.tree, h.fh(), key, name(c).data(), 150, rec, 0, &err));
    uint32_t next_key = 0, blockno = 0, flags = 0;
    int next_len = 0, copied = 0;
    char next_name[XRBT_DIR_NAME_MAX + 1];
    std::vector<uint8_t> buf(XRBT_READDIR_COPY);
    ASSERT_EQ(512, xrbtree_readdir(&h.tree, h.fh(), 0, nullptr, &next_key, &next_len, next_name,
                                   &blockno, &flags, buf.data(), &copied));
    ASSERT_EQ(std::vector<std::string>{name('z')}, image_names(buf));
    ASSERT_EQ(5u, next_key);
    ASSERT_EQ(name('p'), std::string(next_name, static_cast<size_t>(next_len)));
    for (char c : t.removed) {
      uint64_t key = 5;
      std::string n = name(c);
      xrbt_cursor_t* cur = nullptr;
      ASSERT_EQ(0, xrbt_lookup(&h.tree, h.fh(), &key, n.data(), 150, rec, 0, &cur, &err));
      xrbtree_remove(&cur);
    }
    const std::string resume(next_name, static_cast<size_t>(next_len));
    flags = 0;
    ASSERT_EQ(512, xrbtree_readdir(&h.tree, h.fh(), 5, resume.c_str(), &next_key, &next_len,
                                   next_name, &blockno, &flags, buf.data(), &copied));
    // The caller takes the image from the resume name on, or from the first
    // entry of the key on when the call started over without it.
    std::vector<std::string> got;
    for (int i = 0, n = md::get_be16(buf.data(), 4); i < n; ++i)
      if (xrbt_dir_key_get(buf.data(), i).hash >= 5) got.push_back(image_names(buf)[i]);
    auto at = std::find(got.begin(), got.end(), resume);
    if (at != got.end()) got.erase(got.begin(), at);
    EXPECT_EQ(t.want, got);
    EXPECT_EQ(t.started_over, (flags & XRBT_RD_RESTARTED) != 0);
    EXPECT_EQ("", check_tree(h, nullptr));
  }
}

TEST(XrbtTree, FindNameAndDataBlockWalk) {
  MemHost h(XRBT_KIND_DIR, 256, 8);
  int err = 0;
  for (int i = 0; i < 60; ++i) {
    std::string n = "entry" + std::to_string(i);
    uint8_t rec[8];
    md::put_be64(rec, 0, 1000 + static_cast<uint64_t>(i));
    ASSERT_EQ(0, xrbtree_insert(&h.tree, h.fh(), weak_hash(n), n.data(),
                                static_cast<int>(n.size()), rec, 0, &err));
  }
  char name[XRBT_DIR_NAME_MAX + 1];
  uint8_t want[8];
  md::put_be64(want, 0, 1042);
  ASSERT_EQ(0, xrbtree_find_name(&h.tree, h.fh(), name, want, &err));
  EXPECT_STREQ("entry42", name);
  md::put_be64(want, 0, 5);
  EXPECT_EQ(-1, xrbtree_find_name(&h.tree, h.fh(), name, want, &err));
  EXPECT_EQ(2, err);
  // The data-block chain from block 0 reaches every data block.
  uint64_t blk = 0;
  int count = 0;
  for (;;) {
    uint64_t next = 0;
    uint8_t* bytes = nullptr;
    void* bp = xrbtree_get_data_block(&h.tree, h.fh(), &blk, &next, &bytes, &err);
    ASSERT_NE(nullptr, bp);
    count += md::get_be16(bytes, 4);
    xrbtree_rele_data_block(&h.tree, h.fh(), bp);
    if (next == 0) break;
    blk = next;
  }
  EXPECT_EQ(60, count);
  EXPECT_EQ("", check_tree(h, nullptr));
}

std::vector<std::string> asserted;
int record_assert(const char* prefix, const char* expr, int fatal, const char*, int) {
  asserted.push_back(std::string(prefix) + expr);
  EXPECT_EQ(1, fatal);
  return 0;
}

TEST(XrbtTree, ReleasingAChangedCursorIsABrokenInvariant) {
  Pb t;
  ASSERT_EQ(0, t.insert(1, 1));
  int err = 0;
  uint64_t key = 1;
  uint8_t rec[16];
  xrbt_cursor_t* c = nullptr;
  ASSERT_EQ(0, xrbt_lookup(&t.h.tree, t.h.fh(), &key, nullptr, 0, rec, 0, &c, &err));
  c->xrbtf_hist[c->level].flags |= XRBT_LF_CHANGED;
  asserted.clear();
  xrbt_assert_hook = record_assert;
  xrbtree_rele(&c);
  xrbt_assert_hook = nullptr;
  ASSERT_EQ(1u, asserted.size());
  EXPECT_EQ("ASSERT failed (which & (1 << 2)) == 0", asserted[0]);
  EXPECT_EQ(nullptr, c);
  EXPECT_EQ(0, t.h.live_holds());
}

TEST(XrbtTree, CursorRelePlainAndLookupBlock) {
  Pb t;
  for (uint64_t k = 1; k <= 30; ++k) ASSERT_EQ(0, t.insert(k, k));
  int err = 0;
  uint64_t key = 17;
  uint8_t rec[16];
  xrbt_cursor_t* c = nullptr;
  ASSERT_EQ(0, xrbt_lookup(&t.h.tree, t.h.fh(), &key, nullptr, 0, rec, 0, &c, &err));
  uint64_t blk = c->xrbtf_hist[c->level].blockno;
  int index = c->record_index;
  xrbtree_rele(&c);
  EXPECT_EQ(0, t.h.live_holds());
  key = 17;
  ASSERT_EQ(0, xrbt_lookup_block(&t.h.tree, t.h.fh(), &key, blk, index, 0, &c, &err));
  EXPECT_EQ(index, c->record_index);
  xrbtree_remove(&c);
  EXPECT_EQ(2, t.find(17, nullptr));
  // An index outside the block is refused.
  key = 18;
  EXPECT_EQ(-22, xrbt_lookup_block(&t.h.tree, t.h.fh(), &key, blk, 500, 0, &c, &err));
  EXPECT_EQ(0, t.h.live_holds());
}

TEST(XrbtTree, RefusesRecordsThatCannotShareABlock) {
  Pb t(256, 16);
  int err = 0;
  uint8_t rec[16] = {};
  // 16 + 16 + 200 > (256 - 48) / 2.
  EXPECT_EQ(-1, xrbtree_insert(&t.h.tree, t.h.fh(), 1, "x", 200, rec, 0, &err));
  EXPECT_EQ(22, err);
  MemHost d(XRBT_KIND_DIR, 2048, 8);
  std::string longname(259, 'n');
  EXPECT_EQ(-1, xrbtree_insert(&d.tree, d.fh(), 1, longname.data(), 259, rec, 0, &err));
  EXPECT_EQ(22, err);
}

}  // namespace
