// Data-block operations inside one block: the gap, holes, first-fit reuse,
// compaction, pb next-key lookups and the scans.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "metadata/btree/xrbt_priv.h"
#include "tests/metadata/btree/xrbt_test_host.h"

using xrbt_test::MemHost;

namespace {

// One data block held at level 0 of a cursor, outside any tree.
struct OneBlock {
  MemHost h;
  std::vector<uint8_t> b;
  xrbt_cursor_t c;
  // Bound from h.tree, so it needs h built first; every helper below reads the block through this
  // layout.
  const xrbt_dlayout_t& L;
  OneBlock(uint32_t kind, uint32_t bsize, uint32_t rs)
      : h(kind, bsize, rs), b(bsize, 0), L(xrbt_layout(&h.tree)) {
    // Formats the zeroed buffer as an empty data block before the cursor is pointed at it.
    xrbt_d_init(L, b.data(), bsize);
    reset_cursor(0);
  }
  // Rebuilds the cursor with the given lookup flags and makes level 0, block 0 and this buffer its
  // only level, so each lookup starts from the same fresh state.
  void reset_cursor(uint32_t flags) {
    xrbt_cursor_init(&c, &h.tree, h.fh(), 0, flags, XRBT_CF_EXCL);
    c.level = 0;
    c.xrbtf_hist[0].xrbth_bp = this;
    c.xrbtf_hist[0].xrbth_pbuff = b.data();
    c.xrbtf_hist[0].blockno = 0;
  }
  // The record is filled with the key's low byte so a test can tell whose record it reads back;
  // bytes_needed counts the entry, the record and the name.
  int insert(uint64_t key, int namelen) {
    std::string name(static_cast<size_t>(namelen), 'n');
    std::vector<uint8_t> rec(h.tree.record_size, static_cast<uint8_t>(key));
    c.xrbtf_key = key;
    c.bytes_needed = L.esz + h.tree.record_size + static_cast<uint32_t>(namelen);
    return xrbt_insert_record(&c, rec.data(), name.data(), namelen);
  }
  // Removal works from the cursor's index and key, so both come from the entry now at i; later
  // entries shift down one index afterwards.
  void remove_at(int i) {
    c.record_index = i;
    c.xrbtf_key = xrbt_d_key(L, b.data(), i);
    xrbt_remove_record(&c);
  }
  uint32_t off(int i) { return xrbt_d_off(L, b.data(), i); }
  uint32_t brksize() { return xrbt_d_brksize(L, b.data()); }
  uint32_t freebytes() { return xrbt_d_freebytes(L, b.data()); }
  uint32_t firsthole() { return xrbt_d_firsthole(L, b.data()); }
  int check() { return xrbt_block_check(b.data(), h.tree.bsize, h.tree.record_size); }
};

TEST(XrbtDataBlock, FreedRecordNextToGapMakesNoHole) {
  OneBlock o(XRBT_KIND_DIR, 256, 8);
  ASSERT_EQ(0, o.insert(1, 8));
  ASSERT_EQ(0, o.insert(2, 8));
  ASSERT_EQ(0, o.insert(3, 8));
  // Records pack down from the block's end, 16 bytes each (8 record, 8 name): key 1 at 240, key 3
  // at 208.
  EXPECT_EQ(256u - 16, o.off(0));
  EXPECT_EQ(256u - 48, o.off(2));
  uint32_t gap = o.brksize();
  o.remove_at(2);  // the lowest packed record
  EXPECT_EQ(0u, o.firsthole());
  // The freed 16 record bytes join the gap and the entry array shrinks by one 8-byte entry, so no
  // hole forms.
  EXPECT_EQ(gap + 16 + 8, o.brksize());
  o.remove_at(0);  // not next to the gap: head of the hole list
  // Key 1's record at 240 does not touch the gap, so it becomes the hole list's head.
  EXPECT_EQ(256u - 16, o.firsthole());
  EXPECT_EQ(XRBT_BLK_OK, o.check());
  // The remaining entry was key 2; its record is untouched.
  EXPECT_EQ(2u, xrbt_d_key(o.L, o.b.data(), 0));
  EXPECT_EQ(2, o.b[o.off(0)]);
}

TEST(XrbtDataBlock, HoleIsReusedWhenTheGapIsShort) {
  OneBlock o(XRBT_KIND_DIR, 256, 8);
  // Each entry takes 8 + 24 = 32 bytes; seven fill the 224 bytes after the 32-byte header exactly.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(0, o.insert(static_cast<uint64_t>(i + 1), 16));
  ASSERT_EQ(0u, o.brksize());
  ASSERT_EQ(0u, o.freebytes());
  uint32_t hole = o.off(3);
  o.remove_at(3);
  EXPECT_EQ(hole, o.firsthole());
  // The 24-byte record becomes a hole and the entry's 8 bytes go to the gap.
  EXPECT_EQ(8u, o.brksize());
  // The entry takes the 8 gap bytes and first fit puts the 24-byte record in the hole, leaving
  // neither.
  ASSERT_EQ(0, o.insert(4, 16));
  EXPECT_EQ(0u, o.firsthole());
  EXPECT_EQ(hole, o.off(3));
  EXPECT_EQ(0u, o.brksize());
  EXPECT_EQ(XRBT_BLK_OK, o.check());
  // Two holes too small for a longer record: compaction, no holes after.
  o.remove_at(2);
  o.remove_at(4);
  // Needs 8 + 48 = 56 bytes: each hole holds 24 and the gap 16, but 64 are free in all, so the
  // block is compacted, leaving 8 bytes in the gap.
  ASSERT_EQ(0, o.insert(9, 40));
  EXPECT_EQ(0u, o.firsthole());
  EXPECT_EQ(o.brksize(), o.freebytes());
  EXPECT_EQ(XRBT_BLK_OK, o.check());
  EXPECT_EQ(0, o.h.live_allocs());
}

TEST(XrbtDataBlock, GapTooShortForKeyEntryCompactsDespiteAHole) {
  OneBlock o(XRBT_KIND_DIR, 256, 8);
  // Two entries: {1 at 240, 16 bytes}, {3 at 52, 172 bytes}; a 16-byte hole at
  // 224; the gap is 4 bytes.
  uint8_t* b = o.b.data();
  xrbt_block_t k{};
  k.sig = XRBT_SIG;
  k.type = XRBT_TYPE_DIR;
  k.ents = 2;
  k.brkbase = 48;
  k.brksize = 4;
  k.firsthole = 224;
  // 20 free bytes: the 4-byte gap plus the 16-byte hole.
  k.freebytes = 256 - 32 - (8 + 16) - (8 + 172);
  ASSERT_EQ(0, xrbt_block_encode(&k, b, 256));
  xrbt_dir_key_put(b, 0, {1, 240, 16});
  xrbt_dir_key_put(b, 1, {3, 52, 172});
  // Hole header: next hole 0 ends the list, then the hole's size.
  md::put_be16(b, 224, 0);
  md::put_be16(b, 226, 16);
  std::memset(b + 240, 0x11, 16);
  std::memset(b + 52, 0x33, 172);
  ASSERT_EQ(XRBT_BLK_OK, o.check());
  // Needs 16 bytes (8 entry, 8 record): the hole could take the record but the 4-byte gap cannot
  // take the entry, so the block is compacted.
  ASSERT_EQ(0, o.insert(2, 0));
  EXPECT_EQ(0u, o.firsthole());
  EXPECT_EQ(4u, o.brksize());
  EXPECT_EQ(4u, o.freebytes());
  EXPECT_EQ(XRBT_BLK_OK, o.check());
  // Key 2 sorts between 1 and 3; the 0x11 and 0x33 checks show compaction moved both records
  // whole.
  EXPECT_EQ(2u, xrbt_d_key(o.L, b, 1));
  EXPECT_EQ(0x11, b[o.off(0)]);
  EXPECT_EQ(0x33, b[o.off(2) + 171]);
}

TEST(XrbtDataBlock, PbNextKeyLookup) {
  OneBlock o(XRBT_KIND_PB, 512, 16);
  for (uint64_t k : {10, 20, 30}) ASSERT_EQ(0, o.insert(k, 0));
  struct Case {
    uint64_t start;
    int result;
    uint64_t found;
  } cases[] = {{30, -1, 0}, {25, 0, 30}, {5, 0, 10}, {10, 0, 20}, {0, 0, 10}};
  for (const Case& cs : cases) {
    o.reset_cursor(XRBT_LOOKUP_NEXT);
    o.c.start_key = o.c.xrbtf_key = cs.start;
    uint8_t rec[16];
    int r = xrbt_lookup_record(&o.c, o.b.data(), cs.start, nullptr, 0, rec);
    EXPECT_EQ(cs.result, r) << cs.start;
    if (r == 0) {
      EXPECT_EQ(cs.found, o.c.xrbtf_key) << cs.start;
      // Insert filled every record byte with its key's low byte.
      EXPECT_EQ(static_cast<uint8_t>(cs.found), rec[0]);
    }
  }
  o.reset_cursor(0);
  uint8_t rec[16];
  // Without XRBT_LOOKUP_NEXT the lookup is exact, so the absent 25 fails.
  EXPECT_EQ(-1, xrbt_lookup_record(&o.c, o.b.data(), 25, nullptr, 0, rec));
  EXPECT_EQ(0, xrbt_lookup_record(&o.c, o.b.data(), 20, nullptr, 0, rec));
  EXPECT_EQ(1, o.c.record_index);
}

TEST(XrbtDataBlock, Scans) {
  OneBlock d(XRBT_KIND_DIR, 512, 8);
  ASSERT_EQ(0, d.insert(7, 5));
  int pos = 0;
  char name[XRBT_DIR_NAME_MAX + 1];
  uint8_t rec[16];
  // 14 is the 8-byte record, the 5-byte name and one more; the name comes back NUL-terminated.
  EXPECT_EQ(8 + 5 + 1, xrbtree_data_scan(&d.h.tree, d.b.data(), &pos, name, rec));
  EXPECT_STREQ("nnnnn", name);
  EXPECT_EQ(0, xrbtree_data_scan(&d.h.tree, d.b.data(), &pos, name, rec));
  xrbt_dir_keyinfo_t ki;
  ASSERT_EQ(0, xrbt_dir_get_key(&d.h.tree, d.b.data(), 0, &ki));
  EXPECT_EQ(7u, ki.hash);
  // The entry length spans record and name: 8 + 5.
  EXPECT_EQ(13u, ki.len);
  EXPECT_EQ(-1, xrbt_dir_get_key(&d.h.tree, d.b.data(), 1, &ki));

  OneBlock p(XRBT_KIND_PB, 512, 16);
  ASSERT_EQ(0, p.insert(0x1122334455667788ull, 0));
  pos = 0;
  uint64_t key = 0;
  // A pb scan returns the 8-byte key and the 16-byte record.
  EXPECT_EQ(8 + 16, xrbtree_data_scan(&p.h.tree, p.b.data(), &pos, &key, rec));
  EXPECT_EQ(0x1122334455667788ull, key);
  // A block of the other kind ends a scan.
  pos = 0;
  EXPECT_EQ(-1, xrbtree_data_scan(&p.h.tree, d.b.data(), &pos, &key, rec));
}

}  // namespace
