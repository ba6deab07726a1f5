// Inode geometry, the codec in both layouts, extents, checksums and the
// field accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disks/crc.h"
#include "inode_golden.h"
#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"

namespace {

// Checks the inode codec against fixed geometry. Each test picks a block size with
// binode_set_geometry_fs, encodes the record built by test_inode into a slot or container
// prefilled with 0xee, and then compares the bytes with golden tables or decodes them back and
// compares fields. Size 512 (or 0) selects the small dinode slot with start and end markers; 1024,
// 2048 and 4096 select the checksummed container whose TOC lists 'at', 'ex', 'xa' or 'sl'
// segments. The geometry lives in globals read by every accessor, so the fixture resets it after
// each test, and the death test shows validation asserts it was set. BinodeCorruption encodes one
// 1024-byte container per test, spoils one field, and checks the refusal code and that the
// caller's record is left byte for byte as it was.
idinode_t test_inode() {
  idinode_t in{};
  in.idi_marker_st = DI_MARKER_ST;
  in.idi_marker_en = DI_MARKER_EN;
  in.idi_mode = 0100644;
  in.idi_nchildren = 1;
  in.idi_uid = 100;
  in.idi_gid = 200;
  in.idi_affinity = 0x1122334455667788ull;
  in.idi_size = 0x123456789ull;
  in.idi_atime = {0x5f000001, 0x10};
  in.idi_mtime = {0x5f000002, 0x20};
  in.idi_ctime = {0x5f000003, 0x30};
  in.idi_blocks = 0x42;
  in.idi_nextiel = 0x99;
  in.idi_seqno = 0x77;
  in.idi_gen = 5;
  in.idi_user_flags = 0x12;
  in.idi_xattr_blk = 0xabc;
  in.idi_crttime = 0x5e000000;
  in.idi_flags = 0x0010;
  in.idi_attr_flags = 0x05;
  in.idi_expandsize = 3;
  in.idi_dm_events = 0x0f;
  in.idi_ntsec_key = 0xdeadbeef;
  for (int i = 0; i < 352; ++i) in.idi_u.x.idi_xattrs[i] = static_cast<uint8_t>(i * 7 + 1);
  in.idi_u.x.idi_ext[0] = {1, 0x203, 0, 0x1000, 0x10ff};
  in.idi_u.x.idi_ext[1] = {1, 2, 0x100, 0x2000, 0x20ff};
  in.idi_u.x.idi_ext[10] = {4, 0, 7, 0x0123456789abcdefull, 0};
  return in;
}

class InodeTest : public ::testing::Test {
 protected:
  // Without this reset a later test would inherit the last layout; with it, a test that forgets
  // layout trips the binodeblksize assertion instead of using stale sizes.
  void TearDown() override { binode_geometry_reset_for_test(); }
  // Every call passes 4096 as the second argument; a refused size returns 11 and ASSERT stops the
  // test before any encoding.
  void layout(int blk) { ASSERT_EQ(binode_set_geometry_fs(blk, 4096), 0); }
  std::vector<uint8_t> encoded(const idinode_t& in) {
    // The 0xee fill makes any byte the encoder leaves unwritten visible in golden comparisons and
    // in whole-buffer equality checks.
    std::vector<uint8_t> b(binodeblksize, 0xee);
    idinode_to_binode(&in, b.data());
    return b;
  }
};

// Each doubling of the block size halves FL_BITS and lowers IEL_BASE by one, with the mask (1 <<
// shift) - 1. For 1024: 4096 / 1024 = 4 inodes per fs block, so the shift is 2.
TEST_F(InodeTest, GeometryTableAndRefusals) {
  struct Row { int blk; uint32_t size, bits, shift, mask, per, pshift; int big; };
  const Row rows[] = {{0, 512, 1024, 10, 0x3ff, 8, 3, 0},   {512, 512, 1024, 10, 0x3ff, 8, 3, 0},
                      {1024, 1024, 512, 9, 0x1ff, 4, 2, 1}, {2048, 2048, 256, 8, 0xff, 2, 1, 1},
                      {4096, 4096, 128, 7, 0x7f, 1, 0, 1}};
  for (const Row& r : rows) {
    ASSERT_EQ(binode_set_geometry_fs(r.blk, 4096), 0) << r.blk;
    EXPECT_EQ(binodeblksize, r.size);
    EXPECT_EQ(FL_BITS, r.bits);
    EXPECT_EQ(IEL_BASE, r.shift);
    EXPECT_EQ(IEL_IDX_MASK, r.mask);
    EXPECT_EQ(uint32_t(InodesPerFsBlock), r.per);
    EXPECT_EQ(uint32_t(InodeFsBlockShift), r.pshift);
    EXPECT_EQ(big_inodes, r.big);
    EXPECT_EQ(xattr_base_length, r.big ? 352u : 128u);
    EXPECT_EQ(xattr_chain_length, r.big ? 704u : 392u);
  }
  // The last accepted row set 4096, so each refusal must return 11 and keep binodeblksize at 4096.
  for (int bad : {768, 8192, 256, -512, 3000}) {
    EXPECT_EQ(binode_set_geometry_fs(bad, 4096), 11) << bad;
    EXPECT_EQ(binodeblksize, 4096u) << "refusal leaves the geometry";
  }
}

// The stripe group is taken from bits 55 and up. With 8 slots per fs block, the low value 9
// matches 9 >> 3 = 1 added to 0x1234 and (9 & 7) * 512 = 512 bytes into that block.
TEST_F(InodeTest, InodeNumberLocation) {
  layout(512);
  uint64_t n = (uint64_t{3} << 55) | (uint64_t{0x1234} << 10) | 9;
  inode_location_t loc = inode_locate(n);
  EXPECT_EQ(loc.sg, 3u);
  EXPECT_EQ(loc.fs_block, 0x1234u + 1);
  EXPECT_EQ(loc.byte_offset, 512u);
  // Bits 47..54 are not part of the location.
  EXPECT_EQ(inode_locate(n | (uint64_t{0xff} << 47)).fs_block, 0x1234u + 1);
}

// The whole 512-byte slot must equal the golden table, so a change to field order or padding fails
// here first.
TEST_F(InodeTest, DinodeGoldenBytesAndRoundTrip) {
  layout(512);
  idinode_t in = test_inode();
  std::vector<uint8_t> b = encoded(in);
  ASSERT_EQ(0, std::memcmp(b.data(), kGoldenDinode, 512));

  idinode_t out{};
  ASSERT_EQ(binode_to_idinode(b.data(), &out), 0);
  EXPECT_EQ(out.idi_mode, in.idi_mode);
  EXPECT_EQ(out.idi_size, in.idi_size);
  EXPECT_EQ(out.idi_atime.tv_sec, 0x5f000001u);
  EXPECT_EQ(out.idi_atime.tv_nsec, 0x10u);
  // test_inode sets idi_flags 0x0010 without 0x0200, so decoding discards the user flags.
  EXPECT_EQ(out.idi_user_flags, 0u) << "no 0x0200: user flags are not valid";
  EXPECT_EQ(out.idi_attr_flags, 0x05);
  // Only 128 attribute bytes are compared because the small layout holds 128 (xattr_base_length
  // when big_inodes is 0).
  EXPECT_EQ(0, std::memcmp(out.idi_u.x.idi_xattrs, in.idi_u.x.idi_xattrs, 128));
  EXPECT_EQ(out.idi_u.x.idi_ext[0].sg, 0x203u);
  EXPECT_EQ(out.idi_u.x.idi_ext[10].flags, 4u);
  EXPECT_EQ(out.idi_u.x.idi_ext[10].base, 0x0123456789abcdefull) << "wide form keeps 64 bits";
  // Extent 5 was never set in test_inode, so it must decode as empty.
  EXPECT_EQ(out.idi_u.x.idi_ext[5].flags, 0u);
  EXPECT_EQ(out.idi_ntsec_key, 0u) << "not set from a dinode_t";
}

// A directory with idi_flags 0 is encoded with 0x0200 added. Clearing the word afterwards makes
// the slot look as if 0x0200 had never been written.
TEST_F(InodeTest, DinodeFlagsAndDirectoryRules) {
  layout(512);
  idinode_t in = test_inode();
  in.idi_flags = 0;
  in.idi_mode = 040755;
  in.idi_nchildren = 7;
  in.idi_nsubdirs = 0;
  in.idi_attr_flags = 0x0f;
  std::vector<uint8_t> b = encoded(in);
  EXPECT_EQ(md::get_be16(b.data(), DI_FLAGS_OFF), 0x0200) << "0x0200 added without 0x0010";
  md::put_be16(b.data(), DI_FLAGS_OFF, 0);  // as an old writer left it
  idinode_t out{};
  ASSERT_EQ(dinode_to_idinode(b.data(), &out), 0);
  // Without 0x0200 the subdirectory count is not trusted and is taken from idi_nchildren (7).
  EXPECT_EQ(out.idi_nsubdirs, 7u) << "directory without 0x0200 counts its children";
  EXPECT_EQ(out.idi_user_flags, 0u);
  EXPECT_EQ(out.idi_attr_flags, 0x07) << "bit 0x08 dropped on reading";

  // A valid count is read as it was written, 0 included, and so written
  // back unchanged: a directory without subdirectories stays one.
  in.idi_attr_flags = 0x07;  // without the bit reading drops
  for (uint32_t subdirs : {0u, 3u}) {
    in.idi_nsubdirs = subdirs;
    b = encoded(in);
    out = idinode_t{};
    ASSERT_EQ(dinode_to_idinode(b.data(), &out), 0);
    EXPECT_EQ(out.idi_nsubdirs, subdirs);
    // Re-encoding the decoded record must reproduce the slot exactly, which shows reading and
    // writing agree on every field.
    EXPECT_EQ(encoded(out), b) << "read and written back, the slot is the same";
  }
}

// The area filled with 'x' has no terminator within DI_SYMLINK_MAX. The encoder refuses it with
// BINODE_EINVAL and the 0xee buffer stays untouched.
TEST_F(InodeTest, DinodeSymlinkAndLargeXattrArea) {
  layout(512);
  idinode_t in = test_inode();
  in.idi_mode = 0120777;
  std::memset(in.idi_u.idi_area, 'x', sizeof in.idi_u.idi_area);  // longer than the slot holds
  std::vector<uint8_t> b(512, 0xee);
  EXPECT_EQ(idinode_to_binode(&in, b.data()), BINODE_EINVAL) << "a link is never stored cut";
  EXPECT_EQ(b, std::vector<uint8_t>(512, 0xee));
  // A terminator at DI_SYMLINK_MAX gives a link exactly as long as the slot allows, and the slot
  // keeps a zero after the text.
  in.idi_u.idi_symlink[DI_SYMLINK_MAX] = 0;  // the longest the slot holds
  b = encoded(in);
  idinode_t out{};
  ASSERT_EQ(dinode_to_idinode(b.data(), &out), 0);
  EXPECT_EQ(strnlen(out.idi_u.idi_symlink, IDI_AREA_SIZE), DI_SYMLINK_MAX);
  EXPECT_EQ(b[DI_XATTR_OFF + DI_SYMLINK_MAX], 0);

  in = test_inode();
  // With DI_FLAG_BIGXATTR, 392 attribute bytes (xattr_chain_length for the small layout) fill the
  // area where extents would go.
  in.idi_flags = DI_FLAG_BIGXATTR | 0x0010;
  for (int i = 0; i < 392; ++i) in.idi_u.idi_area[i] = static_cast<uint8_t>(i);
  b = encoded(in);
  out = idinode_t{};
  ASSERT_EQ(dinode_to_idinode(b.data(), &out), 0);
  EXPECT_EQ(0, std::memcmp(out.idi_u.idi_area, in.idi_u.idi_area, 392));
  EXPECT_EQ(out.idi_u.idi_area[392], 0) << "in-core extents cleared";
}

// An all-zero slot counts as empty (1). One marker alone is corrupt (-1). Both markers are valid
// (0). Clearing the markers returns the slot to empty.
TEST_F(InodeTest, DinodeValidation) {
  layout(512);
  uint8_t b[512] = {};
  EXPECT_EQ(binode_validate(b), 1);
  md::put_be16(b, DI_MARKER_ST_OFF, DI_MARKER_ST);
  EXPECT_EQ(binode_validate(b), -1) << "one marker alone is bad";
  md::put_be16(b, DI_MARKER_EN_OFF, DI_MARKER_EN);
  EXPECT_EQ(binode_validate(b), 0);
  binode_clear_markers(b);
  EXPECT_EQ(binode_validate(b), 1);
}

TEST_F(InodeTest, ExtentForms) {
  uint8_t p[32];
  std::memset(p, 0xaa, sizeof p);
  idinode_ext_t link{4, 0x1ff, 0x123456789abcull, 0xfedcba9876543210ull, 0x0102030405060708ull};
  // The wide form used in containers. Decoding returns flags and base but no stripe group.
  binode_ext_encode(&link, p);
  const uint8_t wide[32] = {0x00, 0x05, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xfe, 0xdc, 0xba,
                            0x98, 0x76, 0x54, 0x32, 0x10, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                            0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(p, wide, 32));
  idinode_ext_t back{};
  binode_ext_decode(p, &back);
  EXPECT_EQ(back.flags, 4u);
  EXPECT_EQ(back.sg, 0u) << "the wide form stores no stripe group";
  EXPECT_EQ(back.base, link.base);

  // These values are kept whole by the packed dinode extent form. The test expects the stripe
  // group 0xfe03 to come back unchanged.
  idinode_ext_t data{1, 0xfe03, 0x0000ffffffffffffull, 0x00ffffffffff0001ull, 0x00ffffffffffffffull};
  ASSERT_EQ(dinode_ext_encode(&data, p), 0);
  dinode_ext_decode(p, &back);
  EXPECT_EQ(back.flags, 1u);
  EXPECT_EQ(back.sg, 0xfe03u) << "9-bit stripe group and 7-bit depth kept";
  EXPECT_EQ(back.frblock, 0x0000ffffffffffffull);
  EXPECT_EQ(back.base, 0x00ffffffffff0001ull);
  EXPECT_EQ(back.end, 0x00ffffffffffffffull);

  // A value one past its packed field is refused, never stored cut.
  const uint8_t before[32] = {};
  std::memset(p, 0, sizeof p);
  // 0x0100000000000001 needs 57 bits. Both encoders return BINODE_EINVAL and write nothing, so p
  // stays all zero.
  data.base = 0x0100000000000001ull;
  EXPECT_EQ(dinode_ext_encode(&data, p), BINODE_EINVAL) << "base cut to 56 bits would be 1";
  EXPECT_EQ(binode_ext_encode(&data, p), BINODE_EINVAL);
  EXPECT_EQ(0, std::memcmp(p, before, 32));
}

// The golden 1024-byte container and its checksum. The checksum is CRC-32C seeded with 0xFFFFFFFF
// over the 944 bytes from offset 8 to offset 952.
TEST_F(InodeTest, BinodeGoldenBytesAndChecksum) {
  layout(1024);
  idinode_t in = test_inode();
  std::vector<uint8_t> b = encoded(in);
  ASSERT_EQ(0, std::memcmp(b.data(), kGoldenBinode1024, 1024));
  EXPECT_EQ(binode_cksum(b.data()), kGoldenBinodeCrc);
  EXPECT_EQ(crc32c_update(0xFFFFFFFFu, b.data() + 8, 944), kGoldenBinodeCrc);
}

// Covers three payload kinds at every container size. Each must decode to the input, except that
// attr flag 0x08 is dropped and a symlink gets idi_xattr_blk 0.
TEST_F(InodeTest, BinodeRoundTripEveryContainerSize) {
  for (int blk : {1024, 2048, 4096}) {
    layout(blk);
    for (int kind = 0; kind < 3; ++kind) {  // extents + xattrs, big xattrs, symlink
      idinode_t in = test_inode();
      if (kind == 1) {
        in.idi_flags = DI_FLAG_BIGXATTR;
        for (int i = 0; i < 704; ++i) in.idi_u.idi_area[i] = static_cast<uint8_t>(i * 3);
      }
      if (kind == 2) {
        in.idi_mode = 0120777;
        std::memset(in.idi_u.idi_area, 0, IDI_AREA_SIZE);
        std::strcpy(in.idi_u.idi_symlink, "../some/where/else");
      }
      in.idi_attr_flags = 0x0d;
      std::vector<uint8_t> b = encoded(in);
      // The container records its size in 8-byte words, for example 1024 / 8 = 128.
      EXPECT_EQ(md::get_be16(b.data(), MC_DWSIZE_OFF), blk / 8);
      idinode_t out{};
      ASSERT_EQ(binode_to_idinode(b.data(), &out), 0) << blk << " kind " << kind;
      idinode_t want = in;
      want.idi_attr_flags &= ~0x08;
      if (kind == 2) want.idi_xattr_blk = 0;  // a symlink block has no 'xa'
      // memcmp over the whole record, so any field the decoder skipped or left stale fails the
      // test.
      EXPECT_EQ(0, std::memcmp(&out, &want, sizeof out)) << blk << " kind " << kind;
    }
  }
}

// Each test starts from a fresh, valid 1024-byte encoding of test_inode in blk.
class BinodeCorruption : public InodeTest {
 protected:
  void SetUp() override {
    layout(1024);
    idinode_t in = test_inode();
    blk = encoded(in);
  }
  int decode() {
    idinode_t out{};
    return binode_to_idinode(blk.data(), &out);
  }
  // Needed after any edit inside the checksummed range, or the decode reports 22 before reaching
  // the rule under test.
  void rechecksum() { binode_set_cksum(blk.data()); }
  std::vector<uint8_t> blk;
};

// Magic 0 means empty (1), while any other wrong magic is corrupt (-1). A scope of 128 words puts
// the bottom at 1024, outside the block (-2). A scope of 118 puts it at 944, inside the block but
// not at the bottom word the encoder wrote (-3).
TEST_F(BinodeCorruption, ValidationResults) {
  EXPECT_EQ(decode(), 0);
  std::vector<uint8_t> keep = blk;
  md::put_be32(blk.data(), MC_MAGIC_OFF, 0);
  EXPECT_EQ(decode(), 1);
  md::put_be32(blk.data(), MC_MAGIC_OFF, 0x12345678);
  EXPECT_EQ(decode(), -1);
  blk = keep;
  md::put_be16(blk.data(), MC_DWSCOPE_OFF, 128);  // bottom at 1024: outside
  EXPECT_EQ(decode(), -2);
  blk = keep;
  md::put_be16(blk.data(), MC_DWSCOPE_OFF, 118);
  EXPECT_EQ(decode(), -3);
}

// Bits are flipped every 37 bytes from 9 to 951, inside the checked range. Each flip must give 22
// under CRC-32 and under CRC-32C alike.
TEST_F(BinodeCorruption, EveryFlippedBitInScopeIsCaughtByBothChecksums) {
  for (uint8_t cstype : {MC_CS_CRC32, MC_CS_CRC32C}) {
    blk[MC_CSTYPE_OFF] = cstype;
    rechecksum();
    ASSERT_EQ(decode(), 0);
    for (size_t byte = 9; byte < 952; byte += 37) {
      blk[byte] ^= 0x10;
      EXPECT_EQ(decode(), 22) << "byte " << byte;
      blk[byte] ^= 0x10;
    }
  }
  // Type 0 has no checksum: the word is not looked at, whatever the writer
  // left in it (here the CRC-32C of the block's former type).
  blk[MC_CSTYPE_OFF] = MC_CS_NONE;
  EXPECT_EQ(decode(), 0) << "type 0 with a stale checksum word";
  blk[700] ^= 1;
  EXPECT_EQ(decode(), 0) << "type 0 is not checked";
}

TEST_F(BinodeCorruption, TocRules) {
  // Type 0 turns off the checksum, so the TOC can be edited below without recomputing it.
  blk[MC_CSTYPE_OFF] = MC_CS_NONE;
  std::vector<uint8_t> keep = blk;
  // A TOC entry is 8 bytes: tag at 0, a spec byte at 3, offset at 4 and size in words at 6.
  // Entries 0, 1 and 2 are 'at', 'ex' and 'xa'.
  auto toc = [&](int i) { return blk.data() + BI_TOC_OFF + 8 * i; };
  // 'ex' before 'at'.
  std::swap_ranges(toc(0), toc(0) + 8, toc(1));
  EXPECT_EQ(decode(), 22);
  // 'ex' together with 'sl'.
  blk = keep;
  md::put_be16(toc(3), 0, SEG_SL);
  md::put_be16(toc(3), 4, 100);
  md::put_be16(toc(3), 6, 1);
  EXPECT_EQ(decode(), 22);
  // Wrong 'ex' spec, 'at' too large, 'at' before the TOC ends.
  blk = keep;
  // Each case alone yields 22: a changed 'ex' spec byte, an 'at' size of 18 words, or an 'at'
  // offset of 9 that starts inside the TOC.
  toc(1)[3] = 10;
  EXPECT_EQ(decode(), 22);
  blk = keep;
  md::put_be16(toc(0), 6, 18);
  EXPECT_EQ(decode(), 22);
  blk = keep;
  md::put_be16(toc(0), 4, 9);
  EXPECT_EQ(decode(), 22);
  // An unknown tag is skipped; an all-zero entry too.
  blk = keep;
  // Decode still succeeds with an unknown tag in entry 3, so readers skip tags they do not know.
  md::put_be16(toc(3), 0, 0x7a7a);
  EXPECT_EQ(decode(), 0);
}

// The segments share one in-core area (attribute bytes, then the extents
// after 352 bytes; or the link text over all of it): a set whose parts
// would overlap there is refused, so attribute bytes never replace the
// block map or the link text.
TEST_F(BinodeCorruption, SegmentsThatWouldOverlapAreRefused) {
  // Type 0 lets the cases below edit TOC entries without recomputing the checksum.
  blk[MC_CSTYPE_OFF] = MC_CS_NONE;
  const std::vector<uint8_t> keep = blk;
  auto toc = [&](int i) { return blk.data() + BI_TOC_OFF + 8 * i; };
  struct Case {
    const char* what;
    // A segment size in words holds 16 bytes more than its data, for example 46 * 8 - 16 = 352 and
    // 90 * 8 - 16 = 704.
    uint16_t xa_dwsize;  // of the 'xa' after 'ex' (46: 352 bytes)
    bool sl_for_ex;      // 'ex' becomes 'sl'
    int result;
  } cases[] = {
      {"'ex' with 352 attribute bytes", 46, false, 0},
      {"'ex' with 360 attribute bytes", 47, false, 22},
      {"'ex' with 704 attribute bytes", 90, false, 22},
      {"'sl' with 352 attribute bytes", 46, true, 22},
      {"'sl' with 8 attribute bytes", 3, true, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    blk = keep;
    md::put_be16(toc(2), 6, c.xa_dwsize);
    if (c.sl_for_ex) {
      md::put_be16(toc(1), 0, SEG_SL);
      toc(1)[3] = 0;
      md::put_be16(toc(1), 6, 46);  // up to where 'xa' starts
    }
    idinode_t out;
    // Filling with 0xA5 makes any byte written before the refusal show up in the comparison.
    std::memset(&out, 0xA5, sizeof out);
    const idinode_t before = out;
    const char* why = nullptr;
    // binode_convert also reports a reason string, which must be set on refusal and stay null on
    // success.
    EXPECT_EQ(binode_convert(blk.data(), &out, &why), c.result);
    if (c.result != 0) {
      EXPECT_EQ(0, std::memcmp(&out, &before, sizeof out)) << "the caller's record is untouched";
      ASSERT_NE(why, nullptr);
    } else {
      EXPECT_EQ(why, nullptr);
      // 0x1000 is the base test_inode gave extent 0, so the attribute bytes did not overwrite the
      // block map.
      EXPECT_EQ(out.idi_u.x.idi_ext[0].base, 0x1000u) << "the block map as written";
    }
  }
}

// A refusal changes nothing: for every way a block is refused the caller's
// record keeps each byte it had (none of the header fields is copied
// first), in both layouts.
TEST_F(BinodeCorruption, ARefusedBlockLeavesTheCallersRecordAsItWas) {
  const std::vector<uint8_t> keep = blk;
  auto toc = [&](int i) { return blk.data() + BI_TOC_OFF + 8 * i; };
  // Each spoil hits a different check: a checksummed byte, the magic, the bottom word at 952, or
  // an empty magic.
  const std::vector<std::pair<const char*, void (*)(std::vector<uint8_t>&)>> spoils = {
      {"checksum", [](std::vector<uint8_t>& b) { b[600] ^= 1; }},
      {"magic", [](std::vector<uint8_t>& b) { b[0] ^= 1; }},
      {"bottom", [](std::vector<uint8_t>& b) { b[952] ^= 1; }},
      {"empty", [](std::vector<uint8_t>& b) { md::put_be32(b.data(), MC_MAGIC_OFF, 0); }},
  };
  for (const auto& sp : spoils) {
    blk = keep;
    sp.second(blk);
    idinode_t out;
    std::memset(&out, 0x5A, sizeof out);
    const idinode_t before = out;
    EXPECT_NE(binode_to_idinode(blk.data(), &out), 0) << sp.first;
    EXPECT_EQ(0, std::memcmp(&out, &before, sizeof out)) << sp.first;
  }
  blk = keep;
  blk[MC_CSTYPE_OFF] = MC_CS_NONE;
  // The order error is found only after the header has been read. The record must still be
  // untouched, so no header field is copied before the whole block passes.
  std::swap_ranges(toc(0), toc(0) + 8, toc(1));  // 'ex' before 'at': found after the header
  idinode_t out;
  std::memset(&out, 0x5A, sizeof out);
  const idinode_t before = out;
  EXPECT_EQ(binode_to_idinode(blk.data(), &out), 22);
  EXPECT_EQ(0, std::memcmp(&out, &before, sizeof out)) << "idi_flags, seqno, gen, nextiel kept";

  layout(512);
  std::vector<uint8_t> slot = encoded(test_inode());
  // A wrong end marker makes the small-layout conversion fail with -1 and write nothing.
  md::put_be16(slot.data(), DI_MARKER_EN_OFF, 0x4466);
  std::memset(&out, 0x5A, sizeof out);
  EXPECT_EQ(dinode_to_idinode(slot.data(), &out), -1);
  EXPECT_EQ(0, std::memcmp(&out, &before, sizeof out)) << "a slot with a bad marker converts to nothing";
}

TEST_F(BinodeCorruption, StructureOutsideTheBlockIsRefused) {
  blk[MC_CSTYPE_OFF] = MC_CS_NONE;
  std::vector<uint8_t> keep = blk;
  auto toc = [&](int i) { return blk.data() + BI_TOC_OFF + 8 * i; };
  // Each edit below is refused with 22: an 'xa' beyond the block, longer than the 704-byte area,
  // or inside the block but 744 bytes long, a TOC count of 0xffff, a header placed at word 127, or
  // a header size of 3 words.
  md::put_be16(toc(2), 4, 0x7f00);  // 'xa' far beyond the block
  EXPECT_EQ(decode(), 22);
  blk = keep;
  md::put_be16(toc(2), 6, 100);  // 'xa' longer than the in-core area (and the block)
  EXPECT_EQ(decode(), 22);
  blk = keep;
  md::put_be16(toc(2), 4, 100);
  md::put_be16(toc(2), 6, 95);  // 16 + 744 bytes: inside the block, too long for the area
  EXPECT_EQ(decode(), 22);
  blk = keep;
  md::put_be16(blk.data(), 16 + BIH_NTOC_OFF, 0xffff);  // TOC runs off the block
  EXPECT_EQ(decode(), 22);
  blk = keep;
  md::put_be16(blk.data(), MC_HDR_DWSIZE_OFF, 127);  // header at the block's end
  EXPECT_EQ(decode(), 22);
  blk = keep;
  md::put_be16(blk.data(), 16 + BIH_DWSIZE_OFF, 3);
  EXPECT_EQ(decode(), 22);
}

// The attribute checksum must not change when atime, size, blocks or extents change for a
// directory, or when the small slot loses its end marker.
TEST_F(InodeTest, AttributeChecksumsIgnoreVolatileFields) {
  for (int blkz : {512, 1024}) {
    layout(blkz);
    idinode_t in = test_inode();
    in.idi_mode = 040755;
    std::vector<uint8_t> b = encoded(in);
    uint32_t base = inode_attr_cksum(b.data());
    std::vector<uint8_t> before = b;
    // Computing the checksum must not write to the slot.
    EXPECT_EQ(b, before) << "the slot is not changed";
    idinode_t ch = in;
    ch.idi_atime.tv_sec += 5;
    ch.idi_size = 1;
    ch.idi_blocks = 9;
    ch.idi_u.x.idi_ext[3] = {1, 1, 1, 1, 1};
    std::vector<uint8_t> c = encoded(ch);
    if (blkz == 512) md::put_be16(c.data(), DI_MARKER_EN_OFF, 0);
    EXPECT_EQ(inode_attr_cksum(c.data()), base) << blkz;
    ch = in;
    ch.idi_uid = 1;
    EXPECT_NE(inode_attr_cksum(encoded(ch).data()), base) << blkz;
    // A regular file counts its size.
    ch = in;
    // For a regular file the size is included, so changing it from the test value to 77 changes
    // the checksum.
    ch.idi_mode = 0100644;
    uint32_t file = inode_attr_cksum(encoded(ch).data());
    ch.idi_size = 77;
    EXPECT_NE(inode_attr_cksum(encoded(ch).data()), file);
  }
  layout(1024);
  std::vector<uint8_t> b = encoded(test_inode());
  // The container form is plain CRC-32 over the 136 attribute bytes starting at offset 80.
  EXPECT_EQ(binode_attr_crc(b.data()), crc32_compute(b.data() + 80, 136));
}

TEST_F(InodeTest, AccessorsInBothLayouts) {
  for (int blkz : {512, 2048}) {
    layout(blkz);
    std::vector<uint8_t> b = encoded(test_inode());
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    uint16_t v16 = 0;
    uint8_t v8 = 0;
    EXPECT_EQ(binode_get_attr(b.data(), BIA_SEL_MODE, nullptr, nullptr, &v32, nullptr), 0);
    EXPECT_EQ(v32, 0100644u);
    EXPECT_EQ(binode_get_attr(b.data(), BIA_SEL_MTIME_TS, nullptr, nullptr, nullptr, &v64), 0);
    // The timestamp is read as seconds in the high 32 bits and nanoseconds in the low 32 bits.
    EXPECT_EQ(v64, 0x5f00000200000020ull);
    // This selector can be read but not written, and the write attempt returns 11.
    EXPECT_EQ(binode_set_attr(b.data(), BIA_SEL_MTIME_TS, nullptr, nullptr, nullptr, &v64), 11);
    EXPECT_EQ(binode_get_attr(b.data(), BIA_SEL_EXPANDSIZE, nullptr, &v16, nullptr, nullptr), 0);
    EXPECT_EQ(v16, 3);
    EXPECT_EQ(binode_get_attr(b.data(), BIA_SEL_ATTR_FLAGS, &v8, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(v8, 5);
    uint64_t size = 0xfeed;
    EXPECT_EQ(binode_set_attr(b.data(), BIA_SEL_SIZE, nullptr, nullptr, nullptr, &size), 0);
    idinode_t out{};
    // Only the container carries a checksum, so it must be recomputed after the size write or the
    // decode fails with 22.
    if (blkz > 512) binode_set_cksum(b.data());
    ASSERT_EQ(binode_to_idinode(b.data(), &out), 0);
    EXPECT_EQ(out.idi_size, 0xfeedu);
    int r16 = binode_get_attr(b.data(), BIA_SEL_NTSEC_KEY, nullptr, nullptr, nullptr, &v64);
    // The small slot has no ntsec key field, so the read is refused there with 11.
    EXPECT_EQ(r16, blkz == 512 ? 11 : 0);
    EXPECT_EQ(binode_get_attr(b.data(), 21, nullptr, nullptr, &v32, nullptr), 11);

    EXPECT_EQ(binode_get_hdr_field(b.data(), BIH_SEQNO, nullptr, nullptr, nullptr, &v64), 0);
    EXPECT_EQ(v64, 0x77u);
    EXPECT_EQ(binode_get_hdr_field(b.data(), 4, nullptr, nullptr, nullptr, &v64), 11);
    EXPECT_EQ(binode_get_xattr_blk(b.data(), 0, &v64), 0);
    EXPECT_EQ(v64, 0xabcu);
    int len = 0;
    EXPECT_EQ(binode_xattr_length(b.data(), &len), 0);
    EXPECT_EQ(len, blkz == 512 ? 128 : 352);
    idinode_ext_t e{};
    EXPECT_EQ(binode_get_extent(b.data(), &e, 1), 0);
    EXPECT_EQ(e.base, 0x2000u);
    e.end = 0x2fff;
    EXPECT_EQ(binode_set_extent(&e, b.data(), 1), 0);
    EXPECT_EQ(binode_get_extent(b.data(), &e, 1), 0);
    EXPECT_EQ(e.end, 0x2fffu);
    // Extents are indexed 0 to 10, so index 11 is refused.
    EXPECT_EQ(binode_get_extent(b.data(), &e, 11), 11) << "index outside the extent area";
    int count = 0;
    // The small layout refuses the count query with 11, and a container reports 11 extents.
    EXPECT_EQ(binode_extent_count(b.data(), &count), blkz == 512 ? 11 : 0);
    if (blkz > 512) {
      EXPECT_EQ(count, 11);
    }
  }
}

// With the 'at' and 'ex' tags zeroed, binode_has_attrs reports 2, and the attribute and extent
// accessors return the same code.
TEST_F(InodeTest, ContainerWithoutSegments) {
  layout(1024);
  std::vector<uint8_t> b = encoded(test_inode());
  md::put_be16(b.data(), BI_TOC_OFF, 0);      // no 'at'
  md::put_be16(b.data(), BI_TOC_OFF + 8, 0);  // no 'ex'
  EXPECT_EQ(binode_has_attrs(b.data()), 2);
  uint32_t v = 0;
  EXPECT_EQ(binode_get_attr(b.data(), BIA_SEL_UID, nullptr, nullptr, &v, nullptr), 2);
  idinode_ext_t e{};
  EXPECT_EQ(binode_get_extent(b.data(), &e, 0), 2);
  binode_clear_markers(b.data());
  EXPECT_EQ(binode_validate(b.data()), 1);
  // Clearing the markers of a container empties it to validation code 1 and zeroes the bottom word
  // at 952.
  EXPECT_EQ(md::get_be32(b.data(), 952), 0u);
}

TEST(InodeGeometryDeath, AccessorsNeedTheGeometry) {
  binode_geometry_reset_for_test();
  uint8_t b[512] = {};
  // After the reset binodeblksize is 0, and validation aborts on its assertion instead of reading
  // with no geometry.
  EXPECT_DEATH(binode_validate(b), "binodeblksize != 0");
}

TEST(MetaChecksum, WordSumAndMarkerText) {
  uint8_t b[40] = {};
  // Word i is (i + 1) << 24 plus 1. Summing all 10 gives 55 << 24 plus 10, and summing the first 9
  // gives 45 << 24 plus 9.
  for (int i = 0; i < 10; ++i) md::put_be32(b, 4 * i, 0x01000000u * (i + 1) + 1);
  EXPECT_EQ(meta_cksum(b, 40), 55u * 0x01000000u + 10);
  EXPECT_EQ(meta_cksum(b, 36), 45u * 0x01000000u + 9);
  char out[16];
  // marker_text brackets at most len characters and stops at the first NUL, so a marker that
  // starts with NUL prints as [].
  EXPECT_STREQ(marker_text("SuPeR$20", 8, out), "[SuPeR$20]");
  EXPECT_STREQ(marker_text("No", 2, out), "[No]");
  EXPECT_STREQ(marker_text("N\0xx", 4, out), "[N]");
  EXPECT_STREQ(marker_text("\0abc", 4, out), "[]");
}

}  // namespace
