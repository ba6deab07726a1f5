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

}  // namespace
