// Inode and B-tree block printers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/inode/inodeprint.h"
#include "metadata/btree/xrbt.h"

namespace {

// Runs fn against a stream backed by memory and returns everything it wrote. The buffer and length
// that open_memstream fills in are only reliable after a flush or close, so fclose has to come
// before the string is built. The buffer belongs to the caller afterwards, which is why it is
// freed here.
std::string capture(const std::function<void(FILE*)>& fn) {
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  fn(f);
  fclose(f);
  std::string s(text, len);
  free(text);
  return s;
}

class PrintTest : public ::testing::Test {
 protected:
  // Pins the time zone to UTC so the dates that time_text prints in these tests are the same on
  // every host. tzset makes the C library read TZ again.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Runs after every test, because DinodeLayout and BinodeSectionsAndDamage each set their own
  // geometry with binode_set_geometry_fs.
  void TearDown() override { binode_geometry_reset_for_test(); }
};

// Bytes 'A' to 'T', with byte 1 set to 0x01, which shows as '.' in the text column. The 20 bytes
// make one full 16-byte line at 0x0000 and a 4-byte line at 0x0010.
TEST_F(PrintTest, HexDumpLinesAndTimeText) {
  uint8_t b[20];
  for (int i = 0; i < 20; ++i) b[i] = static_cast<uint8_t>('A' + i);
  b[1] = 0x01;
  std::string s = capture([&](FILE* f) { hex_dump_lines(f, b, 20); });
  EXPECT_EQ(s,
            "        0x0000:  4101 4344 4546 4748 494a 4b4c 4d4e 4f50   A.CDEFGHIJKLMNOP\n"
            "        0x0010:  5152 5354   QRST\n");
  char t[TIME_TEXT_SIZE];
  // 86400 * 365 = 31536000 seconds, held in the high 32-bit word, is exactly one year after the
  // epoch, so the expected text is 1 Jan 1971.
  EXPECT_STREQ(time_text(uint64_t{86400 * 365} << 32, t), "Fri Jan  1 00:00:00 1971");
  EXPECT_STREQ(sig_text(0x5872), "0x5872 'Xr'");
  EXPECT_STREQ(sig_text(0x0001), "0x1 '..'");
  // With a second argument of 2, the address (3 << 55) | 0x40 is shown with segment 3 and block
  // 0x20. With 0, as on the next line, only the raw hex is printed.
  EXPECT_STREQ(blkaddr_text((uint64_t{3} << 55) | 0x40, 2), "0x180000000000040 (sg:3 blk:0x20)");
  EXPECT_STREQ(blkaddr_text(0x40, 0), "0x40");
}

// A 512-byte regular file whose flags lack 0x8000. Only the 128-byte attribute area and the 11
// packed extent slots are printed, between the start marker 'No' and the end marker 'De'.
TEST_F(PrintTest, DinodeLayout) {
  binode_set_geometry_fs(512, 4096);
  idinode_t in{};
  in.idi_mode = 0100600;
  in.idi_size = 0x1234;
  in.idi_u.x.idi_ext[0] = {1, 3, 0, 0x10, 0x1f};
  std::memcpy(in.idi_u.x.idi_xattrs, "abc", 3);
  uint8_t b[512] = {};
  idinode_to_binode(&in, b);
  std::string s = capture([&](FILE* f) { binode_print(f, b); });
  EXPECT_EQ(s.rfind("  di_marker_st     = 0x4e6f [No]\n  di_attr_flags    = 0x0\n  di_expa", 0), 0u) << s;
  EXPECT_NE(s.find("  di_mode          = 0100600\n"), std::string::npos);
  EXPECT_NE(s.find("  di_size          = 0x1234\n"), std::string::npos);
  EXPECT_NE(s.find("\n  Extended attribute area =\n0x000:  6162 6300 0000 0000 0000 0000 0000 0000  |abc.............\n"),
            std::string::npos);
  EXPECT_NE(s.find("0x070:  "), std::string::npos);
  // 128 bytes make 8 lines of 16, so the last one starts at 0x070. A line at 0x080 would mean the
  // wider area was dumped.
  EXPECT_EQ(s.find("0x080:  "), std::string::npos) << "128 bytes without 0x8000";
  EXPECT_NE(s.find("\n\n  Extents =\n\n       Flgs S.G. F. R. Block     Base            End\n"
                   "[ 0]:  0001 0003 000000000000 00000000000010 0000000000001f \n"
                   "[ 1]:  0000 0000 000000000000 00000000000000 00000000000000 \n"),
            std::string::npos);
  EXPECT_NE(s.find("[10]:  "), std::string::npos) << "all 11 slots";
  // 35 is the length of the expected tail string, so this checks that the end marker is the very
  // last thing printed.
  EXPECT_EQ(s.substr(s.size() - 35), "\n\n  di_marker_en     = 0x4465 [De]\n");
}

// In a 1024-byte block, a dwscope of 0x77 (119 doublewords) puts the bottom marker at byte 952.
// The sections fall at 0x10, 0x50 and 0x248, leaving 352 attribute bytes. Extent slots whose flags
// are zero are not printed.
TEST_F(PrintTest, BinodeSectionsAndDamage) {
  binode_set_geometry_fs(1024, 4096);
  idinode_t in{};
  in.idi_mode = 0100644;
  in.idi_u.x.idi_ext[2] = {1, 1, 2, 3, 4};
  std::vector<uint8_t> b(1024, 0);
  idinode_to_binode(&in, b.data());
  std::string s = capture([&](FILE* f) { binode_print(f, b.data()); });
  EXPECT_EQ(s.rfind("mcan { \n    mc_magic             = 0x6d636269  (mcbi)\n    mc_", 0), 0u) << s;
  EXPECT_NE(s.find("    mc_dwscope           = 0x77  (952 bytes)\n"), std::string::npos);
  EXPECT_NE(s.find("binode hdr {             + 0x10  (16)\n"), std::string::npos);
  EXPECT_NE(s.find("        toc_segdesc      = 0x6174  'at'\n"), std::string::npos);
  EXPECT_NE(s.find("file attrs {             + 0x50  (80)\n    bia_mode             = 0100644\n"),
            std::string::npos);
  EXPECT_NE(s.find("    bia_atime            = 0x0    (Thu Jan  1 00:00:00 1970)\n"),
            std::string::npos);
  EXPECT_EQ(s.find("extent[0]"), std::string::npos) << "empty extents are not shown";
  EXPECT_NE(s.find("extent[2] { \n    bie_flags            = 0x1\n"), std::string::npos);
  EXPECT_NE(s.find("xattrs {                 + 0x248  (584)\n    bix_next             = 0x0\n"
                   "    bix_xattrs[352] {\n        0x0000:  "),
            std::string::npos);
  EXPECT_NE(s.find("mcan bottom {            + 0x3b8  (952)\n    mc_bot_magic         = 0x6d63626f  (mcbo)\n"),
            std::string::npos);

  // Bad magic: the header line ends early, a warning, then the rest from byte 16.
  md::put_be32(b.data(), 0, 0x11223344);
  s = capture([&](FILE* f) { binode_print(f, b.data()); });
  EXPECT_NE(s.find("    mc_magic             = 0x11223344\n"), std::string::npos);
  EXPECT_NE(s.find("}\n\nWarning:  bad mcan!\n\nbinode hdr {             + 0x10  (16)\n"),
            std::string::npos);
  // A bad binode header ends the output.
  md::put_be16(b.data(), 16, 2);
  s = capture([&](FILE* f) { binode_print(f, b.data()); });
  // 44 is the length of the expected closing error text.
  EXPECT_EQ(s.substr(s.size() - 44), "\nError: bad binode header: cannot continue\n\n");
  // Wild TOC offsets and counts print nothing from outside the block.
  md::put_be16(b.data(), 16, 4);
  md::put_be16(b.data(), 22, 0xffff);
  md::put_be16(b.data(), 48 + 8 + 4, 0xfff0);
  md::put_be16(b.data(), 12, 0xffff);
  s = capture([&](FILE* f) { binode_print(f, b.data()); });
  EXPECT_EQ(s.find("extent["), std::string::npos);
  EXPECT_EQ(s.find("mcan bottom"), std::string::npos);
  // From 48 to 1024 there is room for (1024 - 48) / 8 = 122 TOC entries, numbered 0 to 121.
  EXPECT_NE(s.find("    toc[121] { \n"), std::string::npos);
  EXPECT_EQ(s.find("    toc[122] { \n"), std::string::npos) << "TOC entries end with the block";
}

// A tiny block store for the tree dumper.
struct Blocks {
  // Maps a block number to that block's 512-byte image.
  std::map<uint64_t, std::vector<uint8_t>> m;
  // Matches the reader callback that dump_xrbtree takes. An unknown block returns -1, and a known
  // one copies size bytes, so size must not exceed the 512 stored.
  static int64_t read(void* ctx, uint64_t blk, void* buf, uint64_t, uint32_t size, int) {
    auto* self = static_cast<Blocks*>(ctx);
    auto it = self->m.find(blk);
    if (it == self->m.end()) return -1;
    std::memcpy(buf, it->second.data(), size);
    return size;
  }
  // Creates or overwrites a zeroed 512-byte block that carries the tree signature at byte 0 and
  // the given type at byte 2, both big-endian.
  std::vector<uint8_t>& add(uint64_t blk, uint16_t type) {
    auto& b = m[blk];
    b.assign(512, 0);
    md::put_be16(b.data(), 0, XRBT_SIG);
    md::put_be16(b.data(), 2, type);
    return b;
  }
};

// Block 0 is a root node whose one key, XRBT_MAX_KEY, points to block 6. Its free list starts at
// 5, and block 5 links on to 6. Its data chain starts and ends at 6.
TEST_F(PrintTest, NodeRootAndChains) {
  Blocks bs;
  auto& root = bs.add(0, XRBT_TYPE_NODE);
  md::put_be16(root.data(), XRBTN_ENTS, 1);
  md::put_be16(root.data(), XRBTN_LEVEL, 1);
  md::put_be64(root.data(), XRBTN_NEXT, 5);
  md::put_be32(root.data(), XRBTN_BSIZE, 512);
  md::put_be64(root.data(), XRBTN_DATA, 6);
  md::put_be64(root.data(), XRBTN_DATA_TAIL, 6);
  md::put_be64(root.data(), XRBTN_FREE, 5);
  md::put_be64(root.data(), 48, XRBT_MAX_KEY);
  md::put_be64(root.data(), 56, 6);
  auto& fb = bs.add(5, XRBT_TYPE_FREE);
  md::put_be64(fb.data(), XRBTFB_NEXT, 6);
  auto& pb = bs.add(6, XRBT_TYPE_PB);
  md::put_be16(pb.data(), XRBTPB_ENTS, 1);
  // Physical entry 0 has key 0x22 and its data at offset 500 with length 2. That is why bytes 500
  // and 501 print as data-[0xabcd].
  md::put_be64(pb.data(), 48, 0x22);
  md::put_be32(pb.data(), 56, 500);
  md::put_be32(pb.data(), 60, 2);
  pb[500] = 0xab;
  pb[501] = 0xcd;
  uint8_t buf[512];
  std::string s = capture([&](FILE* f) {
    EXPECT_EQ(dump_xrbtree(f, Blocks::read, 0, &bs, buf, 0, 0, 512, 0, XRBT_DUMP_FREE), 1);
  });
  EXPECT_EQ(s.rfind("Block 0x0: (NODE - ROOT)\n  xrbtn_sig        = 0x5872 'Xr'\n  xrbtn_type       = 0x4e31 'N1'\n  xrbtn_", 0), 0u) << s;
  EXPECT_NE(s.find("  xrbtn_level      = 1\n  xrbtn_bsize      = 512\n  xrbtn_data       = 0x6\n"),
            std::string::npos);
  EXPECT_NE(s.find("    node keys[0-0] = [hash, blockno]\n\t\t\t0:[0xffffffffffffffff, 0x6]\n\n\n"),
            std::string::npos);
  EXPECT_NE(s.find("Block 0x5: (DATA FREE)\n"), std::string::npos) << "mode 1 follows the free list";
  EXPECT_EQ(s.find("PHYS BLOCK"), std::string::npos);

  s = capture([&](FILE* f) {
    EXPECT_EQ(dump_xrbtree(f, Blocks::read, 0, &bs, buf, 0, 0, 512, 0, XRBT_DUMP_DATA), 1);
  });
  EXPECT_NE(s.find("Block 0x6: (PHYS BLOCK)\n"), std::string::npos) << "mode 2 follows the data";
  EXPECT_NE(s.find("entry[  0] key-0x0000000000000022 data-[0xabcd] \n"), std::string::npos);

  // All-blocks chain: 0 -> 5 -> 6; make 6 point back at 5: the loop ends the walk.
  md::put_be64(pb.data(), XRBTPB_NEXT, 5);
  s = capture([&](FILE* f) {
    EXPECT_EQ(dump_xrbtree(f, Blocks::read, 0, &bs, buf, 0, 0, 512, 0, XRBT_DUMP_ALL), 3);
  });
  // A wrong signature shows nothing and ends the walk with the count so far.
  md::put_be16(fb.data(), 0, 0x1234);
  s = capture([&](FILE* f) {
    EXPECT_EQ(dump_xrbtree(f, Blocks::read, 0, &bs, buf, 0, 0, 512, 0, XRBT_DUMP_ALL), 1);
  });
  EXPECT_EQ(s.find("Block 0x5"), std::string::npos);
}

// A directory block that claims 0xffff keys, has a hole that links to itself, and has a key whose
// record lies at 510 with length 40. Every one of these must be printed without reading past byte
// 512.
TEST_F(PrintTest, DamagedDataBlocksStayInside) {
  std::vector<uint8_t> b(512, 0);
  md::put_be16(b.data(), 0, XRBT_SIG);
  md::put_be16(b.data(), 2, XRBT_TYPE_DIR);
  md::put_be16(b.data(), XRBTDD_ENTS, 0xffff);        // far more keys than fit
  md::put_be16(b.data(), XRBTDD_FIRSTHOLE, 100);      // a hole chain that loops
  md::put_be16(b.data(), 100, 100);
  md::put_be16(b.data(), 102, 8);
  md::put_be32(b.data(), 32, 0x1234);                 // key 0: record outside the block
  md::put_be16(b.data(), 36, 510);
  md::put_be16(b.data(), 38, 40);
  uint64_t next = 1;
  std::string s = capture([&](FILE* f) {
    EXPECT_EQ(dump_xrbtree_block(f, 9, 9, &next, b.data(), 512, XRBT_DUMP_ALL, 0), 0);
  });
  EXPECT_NE(s.find("Block 0x9: (DATA DIR - ROOT)\n"), std::string::npos);
  EXPECT_NE(s.find("    hole = [offset, len] 0:[100,8] 1:[100,8] "), std::string::npos);
  EXPECT_NE(s.find("entry[  0] hash-0x00001234 data-[?] string-[]\n"), std::string::npos);
  EXPECT_EQ(s.find("\t\t\t60:"), std::string::npos) << "keys end with the block";
  // Keys start at 32 and are 8 bytes each, so (512 - 32) / 8 = 60 fit, numbered 0 to 59.
  EXPECT_NE(s.find("\t\t\t59:"), std::string::npos);
  // A physical-block hole chain whose offsets are near 2^32 (their sum with
  // the header's width wraps around) ends at once, naming the offset instead
  // of reading there; a chain that reaches one such offset from inside ends
  // there; a header that would straddle the block's end is not read either.
  std::vector<uint8_t> pb(512, 0);
  md::put_be16(pb.data(), 0, XRBT_SIG);
  md::put_be16(pb.data(), 2, XRBT_TYPE_PB);
  md::put_be32(pb.data(), XRBTPB_FIRSTHOLE, 0xfffffffcu);
  // 0xfffffffc is 4294967292. Adding the hole header's width to it wraps past 2^32.
  s = capture([&](FILE* f) { dump_xrbtree_block(f, 9, 9, &next, pb.data(), 512, XRBT_DUMP_ALL, 0); });
  EXPECT_NE(s.find("    hole = [offset, len] (hole 4294967292 outside the block) \n"),
            std::string::npos);
  md::put_be32(pb.data(), XRBTPB_FIRSTHOLE, 200);
  md::put_be32(pb.data(), 200, 0xfffffff9u);
  md::put_be32(pb.data(), 204, 16);
  s = capture([&](FILE* f) { dump_xrbtree_block(f, 9, 9, &next, pb.data(), 512, XRBT_DUMP_ALL, 0); });
  EXPECT_NE(s.find("0:[4294967289,16] (hole 4294967289 outside the block) \n"), std::string::npos);
  // A hole header at 508 would run to 516, past the end of the 512-byte block.
  md::put_be32(pb.data(), XRBTPB_FIRSTHOLE, 508);
  s = capture([&](FILE* f) { dump_xrbtree_block(f, 9, 9, &next, pb.data(), 512, XRBT_DUMP_ALL, 0); });
  EXPECT_NE(s.find("    hole = [offset, len] (hole 508 outside the block) \n"), std::string::npos);
  md::put_be16(b.data(), 2, 0x5a5a);
  // Type 0x5a5a is unknown, so one line is printed and next is set to 0.
  s = capture([&](FILE* f) { dump_xrbtree_block(f, 0, 9, &next, b.data(), 512, 3, 0); });
  EXPECT_EQ(s, "Unknown data block type = 0x5a5a 'ZZ'\n");
  EXPECT_EQ(next, 0u);
}

}  // namespace
