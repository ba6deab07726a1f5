// The SHOW displays over the fixture's file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "db_fixture.h"

namespace {

using db_test::DbTest;
using namespace db_test;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(DbTest, ShowInodeWithItsExtender) {
  ASSERT_EQ(run("SHOW Inode 0x19001\n"), 0);
  std::string s = take();
  EXPECT_TRUE(has(s, "ShowInode 0x19001 (IelKey: 0x64, Sg: 0, Block: 0x64, ByteOffset: 512)\n\n")) << s;
  EXPECT_TRUE(has(s, "  idi_marker_st     = 0x4e6f [No]\n"));
  EXPECT_TRUE(has(s, "  idi_size          = 0x5000\n"));
  EXPECT_TRUE(has(s, "        [ 0 ] base     *= 0x1f4\n"));
  EXPECT_TRUE(has(s, "        [ 0 ] frblock   = 0x0"));
  EXPECT_TRUE(has(s, "\t\t( 0 - 1 = 2 )\n"));
  EXPECT_TRUE(has(s, "\nShowInode 0x19001 Extender Inode 0x19002\n"));
  EXPECT_TRUE(has(s, "        [ 0 ] frblock   = 0x4"));
  EXPECT_FALSE(has(s, "idi_ntsec_key")) << "512-byte layout";
}

TEST_F(DbTest, InodeNumberZeroShowsTheAddressingTable) {
  testing::internal::CaptureStderr();
  ShowInode(out, 0);
  testing::internal::GetCapturedStderr();
  std::string s = take();
  EXPECT_EQ(s.rfind("Inode #: 0xffffffff\n", 0), 0u);
  size_t rows = 0;
  for (size_t p = 0; (p = s.find(" ipb/", p)) != std::string::npos; ++p) ++rows;
  EXPECT_EQ(rows, 11u);
  EXPECT_TRUE(has(s, "   512 ipb/   1 ipbs/ 0 ielbase/0x003fffff physblk/0x004003feoffset/0x00000 ")) << s;
}

TEST_F(DbTest, OnDiskVariables) {
  ShowOnDisk(out, 0);
  std::string s = take();
  for (const char* line : {"\tmaxinodes .................... 1024\n",
                           "\tmaxinodeshift/IEL_BASE ....... 10\n",
                           "\tmaxinodemask/IEL_IDX_MASK .... 0x3ff\n",
                           "\tInodesPerFsBlock ............. 8\n",
                           "\tInodeFsBlockShift ............ 3\n", "\tFL_BYTES ..................... 128\n",
                           "\tSIZEOF_FLBLOCK_STRUCT ........ 136\n",
                           "\txattr_base_length ............ 128\n",
                           "\txattr_chain_length ........... 392\n"})
    EXPECT_TRUE(has(s, line)) << line;
  ShowOnDisk(out, kFile);
  EXPECT_FALSE(take().empty());
}

TEST_F(DbTest, InodeBlockSlotsAfterBlockInInodeMode) {
  ASSERT_EQ(run("inode 8\ninode\nblock 100\nshow\n"), 0);
  std::string s = take();
  EXPECT_EQ(s.rfind("StripeGroup 0  Disk Block 100:\n", 0), 0u) << s.substr(0, 300);
  size_t slots = 0;
  for (size_t p = 0; (p = s.find("Inode at byte addr: ", p)) != std::string::npos; ++p) ++slots;
  EXPECT_EQ(slots, 8u);
  EXPECT_TRUE(has(s, "Inode at byte addr: 0x0000000000064200\n"));
}

TEST_F(DbTest, FileRelativeBlocksMarkOverlaps) {
  ShowFrBlk(out, kOverlap);
  std::string s = take();
  EXPECT_EQ(s.rfind("\n\nShowFrBlk 102406\n\n", 0), 0u);
  EXPECT_TRUE(has(s, "   0: 0x19006/0x19006 [ 1 ] 0x0\t\t( 0 - 9 = 10 )!> \n")) << s;
  EXPECT_TRUE(has(s, "   1: 0x19006/0x19006 [ 0 ] 0x9\t\t( 9 - 20 = 12 )<! \n")) << s;
}

TEST_F(DbTest, StripeGroupRecord) {
  ShowSg(out, 1);
  std::string s = take();
  EXPECT_EQ(s.rfind("Parti Block for StripeGroup 1\n\n  parti_marker     = 0x", 0), 0u);
  EXPECT_TRUE(has(s, "[PaRtI$20]\n"));
  EXPECT_TRUE(has(s, "  parti_inode      = 0x19003\n"));
  EXPECT_TRUE(has(s, "  parti_name       = DataFiles\n"));
  disk.block(0, icb.icb_parti_offs)[512 + 100] ^= 1;
  testing::internal::CaptureStderr();
  ShowSg(out, 1);
  ShowSg(out, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ShowSg: parti checksum bad\nShowSg: Bad stripe group number\n");
  EXPECT_EQ(take(), "");
}

TEST_F(DbTest, AllocationBitmapIsTheSameTwice) {
  ShowAlloc(out, 1, 0);
  std::string first = take();
  EXPECT_TRUE(has(first, "ShowAlloc:  getting inode 102403\n"));
  EXPECT_TRUE(has(first, "ShowAlloc: base 1000 end 1001\n"));
  EXPECT_TRUE(has(first, "\n0000000000000000:  0001 0203 0405 0607 0809 0a0b 0c0d 0e0f "));
  EXPECT_TRUE(has(first, "\n0000000000000100:  2021 2223 2425 2627 "));
  ShowAlloc(out, 1, 0);
  std::string second = take();
  EXPECT_EQ(second, "ShowAlloc\nShowAlloc:  stripegroup 1 block 0\nShowAlloc: base 1000 end 1001\n" +
                        first.substr(first.find("ShowAlloc: getting bm")));
  // A name that does not match the configuration stops before the inode.
  std::strcpy(parts[0].name, "Other");
  ShowAlloc(out, 0, 0);
  EXPECT_TRUE(has(take(), "ShowAlloc: partition names do not match!\n"));
}

// A bitmap inode whose first slot holds no data extent (here: attribute
// bytes of the large area) names no bitmap blocks: nothing is read or kept.
TEST_F(DbTest, AllocationBitmapOfAnInodeWithoutExtentsIsNotRead) {
  idinode_t bm = file_inode(40, 2);
  bm.idi_flags = DI_FLAG_BIGXATTR;
  set_ext(bm, 0, EXT_FLAG_DATA, 1, 0, 1000, 1001);  // attribute bytes that look like one
  put_inode(kBitmap, bm);
  testing::internal::CaptureStderr();
  ShowAlloc(out, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ShowAlloc: inode 102403 has no data extent\n");
  const std::string s = take();
  EXPECT_FALSE(has(s, "ShowAlloc: base")) << s;
  // Nothing was recorded: with the inode sound again it is read again.
  bm.idi_flags = 0;
  put_inode(kBitmap, bm);
  ShowAlloc(out, 1, 0);
  EXPECT_TRUE(has(take(), "ShowAlloc:  getting inode 102403\nShowAlloc: base 1000 end 1001\n"));
}

// The bitmap is as long as its inode's size, whole: a size of 2^32 + 40
// bytes shows both bitmap blocks (the extent's), not the 40 bytes of its low
// word.
TEST_F(DbTest, AllocationBitmapLengthIsTheWholeSize) {
  idinode_t bm = file_inode((uint64_t{1} << 32) + 40, 2);
  set_ext(bm, 0, EXT_FLAG_DATA, 1, 0, 1000, 1001);
  put_inode(kBitmap, bm);
  ShowAlloc(out, 1, 0);
  const std::string s = take();
  size_t lines = 0;
  for (size_t p = s.find("\n0000"); p != std::string::npos; p = s.find("\n0000", p + 1)) ++lines;
  EXPECT_EQ(lines, 2u * 4096 / 16) << s.substr(0, 400);
  EXPECT_TRUE(has(s, "\n000000000000ff80:  0000 "));
}

TEST_F(DbTest, RawBlockInRawMode) {
  ASSERT_EQ(run("raw\ns 1\nb 500\nshow 20\n"), 0);
  std::string s = take();
  EXPECT_EQ(s, "StripeGroup 1  Disk Block 500:\n"
               "00000000001f4000:  0505 0505 0505 0505 0505 0505 0505 0505  |................\n"
               "00000000001f4010:  0505 0505 ");
  // A count beyond one block shows the block.
  ShowRawBlock(out, 1, 500, 1 << 20, 0);
  std::string whole = take();
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 256);
}

TEST_F(DbTest, FreeInodeList) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("show fl\nshow flbt\nshow flbt -f\nshow flbt -d\n"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  std::string s = take();
  EXPECT_EQ(err, "");
  EXPECT_TRUE(has(s, "Total free inode count= 2\n")) << s;
  EXPECT_TRUE(has(s, "\n1 all block found\n") || has(s, "\n1 block found\n")) << s;
}

// A metadata group past the cache address's 8 bits names no block: cut to
// them it would show group 0's (or another group's) blocks as the free list.
TEST_F(DbTest, FreeInodeListOfAGroupNoCacheAddressHoldsIsRefused) {
  const int kept = meta_sg_index;
  meta_sg_index = 256 + kept;
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("show fl\n"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  meta_sg_index = kept;
  EXPECT_TRUE(has(err, "no block address")) << err;
  EXPECT_FALSE(has(take(), "Total free inode count")) ;
}

TEST_F(DbTest, FreeInodeListWithKeysOutOfOrderEndsTheListing) {
  // Chunks of inodes 5, 2049 and 4097 in the list's one block, their keys
  // then made to read K, K+1, K with counts and offsets intact.
  {
    xrbt_test::MemHost h(XRBT_KIND_PB, 2048, SIZEOF_FLBLOCK_STRUCT);
    int err = 0;
    for (uint64_t n : {5, 2049, 4097})
      ASSERT_EQ(fl_free_inode(&h.tree, h.fh(), n, FL_LIST_FREE, &err), 0) << err;
    ASSERT_EQ(h.blocks.size(), 1u);
    uint8_t* b = h.block(0);
    for (int i = 0; i < 3; ++i)
      md::put_be64(b, XRBTPB_HDR_SIZE + XRBTPBK_SIZE * size_t(i), i == 1 ? 2049 : 2048);
    std::memcpy(disk.block(0, icb.icb_fl_offs), b, 2048);
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(run("show fl\n"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  std::string s = take();
  EXPECT_TRUE(has(s, "\nFL B+Tree walk stopped at key 0x0 - error 22!!\n")) << s;
  EXPECT_TRUE(has(s, "Total free inode count= 0\n")) << s;
  EXPECT_TRUE(has(err, "XrBTree: **ERROR** Damaged block")) << err;
}

TEST_F(DbTest, InodeExtentListChain) {
  idinode_t two = file_inode(0, 0);
  two.idi_nextiel = kKey;
  put_inode(2, two);
  idinode_t chunk = file_inode(0, 0);
  chunk.idi_nextiel = 0;
  put_inode(kKey << 10, chunk);
  ShowIel(out);
  EXPECT_EQ(take(),
            "Iel/0x0000000000 (0x0000000002)  NextIel/0x0000000064 (0x0000019000)\n"
            "Iel/0x0000000064 (0x0000019000)  NextIel/0x0000000000 (0x0000000000)\n");
  // A chain that comes back to itself ends.
  chunk.idi_nextiel = kKey;
  put_inode(kKey << 10, chunk);
  ShowIel(out);
  std::string looped = take();
  EXPECT_EQ(std::count(looped.begin(), looped.end(), '\n'), 2);
}

TEST_F(DbTest, ExtentLinePaddingFollowsPrintfWidth) {
  // The frblock line is padded with "%*s" at 32 minus its length: short
  // lines reach column 32, a line already past it gets the excess (a
  // negative width is a left-justified field of that many blanks).
  idinode_t r = file_inode(0x20000 * 4096, 0x20000);
  set_ext(r, 0, EXT_FLAG_DATA, 1, 0, 8, 15);
  set_ext(r, 1, EXT_FLAG_DATA, 1, 0x1234, 16, 23);
  set_ext(r, 2, EXT_FLAG_DATA, 1, 0x12345, 24, 31);
  set_ext(r, 3, EXT_FLAG_DATA, 1, 0x1234567, 32, 39);
  put_inode(kKey << 10 | 7, r);
  ShowInode(out, kKey << 10 | 7);
  std::string s = take();
  EXPECT_TRUE(has(s, "        [ 0 ] frblock   = 0x0   \t\t( 0 - 7 = 8 )\n")) << s;
  EXPECT_TRUE(has(s, "        [ 1 ] frblock   = 0x1234\t\t( 4660 - 4667 = 8 )\n")) << s;
  EXPECT_TRUE(has(s, "        [ 2 ] frblock   = 0x12345 \t\t( 74565 - 74572 = 8 )\n")) << s;
  EXPECT_TRUE(has(s, "        [ 3 ] frblock   = 0x1234567   \t\t( 19088743 - 19088750 = 8 )\n"))
      << s;
}

TEST_F(DbTest, ContainerLayoutInodes) {
  ASSERT_EQ(binode_set_geometry_fs(2048, 4096), 0);
  const uint64_t n = (kKey << 8) | 1;
  idinode_t r = file_inode(4096, 1);
  r.idi_ntsec_key = 0xabc;
  set_ext(r, 0, EXT_FLAG_DATA, 1, 0, 500, 500);
  put_inode(n, r);
  ShowInode(out, n);
  std::string s = take();
  EXPECT_TRUE(has(s, "ShowInode 0x6401 (IelKey: 0x64, Sg: 0, Block: 0x64, ByteOffset: 2048)\n\n")) << s;
  EXPECT_TRUE(has(s, "  idi_xattr_blk     = 0x0\n  idi_ntsec_key     = 0xabc\n\n  Extended attribute area =\n"))
      << s;
  EXPECT_TRUE(has(s, "\n150:  ")) << "352 bytes of attributes: 22 lines";
  EXPECT_FALSE(has(s, "\n160:  "));
  EXPECT_TRUE(has(s, "\n\n  Extents =\n        [ 0 ] flags     = 0x1\n"));

  // The large attribute area (flag 0x8000) holds 704 attribute bytes where
  // the extents would be: no extent list, and bytes that look like an
  // extender link are not followed.
  idinode_t big = file_inode(0, 0);
  big.idi_flags = DI_FLAG_BIGXATTR;
  set_ext(big, 10, EXT_FLAG_LINK, 0, 0, n, 0);
  put_inode(n + 1, big);
  ShowInode(out, n + 1);
  s = take();
  EXPECT_TRUE(has(s, "\n2b0:  ")) << "704 bytes: 44 lines";
  EXPECT_FALSE(has(s, "Extents ="));
  EXPECT_FALSE(has(s, "Extender Inode")) << s;
  ShowFrBlk(out, n + 1);
  EXPECT_EQ(take(), "\n\nShowFrBlk 25602\n\n");

  ShowOnDisk(out, 0);
  s = take();
  EXPECT_TRUE(has(s, "\tbinodeblksize ................ 2048\n"));
  EXPECT_TRUE(has(s, "\tmaxinodes .................... 256\n"));
  EXPECT_TRUE(has(s, "\tInodesPerFsBlock ............. 2\n"));
  EXPECT_TRUE(has(s, "\tsizeof(binode_t) ............. 952\n"));
  EXPECT_TRUE(has(s, "\txattr_base_length ............ 352\n"));
  EXPECT_TRUE(has(s, "\txattr_chain_length ........... 704\n"));
  EXPECT_TRUE(has(s, "\tsizeof(binode_ext_t) ......... 32\n"));
}

TEST_F(DbTest, FileRelativeBlocksOfManyExtentsAreSorted) {
  // Twenty extents over an inode and its extender, in descending file
  // order: the list grows past its first room and is printed ascending.
  const uint64_t a = kKey << 10 | 8, b = kKey << 10 | 9;
  idinode_t first = file_inode(0, 0), second = file_inode(0, 0);
  for (int i = 0; i < 10; ++i) {
    set_ext(first, i, EXT_FLAG_DATA, 1, uint64_t(19 - i) * 2, 100 + i * 2, 101 + i * 2);
    set_ext(second, i, EXT_FLAG_DATA, 1, uint64_t(9 - i) * 2, 200 + i * 2, 201 + i * 2);
  }
  set_ext(first, 10, EXT_FLAG_LINK, 0, 0, b, 0);
  put_inode(a, first);
  put_inode(b, second);
  ShowFrBlk(out, a);
  std::string s = take();
  EXPECT_TRUE(has(s, "   0: 0x19008/0x19009 [ 9 ] 0x0\t\t( 0 - 1 = 2 )\n")) << s;
  EXPECT_TRUE(has(s, "  10: 0x19008/0x19008 [ 9 ] 0x14\t\t( 20 - 21 = 2 )\n")) << s;
  EXPECT_TRUE(has(s, "  19: 0x19008/0x19008 [ 0 ] 0x26\t\t( 38 - 39 = 2 )\n")) << s;
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 4 + 20);
}

}  // namespace

namespace {

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// The slots of a block in INODE mode: a slot the codec refuses is never
// shown as a converted record (which would show the fields a refusal left,
// as if read); its refusal is named and the slot shown as stored.
TEST_F(DbTest, RefusedInodeSlotsAreNamedAndShownAsStored) {
  ASSERT_EQ(binode_set_geometry_fs(1024, 4096), 0);
  const uint64_t block = 1500;
  uint8_t* b = disk.block(0, block);
  std::memset(b, 0, 4096);
  idinode_t r = file_inode(4096, 1);
  r.idi_gen = 0x51;
  r.idi_seqno = 0x77;
  set_ext(r, 0, EXT_FLAG_DATA, 1, 0, 500, 500);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(idinode_to_binode(&r, b + 1024 * i), 0);
  b[1024 + 600] ^= 0x01;  // slot 1: the checksum no longer holds
  // Slot 2: its 'xa' claims 360 attribute bytes beside 'ex' (re-summed).
  md::put_be16(b + 2048 + BI_TOC_OFF + 16, 6, 47);
  binode_set_cksum(b + 2048);
  // Slot 3 stays empty.
  ASSERT_EQ(run("inode\nblock 1500\nshow\n"), 0);
  std::string s = take();
  EXPECT_EQ(count_of(s, "Inode at byte addr: "), 4u) << s;
  EXPECT_EQ(count_of(s, "  idi_marker_st     = "), 1u) << "one slot converts";
  EXPECT_EQ(count_of(s, "  idi_gen           = 0x51\n"), 1u);
  EXPECT_TRUE(has(s, "Inode at byte addr: 0x00000000005dc400\n"
                     "Inode not converted (22): checksum mismatch; as stored:\nmcan { \n"))
      << s;
  EXPECT_TRUE(has(s, "Inode at byte addr: 0x00000000005dc800\n"
                     "Inode not converted (22): 'xa' longer than the room beside 'ex'; as stored:\n"
                     "mcan { \n"))
      << s;
  EXPECT_TRUE(has(s, "Inode at byte addr: 0x00000000005dcc00\n"
                     "Inode not converted (1): empty inode slot; as stored:\nmcan { \n"))
      << s;
  EXPECT_EQ(count_of(s, "    bih_gen              = 0x51\n"), 2u) << "the refused slots as stored";
}

}  // namespace
