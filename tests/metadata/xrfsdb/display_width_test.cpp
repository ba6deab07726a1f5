// Every printer shows the value stored, at its full width and in the base
// its label says: one table over the metadata printers and the debugger's
// displays, each field filled with 2^16, 2^31, 2^32 and 2^63 (as far as its
// width holds them). And the converted inode names the next inode of the
// extent list as the list walk reaches it, for every inode size.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "db_fixture.h"
#include "metadata/inode/inodeprint.h"
#include "metadata/journal/journal_dump.h"

namespace {

using db_test::DbTest;
using namespace db_test;

// open_memstream gathers the output in a malloc'd buffer. text and len are only final after
// fclose, and the string is built from len so any embedded NUL bytes are kept.
std::string printed(const std::function<void(FILE*)>& f) {
  char* text = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&text, &len);
  f(out);
  fclose(out);
  std::string s(text, len);
  free(text);
  return s;
}

class DisplayWidthTest : public DbTest {
 protected:
  // The tests here switch the geometry to 1024-byte slots and also loop through 4096. It is set
  // back to the image's 512-byte layout before the fixture's own teardown.
  void TearDown() override {
    binode_set_geometry_fs(512, 4096);
    DbTest::TearDown();
  }
  // An inode slot of the current layout holding the record.
  std::vector<uint8_t> slot_of(const idinode_t& r) {
    // The slot is sized from the current binodeblksize, so the geometry must be chosen before this
    // is called.
    std::vector<uint8_t> b(binodeblksize, 0);
    EXPECT_EQ(idinode_to_binode(&r, b.data()), 0);
    return b;
  }
  // Only the first 512 bytes are summed, with the checksum word zeroed first and then the negation
  // stored. This is the same scheme put_parti uses.
  static void resum(uint8_t* block, size_t sum_off) {
    md::put_be32(block, sum_off, 0);
    md::put_be32(block, sum_off, 0u - meta_cksum(block, 512));
  }
};

// Each row pairs a setter, which writes one value into one field of a fresh record or block, with
// the printer that shows it. bits limits which test values are tried, and decimal picks the
// expected format.
struct Field {
  const char* label;  // the line up to its value
  int bits;           // the stored width
  bool decimal;       // the base the label's format says
  std::function<void(uint64_t)> store;
  std::function<std::string()> show;
};

