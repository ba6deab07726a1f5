// Damaged trees and failing hosts: every operation ends with an error, holds
// nothing afterwards, and never loses records already in the tree.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/btree/xrbt.h"
#include "tests/metadata/btree/xrbt_test_host.h"

using xrbt_test::check_tree;
using xrbt_test::Entry;
using xrbt_test::MemHost;

namespace {

int insert(MemHost& h, uint64_t k) {
  uint8_t rec[16];
  md::put_be64(rec, 0, k);
  md::put_be64(rec, 8, k * 3);
  int err = 0;
  return xrbtree_insert(&h.tree, h.fh(), k, nullptr, 0, rec, 0, &err) == 0 ? 0 : err;
}
int find(MemHost& h, uint64_t k, uint32_t flags = 0) {
  uint8_t rec[16];
  int err = 0;
  return xrbt_lookup(&h.tree, h.fh(), &k, nullptr, 0, rec, flags, nullptr, &err) == 0 ? 0 : err;
}

// A pb tree three levels deep.
void grow(MemHost& h, int n) {
  for (int k = 1; k <= n; ++k) ASSERT_EQ(0, insert(h, static_cast<uint64_t>(k) * 10));
  ASSERT_EQ("", check_tree(h, nullptr));
}

uint64_t first_child(MemHost& h, uint64_t blockno) {
  return xrbt_node_key_get(h.block(blockno), 0).blockno;
}

TEST(XrbtCorrupt, DamagedBlocksEndSearchesWithAnError) {
  struct Case {
    const char* what;
    void (*damage)(MemHost&);
  } cases[] = {
      {"child names itself",
       [](MemHost& h) {
         uint64_t c = first_child(h, 0);
         xrbt_node_key_put(h.block(c), 0, {xrbt_node_key_get(h.block(c), 0).key, c});
       }},
      {"child names its parent",
       [](MemHost& h) {
         uint64_t c = first_child(h, 0);
         uint64_t g = first_child(h, c);
         if (md::get_be16(h.block(g), 2) == XRBT_TYPE_NODE)
           xrbt_node_key_put(h.block(g), 0, {xrbt_node_key_get(h.block(g), 0).key, c});
         else
           xrbt_node_key_put(h.block(c), 0, {xrbt_node_key_get(h.block(c), 0).key, c});
       }},
      {"child names the root by its address",
       [](MemHost& h) {
         uint64_t c = first_child(h, 0);
         xrbt_node_key_put(h.block(c), 0, {xrbt_node_key_get(h.block(c), 0).key, h.root_addr});
       }},
      {"child names a missing block",
       [](MemHost& h) { xrbt_node_key_put(h.block(0), 0, {xrbt_node_key_get(h.block(0), 0).key, 0x7777}); }},
      {"node key count too large",
       [](MemHost& h) { md::put_be16(h.block(first_child(h, 0)), XRBTN_ENTS, 0xffff); }},
      {"root of unknown type", [](MemHost& h) { md::put_be16(h.block(0), 2, 0x1234); }},
      {"data record offset past the block",
       [](MemHost& h) {
         uint64_t d = md::get_be64(h.block(0), XRBTN_DATA);
         md::put_be32(h.block(d), XRBTPB_HDR_SIZE + 8, 0xfffffff0);
       }},
      {"data key count too large",
       [](MemHost& h) {
         uint64_t d = md::get_be64(h.block(0), XRBTN_DATA);
         md::put_be16(h.block(d), 4, 0x4000);
       }},
  };
  for (const Case& cs : cases) {
    MemHost h(XRBT_KIND_PB, 256, 16);
    grow(h, 300);
    cs.damage(h);
    for (uint64_t k = 5; k <= 3005; k += 50) {
      int e = find(h, k);
      EXPECT_TRUE(e == 0 || e == 2 || e == 22 || e == 5) << cs.what << " " << e;
      find(h, k, XRBT_LOOKUP_NEXT);
      insert(h, k);
      EXPECT_EQ(0, h.live_holds()) << cs.what;
    }
    EXPECT_TRUE(h.violations.empty()) << cs.what << ": " << h.violations.front();
  }
}

TEST(XrbtCorrupt, KeysOutOfOrderAreRefused) {
  // The first two keys of a node or of a data block trade places; counts,
  // offsets and lengths stay intact. A search that meets the block refuses
  // it (never "not found" for a record that is there), and a walk with
  // next-key lookups ends.
  struct Case {
    const char* what;
    bool node;
  } cases[] = {{"node", true}, {"data block", false}};
  for (const Case& cs : cases) {
    MemHost h(XRBT_KIND_PB, 256, 16);
    grow(h, 300);
    uint8_t* b = cs.node ? h.block(first_child(h, 0))
                         : h.block(md::get_be64(h.block(0), XRBTN_DATA));
    const size_t k0 = cs.node ? XRBTN_HDR_SIZE : XRBTPB_HDR_SIZE;
    const size_t esz = cs.node ? XRBTNK_SIZE : XRBTPBK_SIZE;
    uint64_t a = md::get_be64(b, k0), c = md::get_be64(b, k0 + esz);
    ASSERT_LT(a, c);
    md::put_be64(b, k0, c);
    md::put_be64(b, k0 + esz, a);
    h.getblk_budget = h.getblk_calls + 100000;
    int refused = 0;
    for (uint64_t k = 10; k <= 3000; k += 10) {
      int e = find(h, k);
      EXPECT_TRUE(e == 0 || e == 22) << cs.what << ": key " << k << " gives " << e;
      refused += e == 22;
    }
    EXPECT_GT(refused, 0) << cs.what;
    uint64_t key = 0;
    int e = 0, steps = 0;
    for (; steps <= 300; ++steps) {
      uint64_t k = key;
      uint8_t rec[16];
      if (xrbt_lookup(&h.tree, h.fh(), &k, nullptr, 0, rec, XRBT_LOOKUP_NEXT, nullptr, &e) != 0)
        break;
      ASSERT_GT(k, key) << cs.what;
      key = k;
    }
    EXPECT_EQ(22, e) << cs.what;
    EXPECT_EQ(0, h.live_holds()) << cs.what;
    EXPECT_TRUE(h.violations.empty()) << cs.what << ": " << h.violations.front();
  }
}

TEST(XrbtCorrupt, SearchPassingOneBlockNamedFromEverywhereEnds) {
  // Four levels of 256-byte blocks; then every key of every node becomes
  // the largest and names the node's first child, so each node names one
  // child thirteen times. A next-key search past every key would come to
  // the same data block once for each path; it reports the tree damaged at
  // the second.
  MemHost h(XRBT_KIND_PB, 256, 16);
  grow(h, 900);
  ASSERT_GE(md::get_be16(h.block(0), XRBTN_LEVEL), 3);
  for (auto& [addr, bytes] : h.blocks) {
    uint8_t* b = bytes.data();
    if (md::get_be16(b, 2) != XRBT_TYPE_NODE) continue;
    const uint64_t first = xrbt_node_key_get(b, 0).blockno;
    for (int i = 0; i < md::get_be16(b, XRBTN_ENTS); ++i)
      xrbt_node_key_put(b, i, {XRBT_MAX_KEY, first});
  }
  h.getblk_budget = h.getblk_calls + 200;
  EXPECT_EQ(22, find(h, 9000, XRBT_LOOKUP_NEXT));
  EXPECT_EQ(0, h.live_holds());
  EXPECT_TRUE(h.violations.empty()) << h.violations.front();
}

// A directory grown to three levels of 256-byte blocks, names spread over
// `hashes` hashes.
void grow_dir(MemHost& h, int n, uint32_t hashes) {
  for (int i = 0; i < n; ++i) {
    std::string name = "entry-" + std::to_string(i);
    uint8_t rec[8] = {};
    md::put_be64(rec, 0, static_cast<uint64_t>(i));
    int err = 0;
    const uint32_t hash = 0x100 + static_cast<uint32_t>(i) % hashes * 0x10;
    ASSERT_EQ(0, xrbtree_insert(&h.tree, h.fh(), hash, name.data(),
                                static_cast<int>(name.size()), rec, 0, &err));
  }
  ASSERT_EQ("", check_tree(h, nullptr));
}

// The nodes of the tree, parents before children.
std::vector<uint64_t> nodes_of(MemHost& h) {
  std::vector<uint64_t> out{0};
  for (size_t i = 0; i < out.size(); ++i) {
    uint8_t* b = h.block(out[i]);
    for (int j = 0; j < md::get_be16(b, XRBTN_ENTS); ++j) {
      uint64_t c = xrbt_node_key_get(b, j).blockno;
      if (md::get_be16(h.block(c), 2) == XRBT_TYPE_NODE) out.push_back(c);
    }
  }
  return out;
}

TEST(XrbtCorrupt, ListingOfATreeWhoseNodeNamesABlockTwiceEnds) {
  // One node changed so that two of its entries, or an entry and another
  // node's, name the same block: every block stays sound on its own. A
  // directory listing made call by call, as a caller makes it, must end:
  // the walk that would come to a data block again, or go back to smaller
  // keys, reports the tree damaged instead of handing out a resume point
  // that sends the caller round the same blocks for ever.
  struct Case {
    const char* what;
    uint32_t hashes;
    void (*damage)(MemHost&);
  } cases[] = {
      {"root's second entry names its first child, one hash", 1,
       [](MemHost& h) {
         uint8_t* r = h.block(0);
         xrbt_node_key_put(r, 1, {xrbt_node_key_get(r, 1).key, xrbt_node_key_get(r, 0).blockno});
       }},
      {"root's second entry names its first child, many hashes", 97,
       [](MemHost& h) {
         uint8_t* r = h.block(0);
         xrbt_node_key_put(r, 1, {xrbt_node_key_get(r, 1).key, xrbt_node_key_get(r, 0).blockno});
       }},
      {"root's last entry names its first child", 97,
       [](MemHost& h) {
         uint8_t* r = h.block(0);
         const int n = md::get_be16(r, XRBTN_ENTS);
         xrbt_node_key_put(r, n - 1, {XRBT_MAX_KEY, xrbt_node_key_get(r, 0).blockno});
       }},
      {"the last node's last entry names the first data block", 97,
       [](MemHost& h) {
         uint64_t first = 0;
         while (md::get_be16(h.block(first), 2) == XRBT_TYPE_NODE) first = first_child(h, first);
         uint8_t* b = h.block(nodes_of(h).back());
         const int n = md::get_be16(b, XRBTN_ENTS);
         xrbt_node_key_put(b, n - 1, {xrbt_node_key_get(b, n - 1).key, first});
       }},
      {"the last node's last entry names the first data block, one hash", 1,
       [](MemHost& h) {
         uint64_t first = 0;
         while (md::get_be16(h.block(first), 2) == XRBT_TYPE_NODE) first = first_child(h, first);
         uint8_t* b = h.block(nodes_of(h).back());
         const int n = md::get_be16(b, XRBTN_ENTS);
         xrbt_node_key_put(b, n - 1, {xrbt_node_key_get(b, n - 1).key, first});
       }},
  };
  for (const Case& cs : cases) {
    MemHost h(XRBT_KIND_DIR, 256, 8);
    grow_dir(h, 300, cs.hashes);
    ASSERT_GE(md::get_be16(h.block(0), XRBTN_LEVEL), 2) << cs.what;
    cs.damage(h);
    h.getblk_budget = h.getblk_calls + 100000;
    uint32_t key = 0;
    std::string name;
    bool named = false;
    size_t calls = 0;
    for (; calls <= h.blocks.size() + 2; ++calls) {
      uint32_t next_key = 0, blockno = 0, flags = 0;
      int next_len = 0, copied = 0;
      char next_name[XRBT_DIR_NAME_MAX + 1];
      std::vector<uint8_t> buf(XRBT_READDIR_COPY);
      int got = xrbtree_readdir(&h.tree, h.fh(), key, named ? name.c_str() : nullptr, &next_key,
                                &next_len, next_name, &blockno, &flags, buf.data(), &copied);
      ASSERT_EQ(0, h.live_holds()) << cs.what;
      if (flags & XRBT_RD_END) {
        // Told as damage, not as the end of the directory.
        EXPECT_EQ(-22, got) << cs.what;
        EXPECT_EQ(0, copied) << cs.what;
        break;
      }
      key = next_key;
      name.assign(next_name, static_cast<size_t>(next_len));
      named = true;
    }
    EXPECT_LE(calls, h.blocks.size() + 2) << cs.what << ": the listing does not end";
    bool reported = false;
    for (auto& [level, text] : h.prints) reported |= level == 0;
    EXPECT_TRUE(reported) << cs.what;
    EXPECT_TRUE(h.violations.empty()) << cs.what << ": " << h.violations.front();
  }
}

TEST(XrbtCorrupt, KeylessNodeBelowTheRootIsRefused) {
  // Nodes that name one child over and over, down to a node without keys:
  // an exact search of the key they all carry goes on from child to child
  // and would come to the keyless node once for every path to it (29 to
  // the power of the levels). Only the root is ever left without keys; any
  // other keyless node is refused at once.
  MemHost h(XRBT_KIND_PB, 512, 8);
  const int fan = xrbt_node_max_keys(512);
  auto node = [&](uint64_t addr, uint64_t child, int ents, uint64_t last) {
    std::vector<uint8_t> b(512, 0);
    md::put_be16(b.data(), 0, XRBT_SIG);
    md::put_be16(b.data(), 2, XRBT_TYPE_NODE);
    md::put_be16(b.data(), XRBTN_ENTS, static_cast<uint16_t>(ents));
    for (int i = 0; i < ents; ++i) xrbt_node_key_put(b.data(), i, {i == ents - 1 ? last : 5, child});
    h.blocks[addr] = b;
  };
  h.root_addr = 0x100;
  node(0x100, 0x101, fan, XRBT_MAX_KEY);
  node(0x101, 0x102, fan, 5);
  node(0x102, 0x103, fan, 5);
  node(0x103, 0x104, fan, 5);
  node(0x104, 0x105, 0, 5);
  // The first search goes down to a data block without the key.
  std::vector<uint8_t> d(512, 0);
  md::put_be16(d.data(), 0, XRBT_SIG);
  md::put_be16(d.data(), 2, XRBT_TYPE_PB);
  md::put_be32(d.data(), XRBTPB_BRKBASE, XRBTPB_HDR_SIZE);
  md::put_be32(d.data(), XRBTPB_BRKSIZE, 512 - XRBTPB_HDR_SIZE);
  md::put_be32(d.data(), XRBTPB_FREEBYTES, 512 - XRBTPB_HDR_SIZE);
  h.blocks[0x200] = d;
  xrbt_node_key_put(h.block(0x101), 0, {5, 0x200});
  h.getblk_budget = 1000;
  for (uint32_t flags : {0u, XRBT_LOOKUP_NEXT}) {
    EXPECT_EQ(22, find(h, flags ? 4 : 5, flags)) << "flags " << flags;
    EXPECT_EQ(0, h.live_holds());
  }
  EXPECT_TRUE(h.violations.empty()) << h.violations.front();
  // The root itself may be keyless: searches find nothing, inserts grow it.
  MemHost r(XRBT_KIND_PB, 512, 16);
  ASSERT_EQ(0, insert(r, 7));
  ASSERT_EQ(0, insert(r, 8));
  for (int k = 9; md::get_be16(r.block(0), 2) != XRBT_TYPE_NODE; ++k) ASSERT_EQ(0, insert(r, k));
  uint8_t* root = r.block(0);
  md::put_be16(root, XRBTN_ENTS, 0);
  std::memset(root + XRBTN_HDR_SIZE, 0, XRBTNK_SIZE);
  EXPECT_EQ(2, find(r, 7));
}

TEST(XrbtCorrupt, SearchesOfADamagedTreeReportInvalid) {
  MemHost h(XRBT_KIND_PB, 256, 16);
  grow(h, 300);
  uint64_t c = first_child(h, 0);
  xrbt_node_key_put(h.block(c), 0, {xrbt_node_key_get(h.block(c), 0).key, c});
  EXPECT_EQ(22, find(h, 10));
  EXPECT_EQ(22, insert(h, 11));
  EXPECT_EQ(0, h.live_holds());
}

TEST(XrbtCorrupt, FreeListNamingAUsedBlockIsRefused) {
  MemHost h(XRBT_KIND_PB, 256, 16);
  grow(h, 300);
  uint64_t used = md::get_be64(h.block(0), XRBTN_DATA);
  md::put_be64(h.block(0), XRBTN_FREE, used);
  int err = 0;
  for (uint64_t k = 5; err == 0 && k < 100000; k += 10) err = insert(h, k);
  EXPECT_EQ(22, err);
  EXPECT_EQ(0, h.live_holds());
  EXPECT_EQ(XRBT_TYPE_PB, md::get_be16(h.block(used), 2));
}

TEST(XrbtCorrupt, DataChainLoopEndsFindName) {
  MemHost h(XRBT_KIND_DIR, 256, 8);
  int err = 0;
  for (int i = 0; i < 40; ++i) {
    std::string n = "n" + std::to_string(i);
    uint8_t rec[8] = {};
    rec[7] = static_cast<uint8_t>(i);
    ASSERT_EQ(0, xrbtree_insert(&h.tree, h.fh(), static_cast<uint64_t>(i), n.data(),
                                static_cast<int>(n.size()), rec, 0, &err));
  }
  uint64_t head = md::get_be64(h.block(0), XRBTN_DATA);
  uint64_t tail = md::get_be64(h.block(0), XRBTN_DATA_TAIL);
  ASSERT_NE(head, tail);
  md::put_be32(h.block(tail), XRBTDD_DATA_NEXT, static_cast<uint32_t>(head));
  char name[XRBT_DIR_NAME_MAX + 1];
  uint8_t want[8] = {0, 0, 0, 0, 0, 0, 0, 200};
  EXPECT_EQ(-1, xrbtree_find_name(&h.tree, h.fh(), name, want, &err));
  EXPECT_EQ(22, err);
  EXPECT_EQ(0, h.live_holds());
}

TEST(XrbtCorrupt, HostFailuresLoseNoRecords) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    MemHost h(XRBT_KIND_PB, 256, 16);
    std::map<uint64_t, int> m;
    for (uint64_t k = 1; k <= 150; ++k) {
      ASSERT_EQ(0, insert(h, k * 4));
      m[k * 4] = 1;
    }
    // Arm one failing call among the next host calls, then insert and remove.
    int which = static_cast<int>(rng() % 4);
    int at = static_cast<int>(rng() % 40) + 1;
    if (which == 0) h.fail_getblk_at = h.getblk_calls + at;
    if (which == 1) h.fail_addblk_at = h.addblk_calls + (at % 4) + 1;
    if (which == 2) h.fail_putblk_at = h.putblk_calls + at;
    if (which == 3) h.fail_getpb_at = h.getpb_calls + (at % 4) + 1;
    int failures = 0;
    for (uint64_t k = 1; k <= 150; ++k) {
      uint64_t key = k * 4 + 1;
      int e = insert(h, key);
      if (e == 0)
        m[key] = 1;
      else
        ++failures;
      ASSERT_EQ(0, h.live_holds());
    }
    EXPECT_LE(failures, 1) << round;
    // A failed write-back loses that block's change, nothing else; the others
    // leave the tree whole.
    std::vector<Entry> got;
    std::string problem = check_tree(h, &got, false);
    if (which != 2) {
      ASSERT_EQ("", problem) << "round " << round << " which " << which;
      std::map<uint64_t, int> have;
      for (const Entry& e : got) have[e.key] = 1;
      ASSERT_EQ(m, have) << "round " << round << " which " << which;
    }
  }
}

// A data block whose records share bytes, or whose hole lies over a
// record, is read by no search and written by no change: every operation
// reaching it ends with error 22 and the tree's bytes stay as they were.
TEST(XrbtCorrupt, RecordsOrHolesSharingBytesAreNeitherReadNorWritten) {
  struct Case {
    const char* what;
    void (*damage)(uint8_t* root);
  } cases[] = {
      {"a record over another",
       [](uint8_t* b) {
         xrbt_pb_key_t k = xrbt_pb_key_get(b, 0);
         k.offs = xrbt_pb_key_get(b, 1).offs + 8;
         xrbt_pb_key_put(b, 0, k);
       }},
      {"a hole over two records",
       [](uint8_t* b) {
         const uint32_t at = xrbt_pb_key_get(b, 3).offs + 8;
         md::put_be32(b, XRBTPB_FIRSTHOLE, at);
         md::put_be32(b, at, 0);
         md::put_be32(b, at + 4, 16);
       }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    MemHost h(XRBT_KIND_PB, 256, 16);
    for (uint64_t k = 10; k <= 40; k += 10) ASSERT_EQ(0, insert(h, k));
    ASSERT_EQ(XRBT_TYPE_PB, md::get_be16(h.block(0), 2)) << "one data block as the root";
    cs.damage(h.block(0));
    const auto before = h.blocks;
    for (uint64_t k = 10; k <= 40; k += 10) {
      EXPECT_EQ(22, find(h, k));
      EXPECT_EQ(22, find(h, k - 1, XRBT_LOOKUP_NEXT));
    }
    EXPECT_EQ(22, insert(h, 15));
    uint64_t key = 20;
    uint8_t rec[16];
    xrbt_cursor_t* c = nullptr;
    int err = 0;
    EXPECT_EQ(-22, xrbt_lookup(&h.tree, h.fh(), &key, nullptr, 0, rec, 0, &c, &err));
    EXPECT_EQ(nullptr, c);
    EXPECT_TRUE(h.blocks == before) << "nothing written";
    EXPECT_EQ(0, h.live_holds());
    EXPECT_TRUE(h.violations.empty()) << h.violations.front();
  }
}

TEST(XrbtCorrupt, FailedWriteBackIsReported) {
  MemHost h(XRBT_KIND_PB, 256, 16);
  ASSERT_EQ(0, insert(h, 1));
  h.fail_putblk_at = h.putblk_calls + 1;
  h.fail_error = 28;
  EXPECT_EQ(28, insert(h, 2));
  EXPECT_EQ(0, h.live_holds());
}

TEST(XrbtCorrupt, CursorChangesReportWhatTheyCouldNotDo) {
  // Update and remove write the blocks they changed back when they end the
  // cursor: a write-back the host refuses is the caller's to know, and so is
  // a change the cursor cannot make. Removing the last record of a block
  // below the root changes the block's neighbours, its parent and the root.
  struct Case {
    const char* what;
    uint64_t key;  // the record the cursor designates
    int (*change)(xrbt_cursor_t** c);
    bool fail_write;
    int result;
  } cases[] = {
      {"update, write-back refused", 500,
       [](xrbt_cursor_t** c) {
         uint8_t rec[16] = {1};
         return xrbtree_update(c, rec);
       },
       true, -28},
      {"remove, write-back refused", 500, [](xrbt_cursor_t** c) { return xrbtree_remove(c); },
       true, -28},
      {"remove of a block's last record, write-back refused", 7,
       [](xrbt_cursor_t** c) { return xrbtree_remove(c); }, true, -28},
      {"update without a record", 500, [](xrbt_cursor_t** c) { return xrbtree_update(c, nullptr); },
       false, -22},
      {"update done", 500,
       [](xrbt_cursor_t** c) {
         uint8_t rec[16] = {1};
         return xrbtree_update(c, rec);
       },
       false, 0},
      {"remove done", 500, [](xrbt_cursor_t** c) { return xrbtree_remove(c); }, false, 0},
  };
  for (const Case& cs : cases) {
    MemHost h(XRBT_KIND_PB, 256, 16);
    grow(h, 100);
    if (cs.key == 7) {
      // Key 7 left alone in its data block: the block's other records go.
      ASSERT_EQ(0, insert(h, 7));
      uint64_t k = 7;
      uint8_t rec[16];
      int err = 0;
      xrbt_cursor_t* c = nullptr;
      ASSERT_EQ(0, xrbt_lookup(&h.tree, h.fh(), &k, nullptr, 0, rec, 0, &c, &err));
      const uint8_t* b = c->xrbtf_hist[c->level].xrbth_pbuff;
      std::vector<uint64_t> others;
      for (int i = 0; i < md::get_be16(b, XRBTPB_ENTS); ++i)
        if (xrbt_pb_key_get(b, i).key != 7) others.push_back(xrbt_pb_key_get(b, i).key);
      xrbtree_rele(&c);
      for (uint64_t o : others) {
        ASSERT_EQ(0, xrbt_lookup(&h.tree, h.fh(), &o, nullptr, 0, rec, 0, &c, &err));
        ASSERT_EQ(0, xrbtree_remove(&c));
      }
      ASSERT_EQ("", check_tree(h, nullptr)) << cs.what;
    }
    uint64_t k = cs.key;
    uint8_t rec[16];
    int err = 0;
    xrbt_cursor_t* c = nullptr;
    ASSERT_EQ(0, xrbt_lookup(&h.tree, h.fh(), &k, nullptr, 0, rec, 0, &c, &err)) << cs.what;
    if (cs.key == 7) {
      ASSERT_GT(c->level, 0);
      ASSERT_EQ(1, md::get_be16(c->xrbtf_hist[c->level].xrbth_pbuff, XRBTPB_ENTS)) << cs.what;
    }
    if (cs.fail_write) {
      h.fail_putblk_at = h.putblk_calls + 1;
      h.fail_error = 28;
    }
    EXPECT_EQ(cs.result, cs.change(&c)) << cs.what;
    EXPECT_EQ(nullptr, c) << cs.what;
    EXPECT_EQ(0, h.live_holds()) << cs.what;
    if (cs.result == -22) {
      EXPECT_EQ(0, find(h, cs.key)) << cs.what << ": changed anyway";
    }
  }
}

TEST(XrbtCorrupt, DirectoryWalkThatCannotGoOnIsAnError) {
  // A listing made call by call over a directory of many blocks, with the
  // host failing the n-th block fetch of one call: that call must say so,
  // not end the directory early (the entries after it would be missing from
  // the listing without a word).
  MemHost h(XRBT_KIND_DIR, 256, 8);
  grow_dir(h, 120, 97);
  auto call = [&](uint32_t key, const std::string& name, int* copied, uint32_t* flags,
                  std::string* next) {
    uint32_t next_key = 0, blockno = 0;
    int next_len = 0;
    char next_name[XRBT_DIR_NAME_MAX + 1];
    std::vector<uint8_t> buf(XRBT_READDIR_COPY);
    *flags = 0;
    int got = xrbtree_readdir(&h.tree, h.fh(), key, name.empty() ? nullptr : name.c_str(),
                              &next_key, &next_len, next_name, &blockno, flags, buf.data(), copied);
    *next = std::to_string(next_key) + "/" + std::string(next_name, static_cast<size_t>(next_len));
    return got;
  };
  // The resume points of a sound listing.
  std::vector<std::pair<uint32_t, std::string>> points{{0, ""}};
  for (;;) {
    int copied = 0;
    uint32_t flags = 0;
    std::string next;
    ASSERT_GT(call(points.back().first, points.back().second, &copied, &flags, &next), 0);
    if (flags & XRBT_RD_END) break;
    uint32_t key = static_cast<uint32_t>(std::stoul(next));
    points.emplace_back(key, next.substr(next.find('/') + 1));
  }
  ASSERT_GE(points.size(), 4u);
  int failed_calls = 0;
  for (const auto& [key, name] : points) {
    const int before = h.getblk_calls;
    int copied = 0;
    uint32_t flags = 0;
    std::string next;
    call(key, name, &copied, &flags, &next);
    const int fetches = h.getblk_calls - before;
    for (int n = 1; n <= fetches; ++n) {
      h.fail_getblk_at = h.getblk_calls + n;
      h.fail_error = 5;
      int got = call(key, name, &copied, &flags, &next);
      EXPECT_EQ(-5, got) << "key " << key << " fetch " << n;
      EXPECT_EQ(0, copied);
      EXPECT_TRUE(flags & XRBT_RD_END);
      EXPECT_EQ(0, h.live_holds());
      ++failed_calls;
    }
  }
  EXPECT_GT(failed_calls, 0);
  h.fail_getblk_at = 0;
  // An unusable descriptor is refused in words too.
  xrbt_tree_t bad = h.tree;
  bad.kind = XRBT_KIND_PB;
  uint32_t next_key = 0, blockno = 0, flags = 0;
  int next_len = 0, copied = 0;
  std::vector<uint8_t> buf(XRBT_READDIR_COPY);
  EXPECT_EQ(-22, xrbtree_readdir(&bad, h.fh(), 0, nullptr, &next_key, &next_len, nullptr, &blockno,
                                 &flags, buf.data(), &copied));
}

TEST(XrbtCorrupt, DirectoryDataBlockNumbersKeepTo32Bits) {
  // Directory data blocks are named by 32-bit chain links and readdir's
  // block number: a host that hands out a larger number for the block that
  // takes a data root's records is refused before anything changes, not
  // cut where the number is stored.
  MemHost h(XRBT_KIND_DIR, 256, 8);
  int inserted = 0;
  for (; inserted < 40; ++inserted) {
    if (inserted == 1) h.next_addr = uint64_t{1} << 32;  // from the second block on
    std::string name = "n" + std::to_string(inserted);
    uint8_t rec[8] = {};
    int err = 0;
    if (xrbtree_insert(&h.tree, h.fh(), 0x100 + inserted, name.data(),
                       static_cast<int>(name.size()), rec, 0, &err) != 0) {
      EXPECT_EQ(22, err);
      break;
    }
  }
  ASSERT_LT(inserted, 40) << "the root never split";
  EXPECT_EQ(0, h.live_holds());
  std::vector<Entry> got;
  EXPECT_EQ("", check_tree(h, &got));
  EXPECT_EQ(static_cast<size_t>(inserted), got.size());
  EXPECT_EQ(XRBT_TYPE_DIR, md::get_be16(h.block(0), 2)) << "the root split with a cut number";
}

TEST(XrbtCorrupt, UnusableTreeDescriptorIsRefused) {
  MemHost h(XRBT_KIND_PB, 256, 16);
  xrbt_tree_t bad = h.tree;
  bad.bsize = 16;
  int err = 0;
  uint8_t rec[16] = {};
  uint64_t k = 1;
  EXPECT_EQ(-1, xrbtree_insert(&bad, h.fh(), 1, nullptr, 0, rec, 0, &err));
  EXPECT_EQ(22, err);
  bad = h.tree;
  bad.kind = 7;
  EXPECT_EQ(-22, xrbt_lookup(&bad, h.fh(), &k, nullptr, 0, rec, 0, nullptr, &err));
  // Entry counts and directory space words are 16-bit: a pb block of 2 MiB
  // would take 65536 entries of records of 0 bytes, and its count would
  // read 0; a 64 KiB directory block full of them would end its key array
  // at offset 65536. The largest blocks that fit are taken.
  struct Size {
    uint32_t kind, bsize;
    bool taken;
  } sizes[] = {{XRBT_KIND_PB, 2u << 20, false},
               {XRBT_KIND_PB, 1u << 20, true},
               {XRBT_KIND_DIR, 65536, false},
               {XRBT_KIND_DIR, 32768, true}};
  for (const Size& z : sizes) {
    MemHost m(z.kind, z.bsize, 0);
    k = 1;
    EXPECT_EQ(z.taken ? 0 : -1, xrbtree_insert(&m.tree, m.fh(), 1, "", 0, nullptr, 0, &err))
        << z.bsize;
    EXPECT_EQ(z.taken ? 0 : -22, xrbt_lookup(&m.tree, m.fh(), &k, nullptr, 0, nullptr, 0, nullptr,
                                             &err))
        << z.bsize;
  }
}

}  // namespace