TEST_F(DisplayWidthTest, EveryPrinterShowsTheStoredValueWhole) {
  idinode_t rec{};
  rec.idi_mode = 0100644;
  std::vector<uint8_t> slot, sb(512), icbb(512), pb(2048);
  superblock_t sbv{};
  sbv.sb_binodeblksize = 512;
  // The setter chooses the 1024-byte container layout, copies rec and encodes the copy into slot.
  // set is captured by value because the lambda passed in is a temporary; rec and slot are
  // captured by reference because they outlive the loop.
  auto container = [&](const std::function<void(idinode_t&, uint64_t)>& set) {
    return [this, &rec, &slot, set](uint64_t v) {
      binode_set_geometry_fs(1024, 4096);
      idinode_t r = rec;
      set(r, v);
      slot = slot_of(r);
    };
  };
  // The same as container, but with the 512-byte slot layout.
  auto small = [&](const std::function<void(idinode_t&, uint64_t)>& set) {
    return [this, &rec, &slot, set](uint64_t v) {
      binode_set_geometry_fs(512, 4096);
      idinode_t r = rec;
      set(r, v);
      slot = slot_of(r);
    };
  };
  auto show_slot = [&] { return printed([&](FILE* f) { binode_print(f, slot.data()); }); };
  auto show_rec = [&] { return printed([&](FILE* f) { idinode_print(f, &rec); }); };
  // off and bytes are copied because they are parameters of this outer lambda. The block is
  // rebuilt from sbv on every call, so an earlier row's value never lingers, and it is not
  // re-summed.
  auto sb_field = [&](size_t off, int bytes) {
    return [&, off, bytes](uint64_t v) {
      std::memset(sb.data(), 0, 512);
      sb_to_disk(&sbv, sb.data());
      if (bytes == 8)
        md::put_be64(sb.data(), off, v);
      else
        md::put_be32(sb.data(), off, uint32_t(v));
    };
  };
  auto show_sb = [&] { return printed([&](FILE* f) { sb_print_block(f, sb.data()); }); };
  // The record is rewritten and then re-summed after the patch. Without the re-sum, ShowSg would
  // print only "parti checksum bad" and none of the fields.
  auto parti_field = [this](size_t off, int bytes) {
    return [this, off, bytes](uint64_t v) {
      put_parti(0, kBitmap, "MetaFiles");
      uint8_t* p = disk.block(0, icb.icb_parti_offs);
      if (bytes == 8)
        md::put_be64(p, off, v);
      else
        md::put_be32(p, off, uint32_t(v));
      resum(p, 60);
    };
  };
  auto show_sg = [this] { return printed([](FILE* f) { ShowSg(f, 0); }); };
  auto journal_field = [this](size_t off, int bytes) {
    return [this, off, bytes](uint64_t v) {
      put_journal(1800, 4, 1);
      // The descriptor is patched in place on the image and re-summed at JD_SUM_OFF before
      // Journal_print_desc reads it.
      uint8_t* d = disk.block(0, icb.icb_journal_offs);
      if (bytes == 8)
        md::put_be64(d, off, v);
      else
        md::put_be32(d, off, uint32_t(v));
      resum(d, JD_SUM_OFF);
    };
  };
  auto show_desc = [] { return printed([](FILE* f) { Journal_print_desc(f); }); };
  // Each call starts from a zeroed block with the B-tree signature and PB type, then writes one
  // 32-bit field.
  auto pb_field = [&](size_t off) {
    return [&, off](uint64_t v) {
      std::memset(pb.data(), 0, pb.size());
      md::put_be16(pb.data(), 0, XRBT_SIG);
      md::put_be16(pb.data(), 2, XRBT_TYPE_PB);
      md::put_be32(pb.data(), off, uint32_t(v));
    };
  };
  auto show_pb = [&] {
    return printed([&](FILE* f) {
      uint64_t next = 0;
      dump_xrbtree_block(f, 1, 2, &next, pb.data(), uint32_t(pb.size()), XRBT_DUMP_ALL, 0);
    });
  };
  auto root_bsize = [&](uint64_t v) {
    std::memset(pb.data(), 0, pb.size());
    md::put_be16(pb.data(), 0, XRBT_SIG);
    md::put_be16(pb.data(), 2, XRBT_TYPE_NODE);
    md::put_be32(pb.data(), XRBTN_BSIZE, uint32_t(v));
  };
  auto show_root = [&] {
    return printed([&](FILE* f) {
      uint64_t next = 0;
      dump_xrbtree_block(f, 2, 2, &next, pb.data(), uint32_t(pb.size()), XRBT_DUMP_ALL, 0);
    });
  };
  // The patch is made on a fresh encoding of the fixture's icb, whose own fields are left
  // unchanged.
  auto icb_word = [&](size_t off) {
    return [&, off](uint64_t v) {
      icb_encode(&icb, icbb.data());
      md::put_be32(icbb.data(), off, uint32_t(v));
    };
  };
  auto show_icb = [&] { return printed([&](FILE* f) { icb_print_block(f, icbb.data()); }); };

  const std::vector<Field> fields = {
      // The container inode as stored.
      {"    bih_gen              = 0x", 32, false,
       container([](idinode_t& r, uint64_t v) { r.idi_gen = uint32_t(v); }), show_slot},
      {"    bih_seqno            = 0x", 64, false,
       container([](idinode_t& r, uint64_t v) { r.idi_seqno = v; }), show_slot},
      {"    bia_nchildren        = 0x", 32, false,
       container([](idinode_t& r, uint64_t v) { r.idi_nchildren = uint32_t(v); }), show_slot},
      {"    bia_size             = 0x", 64, false,
       container([](idinode_t& r, uint64_t v) { r.idi_size = v; }), show_slot},
      {"    bix_next             = 0x", 64, false,
       container([](idinode_t& r, uint64_t v) { r.idi_xattr_blk = v; }), show_slot},
      // The 512-byte slot as stored.
      {"  di_gen           = 0x", 32, false,
       small([](idinode_t& r, uint64_t v) { r.idi_gen = uint32_t(v); }), show_slot},
      {"  di_size          = 0x", 64, false,
       small([](idinode_t& r, uint64_t v) { r.idi_size = v; }), show_slot},
      // The converted record.
      {"  idi_gen           = 0x", 32, false, [&](uint64_t v) { rec.idi_gen = uint32_t(v); },
       show_rec},
      {"  idi_seqno         = 0x", 64, false, [&](uint64_t v) { rec.idi_seqno = v; }, show_rec},
      {"  idi_nextiel       = 0x", 64, false, [&](uint64_t v) { rec.idi_nextiel = v; }, show_rec},
      // Superblock, ICB, journal descriptor, stripe-group record.
      {"    sb_sum                = 0x", 32, false, sb_field(SB_SUM_OFF, 4), show_sb},
      {"    sb_DumpSeqno          = ", 32, true, sb_field(SB_DUMPSEQNO_OFF, 4), show_sb},
      {"    sb_RJseqno            = ", 32, true, sb_field(SB_RJSEQNO_OFF, 4), show_sb},
      {"    sb_binodeblksize      = ", 32, true, sb_field(SB_BINODEBLKSIZE_OFF, 4), show_sb},
      {"    sb_csid               = ", 32, true, sb_field(SB_CSID_OFF, 4), show_sb},
      {"    sb_NumDinodes         = 0x", 64, false, sb_field(SB_NUMDINODES_OFF, 8), show_sb},
      {"    icb_fsbsize      = 0x", 32, false, icb_word(ICB_FSBSIZE_OFF), show_icb},
      {"    icb_data_offs    = 0x", 32, false, icb_word(ICB_DATA_OFFS_OFF), show_icb},
      {"    journal_size    = 0x", 32, false, journal_field(JD_SIZE_OFF, 4), show_desc},
      {"    journal_base    = 0x", 64, false, journal_field(JD_BASE_OFF, 8), show_desc},
      {"  parti_off        = 0x", 64, false, parti_field(8, 8), show_sg},
      {"  parti_depth      = 0x", 32, false, parti_field(48, 4), show_sg},
      // B-tree blocks.
      {"  xrbtpb_brkbase   = ", 32, true, pb_field(XRBTPB_BRKBASE), show_pb},
      {"  xrbtpb_freebytes = ", 32, true, pb_field(XRBTPB_FREEBYTES), show_pb},
      {"  xrbtn_bsize      = ", 32, true, root_bsize, show_root},
  };
  // The values sit just past 16 bits, at the sign bit of 32, just past 32 bits and at the sign bit
  // of 64. This exposes printers that truncate or print signed values.
  const uint64_t values[] = {uint64_t{1} << 16, uint64_t{1} << 31, uint64_t{1} << 32,
                             uint64_t{1} << 63};
  for (const Field& f : fields) {
    for (uint64_t v : values) {
      // The bits < 64 test comes first, so a 64-bit row never shifts by 64. For a 32-bit field,
      // 2^32 >> 32 = 1 and 2^63 are skipped, while 2^31 >> 32 = 0 is kept.
      if (f.bits < 64 && v >> f.bits != 0) continue;
      SCOPED_TRACE(std::string(f.label) + " with " + std::to_string(v));
      f.store(v);
      const std::string s = f.show();
      char text[32];
      snprintf(text, sizeof text, f.decimal ? "%" PRIu64 : "%" PRIx64, v);
      const std::string want = f.label + std::string(text);
      const size_t at = s.find(want);
      if (at == std::string::npos) {
        ADD_FAILURE() << s;
        continue;
      }
      // The value must end at whitespace. Otherwise a label followed by 0x10000 would also match a
      // printed 0x100000. If the match ends the string, s[size()] is '\0' and the check fails.
      const char after = s[at + want.size()];
      EXPECT_TRUE(after == '\n' || after == ' ' || after == '\t') << s;
    }
  }
}

// The converted display names the inode an extent-list key leads to as the
// list walk (SHOW IEL) goes there: the key's index shifted by IEL_BASE, for
// 512-byte inodes and for every container size.
TEST_F(DisplayWidthTest, NextExtentListInodeAsTheWalkReachesIt) {
  // The high bits (3 << 55) must survive untouched, while the index part 0x1234 is what moves.
  const uint64_t key = (uint64_t{3} << 55) | 0x1234;
  for (int blk : {512, 1024, 2048, 4096}) {
    SCOPED_TRACE(blk);
    ASSERT_EQ(binode_set_geometry_fs(blk, 4096), 0);
    idinode_t r{};
    r.idi_nextiel = key;
    // For 512-byte inodes, IEL_BASE is 10 and 0x1234 << 10 = 0x48d000. The expected line uses the
    // same shift for every slot size.
    const uint64_t next = (uint64_t{3} << 55) | (uint64_t{0x1234} << IEL_BASE);
    char line[128];
    snprintf(line, sizeof line, "  idi_nextiel       = 0x%" PRIx64 "\t(0x%" PRIx64 " / %" PRIu64 ")\n",
             key, next, next);
    const std::string s = printed([&](FILE* f) { idinode_print(f, &r); });
    EXPECT_NE(s.find(line), std::string::npos) << s;
  }
  // On the test image (512-byte inodes) both displays name one inode.
  binode_set_geometry_fs(512, 4096);
  idinode_t list = file_inode(0, 0);
  // (kKey << 10 | 5) >> 10 gives kKey = 0x64. The walk should name the inode 0x64 << 10 = 0x19000
  // for it.
  list.idi_nextiel = (kKey << 10 | 5) >> 10;  // leads to the chunk of kKey
  put_inode(2, list);
  testing::internal::CaptureStderr();  // the walk ends at the empty slot it leads to
  const std::string walk = printed([](FILE* f) { ShowIel(f); });
  testing::internal::GetCapturedStderr();
  char want[96];
  snprintf(want, sizeof want, "NextIel/0x%010" PRIx64 " (0x%010" PRIx64 ")", list.idi_nextiel,
           kKey << 10);
  EXPECT_NE(walk.find(want), std::string::npos) << walk;
  char shown[96];
  snprintf(shown, sizeof shown, "(0x%" PRIx64 " / ", kKey << 10);
  // The converted display of the same record must name 0x19000 too, so both displays agree on
  // where the list leads.
  EXPECT_NE(printed([&](FILE* f) { idinode_print(f, &list); }).find(shown), std::string::npos);
}

}  // namespace
