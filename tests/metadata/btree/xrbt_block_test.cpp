// B-tree block formats: header codecs against fixed bytes, key codecs, the
// stored-name length rule, and the structural check refusing damaged blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/btree/xrbt.h"

namespace {

// Turns hex digit pairs into bytes and skips spaces. Two digits are read per byte, so each
// space-separated group must hold an even number of digits. Adjacent string literals join with no
// space, and since every group is even, the pairs still line up.
std::vector<uint8_t> hexbytes(const char* hex) {
  std::vector<uint8_t> v;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    unsigned x;
    sscanf(p, "%2x", &x);
    v.push_back(static_cast<uint8_t>(x));
    p += 2;
  }
  return v;
}

TEST(XrbtBlock, NodeHeaderGoldenBytes) {
  xrbt_block_t k{};
  k.sig = XRBT_SIG;
  k.type = XRBT_TYPE_NODE;
  k.ents = 2;
  k.level = 1;
  k.next = 0x0102030405060708ull;
  k.bsize = 2048;
  k.data = 0x11;
  k.data_tail = 0x22;
  k.free = 0x33;
  // The 0xEE fill makes any byte in the compared range that encode leaves unwritten fail the
  // memcmp. The zero word after bsize is one such byte range.
  std::vector<uint8_t> b(2048, 0xEE);
  ASSERT_EQ(0, xrbt_block_encode(&k, b.data(), 2048));
  xrbt_node_key_put(b.data(), 0, {0x10, 0x11});
  xrbt_node_key_put(b.data(), 1, {XRBT_MAX_KEY, 0x44});
  // Fields are big-endian at fixed offsets: ents 2 as 0002, level 1 as 0001, next, bsize 2048 as
  // 00000800, four zero bytes, then data, data_tail and free as 8-byte words, ending the header at
  // 48. Each node key follows as 16 bytes, the key and then the child block.
  auto want = hexbytes(
      "5872 4e31 0002 0001 0102030405060708 00000800 00000000"
      "0000000000000011 0000000000000022 0000000000000033"
      "0000000000000010 0000000000000011 ffffffffffffffff 0000000000000044");
  EXPECT_EQ(0, std::memcmp(b.data(), want.data(), want.size()));
  xrbt_block_t d{};
  ASSERT_EQ(0, xrbt_block_decode(b.data(), 2048, &d));
  EXPECT_EQ(k.next, d.next);
  EXPECT_EQ(2u, d.ents);
  EXPECT_EQ(1u, d.level);
  EXPECT_EQ(0x33u, d.free);
  // The third argument is the record size. This node passes because its last key is XRBT_MAX_KEY
  // and both children are nonzero.
  EXPECT_EQ(XRBT_BLK_OK, xrbt_block_check(b.data(), 2048, 8));
}

TEST(XrbtBlock, DirAndPbHeadersGoldenBytes) {
  // A fresh directory block of 512 bytes with one entry "ab" (record 8).
  std::vector<uint8_t> b(512, 0);
  xrbt_block_t k{};
  k.sig = XRBT_SIG;
  k.type = XRBT_TYPE_DIR;
  k.ents = 1;
  k.next = 7;
  k.data_prev = 0x100;
  k.data_next = 0x200;
  // brkbase 40 is the 32-byte header plus one 8-byte key. brksize 512-40-10 = 462 is the gap up to
  // the 10-byte record at 502. freebytes subtracts the header and one key-plus-record (8 + 10 =
  // 18), which is also 462, so 01ce appears twice below.
  k.brkbase = 40;
  k.brksize = 512 - 40 - 10;
  k.freebytes = 512 - 32 - 18;
  ASSERT_EQ(0, xrbt_block_encode(&k, b.data(), 512));
  xrbt_dir_key_put(b.data(), 0, {0xCAFEBABE, 502, 10});
  // In the directory header, brkbase sits at 24, brksize at 26, firsthole at 28 (0000, no hole)
  // and freebytes at 30. The key at 32 holds the hash, the offset 502 (01f6) and the length 10
  // (000a).
  auto want = hexbytes(
      "5872 4431 0001 00 00 0000000000000007 00000100 00000200 0028 01ce 0000 01ce"
      "cafebabe 01f6 000a");
  EXPECT_EQ(0, std::memcmp(b.data(), want.data(), want.size()));
  EXPECT_EQ(XRBT_BLK_OK, xrbt_block_check(b.data(), 512, 8));

  std::vector<uint8_t> p(512, 0);
  xrbt_block_t q{};
  q.sig = XRBT_SIG;
  q.type = XRBT_TYPE_PB;
  q.ents = 1;
  q.next = 9;
  // A pb header is 48 bytes and each key 16 (8-byte key, 4-byte offset, 4-byte length). One key
  // therefore puts brkbase at 64, and the 24-byte record at 488 leaves brksize and freebytes both
  // at 424 (0x1a8).
  q.brkbase = 64;
  q.brksize = 512 - 64 - 24;
  q.freebytes = 512 - 48 - 40;
  q.data_prev = 0x8000000000000001ull;
  q.data_next = 2;
  ASSERT_EQ(0, xrbt_block_encode(&q, p.data(), 512));
  xrbt_pb_key_put(p.data(), 0, {0x0123456789abcdefull, 488, 24});
  // Unlike the directory header, pb uses 4-byte words for brkbase, brksize, firsthole and
  // freebytes. data_prev and data_next come last as 8-byte words, so data_prev keeps all 64 bits,
  // top bit included.
  auto wantp = hexbytes(
      "5872 5031 0001 00 00 0000000000000009 00000040 000001a8 00000000 000001a8"
      "8000000000000001 0000000000000002 0123456789abcdef 000001e8 00000018");
  EXPECT_EQ(0, std::memcmp(p.data(), wantp.data(), wantp.size()));
  // The record size 24 equals the record's length, so the record is not shorter than its record
  // part.
  EXPECT_EQ(XRBT_BLK_OK, xrbt_block_check(p.data(), 512, 24));
  xrbt_pb_key_t back = xrbt_pb_key_get(p.data(), 0);
  EXPECT_EQ(0x0123456789abcdefull, back.key);
  EXPECT_EQ(488u, back.offs);
}

TEST(XrbtBlock, FreeBlockHeaderLeavesTheRest) {
  std::vector<uint8_t> b(256, 0x5A);
  xrbt_block_t f{};
  f.sig = XRBT_SIG;
  f.type = XRBT_TYPE_FREE;
  f.next = 0x42;
  f.free_next = 0x43;
  ASSERT_EQ(0, xrbt_block_encode(&f, b.data(), 256));
  // A free block's header is 24 bytes: signature and type, four zero bytes, then next and
  // free_next. The loop below shows encode writes nothing past it.
  auto want = hexbytes("5872 4631 00000000 0000000000000042 0000000000000043");
  EXPECT_EQ(0, std::memcmp(b.data(), want.data(), want.size()));
  for (size_t i = 24; i < b.size(); ++i) ASSERT_EQ(0x5A, b[i]);
}

TEST(XrbtBlock, StoredNameLength) {
  const uint8_t two[] = {'a', 'b', 0, 0};
  const uint8_t three[] = {'a', 'b', 'c', 0};
  const uint8_t plain[] = {'x', 'y'};
  // The arguments are the record length, the record part and the name bytes, so 12 and 8 leave 4
  // stored bytes. "ab" with two zeros counts as 2, "abc" with one zero counts as 4, and two bytes
  // with no zero count whole.
  EXPECT_EQ(2, xrbt_dir_name_len(8 + 4, 8, two));
  EXPECT_EQ(4, xrbt_dir_name_len(8 + 4, 8, three));
  EXPECT_EQ(2, xrbt_dir_name_len(8 + 2, 8, plain));
}

// A sound directory block of 256 bytes with two records; cases damage one
// field each.
std::vector<uint8_t> sound_dir() {
  std::vector<uint8_t> b(256, 0);
  xrbt_block_t k{};
  k.sig = XRBT_SIG;
  k.type = XRBT_TYPE_DIR;
  k.ents = 2;
  // Two 8-byte keys end at 48, and the 10-byte records at 246 and 236 leave a gap of 256-48-20 =
  // 188 from 48 to 236. freebytes, 256-32-2x18, is also 188, so every space word agrees before a
  // case overwrites one field.
  k.brkbase = 48;
  k.brksize = 256 - 48 - 20;
  k.freebytes = 256 - 32 - 2 * 18;
  xrbt_block_encode(&k, b.data(), 256);
  xrbt_dir_key_put(b.data(), 0, {1, 246, 10});
  xrbt_dir_key_put(b.data(), 1, {2, 236, 10});
  return b;
}

TEST(XrbtBlock, CheckRefusesDamagedBlocks) {
  ASSERT_EQ(XRBT_BLK_OK, xrbt_block_check(sound_dir().data(), 256, 8));
  struct Case {
    const char* what;
    size_t off;
    std::vector<uint8_t> bytes;
    int why;
  };
  // The offsets follow the directory header. At 4, 255 entries would end the keys far past 256. At
  // 24, brkbase becomes 56 against the 48 the keys need. 26 is brksize, 28 firsthole and 30
  // freebytes. 32+4 and 32+6 are the first key's offset and length: offset 250 runs a 10-byte
  // record past 256, offset 32 lands on the keys, and length 4 is below the record part 8.
  const Case cases[] = {
      {"signature", 0, {0x58, 0x73}, XRBT_BLK_SIG},
      {"type", 2, {0x44, 0x32}, XRBT_BLK_TYPE},
      {"entry count past the block", 4, {0x00, 0xff}, XRBT_BLK_ENTS},
      {"brkbase", 24, {0x00, 0x30 + 8}, XRBT_BLK_SPACE},
      {"brksize past the block", 26, {0x01, 0x00}, XRBT_BLK_SPACE},
      {"freebytes", 30, {0x00, 0x10}, XRBT_BLK_SPACE},
      {"record past the end", 32 + 4, {0x00, 0xfa}, XRBT_BLK_RECORD},
      {"record over the keys", 32 + 4, {0x00, 0x20}, XRBT_BLK_RECORD},
      {"record shorter than the record part", 32 + 6, {0x00, 0x04}, XRBT_BLK_RECORD},
      {"hole outside the block", 28, {0x0f, 0xff}, XRBT_BLK_HOLE},
  };
  for (const Case& c : cases) {
    auto b = sound_dir();
    std::memcpy(b.data() + c.off, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.why, xrbt_block_check(b.data(), 256, 8)) << c.what;
  }
  // A hole chain that loops on itself.
  auto b = sound_dir();
  // firsthole points at 200, and the hole there names 200 as its next with length 8, so the chain
  // never reaches a next word of 0.
  md::put_be16(b.data(), 28, 200);
  md::put_be16(b.data(), 200, 200);
  md::put_be16(b.data(), 202, 8);
  EXPECT_EQ(XRBT_BLK_HOLE, xrbt_block_check(b.data(), 256, 8));
  // A directory record longer than the record part + 258 name bytes.
  std::vector<uint8_t> big(1024, 0);
  xrbt_block_t k{};
  k.sig = XRBT_SIG;
  k.type = XRBT_TYPE_DIR;
  k.ents = 1;
  k.brkbase = 40;
  // 267 is the record part 8 plus 259 name bytes, one past 258. The keys end at 40, the record
  // sits at 757, and freebytes drops the header, key and record, so only the length is at fault.
  k.brksize = 1024 - 40 - 267;
  k.freebytes = 1024 - 32 - 8 - 267;
  xrbt_block_encode(&k, big.data(), 1024);
  xrbt_dir_key_put(big.data(), 0, {1, 1024 - 267, 267});
  EXPECT_EQ(XRBT_BLK_RECORD, xrbt_block_check(big.data(), 1024, 8));
}

// A data block laid out as told: records {key, offset, length} in key
// order, the packed area from `packed`, and holes chained in the order
// given; the space words follow from these, so that only the layout itself
// can be at fault.
struct Rec {
  uint64_t key;
  uint32_t off, len;
};
struct Hole {
  uint32_t off, len;
};
// freebytes subtracts only the header, key entries and record lengths, so gap bytes and hole bytes
// both count as free. For "pb: a hole between records", two keys put brkbase at 48+32 = 80, packed
// 208 gives brksize 128, and freebytes 256-48-2x(16+16) = 144 is the gap plus the 16-byte hole at
// 224.
std::vector<uint8_t> data_block(bool pb, uint32_t bsize, const std::vector<Rec>& recs,
                                uint32_t packed, const std::vector<Hole>& holes = {}) {
  std::vector<uint8_t> b(bsize, 0);
  const uint32_t hdr = pb ? XRBTPB_HDR_SIZE : XRBTDD_HDR_SIZE;
  const uint32_t esz = pb ? XRBTPBK_SIZE : XRBTDDK_SIZE;
  xrbt_block_t k{};
  k.sig = XRBT_SIG;
  k.type = pb ? XRBT_TYPE_PB : XRBT_TYPE_DIR;
  k.ents = static_cast<uint16_t>(recs.size());
  k.brkbase = hdr + esz * static_cast<uint32_t>(recs.size());
  k.brksize = packed - k.brkbase;
  uint32_t used = 0;
  for (const Rec& r : recs) used += esz + r.len;
  k.freebytes = bsize - hdr - used;
  k.firsthole = holes.empty() ? 0 : holes[0].off;
  xrbt_block_encode(&k, b.data(), bsize);
  for (size_t i = 0; i < recs.size(); ++i) {
    const Rec& r = recs[i];
    // Directory keys hold a 32-bit hash and 16-bit offset and length, so Rec values are narrowed
    // to fit.
    if (pb)
      xrbt_pb_key_put(b.data(), static_cast<int>(i), {r.key, r.off, r.len});
    else
      xrbt_dir_key_put(b.data(), static_cast<int>(i),
                       {static_cast<uint32_t>(r.key), static_cast<uint16_t>(r.off),
                        static_cast<uint16_t>(r.len)});
  }
  for (size_t i = 0; i < holes.size(); ++i) {
    // Each hole starts with the offset of the next hole in the given order, or 0 after the last,
    // followed by its length. pb uses 4-byte words for these and directories 2-byte words.
    const uint32_t next = i + 1 < holes.size() ? holes[i + 1].off : 0;
    if (pb) {
      md::put_be32(b.data(), holes[i].off, next);
      md::put_be32(b.data(), holes[i].off + 4, holes[i].len);
    } else {
      md::put_be16(b.data(), holes[i].off, static_cast<uint16_t>(next));
      md::put_be16(b.data(), holes[i].off + 2, static_cast<uint16_t>(holes[i].len));
    }
  }
  return b;
}

// Records and holes each own their bytes: a block where two of them share a
// byte, or where one lies past the end or over the header, keys or gap, is
// refused, as an insert or update there would write over another record.
// Blocks of every sound layout (adjacent records, holes, bytes left over
// when a hole took a shorter record, records of length 0, a full block) are
// accepted.
TEST(XrbtBlock, CheckRefusesRecordsAndHolesThatShareBytes) {
  struct Case {
    const char* what;
    bool pb;
    uint32_t rs;
    std::vector<Rec> recs;
    uint32_t packed;
    std::vector<Hole> holes;
    int why;
  };
  // "pb: records of length 0" places both records at offset 0, inside the header, and they are
  // accepted because a record of length 0 owns no bytes. In "dir: bytes left over", the records at
  // 246 and 220 leave bytes 230 to 245 to no record, hole or gap; those bytes count only in
  // freebytes, and the block is still accepted.
  const Case cases[] = {
      // pb blocks of 256 bytes, records of 16: keys end at 48 + 16 x entries.
      {"pb: adjacent records", true, 16, {{1, 240, 16}, {2, 224, 16}, {3, 208, 16}}, 208, {},
       XRBT_BLK_OK},
      {"pb: records out of offset order", true, 16, {{1, 208, 16}, {2, 240, 16}, {3, 224, 16}},
       208, {}, XRBT_BLK_OK},
      {"pb: a hole between records", true, 16, {{1, 240, 16}, {2, 208, 16}}, 208, {{224, 16}},
       XRBT_BLK_OK},
      {"pb: two holes", true, 16, {{1, 240, 16}, {2, 192, 16}}, 192, {{224, 16}, {208, 16}},
       XRBT_BLK_OK},
      {"pb: last record ends at the block's end", true, 16, {{1, 240, 16}}, 64, {}, XRBT_BLK_OK},
      {"pb: records of length 0", true, 0, {{1, 0, 0}, {2, 0, 0}}, 256, {}, XRBT_BLK_OK},
      {"pb: full block", true, 16,
       {{1, 240, 16}, {2, 224, 16}, {3, 208, 16}, {4, 192, 16}, {5, 176, 16}, {6, 160, 16}},
       160, {}, XRBT_BLK_OK},
      {"pb: two records at one offset", true, 16, {{1, 240, 16}, {2, 240, 16}}, 208, {},
       XRBT_BLK_RECORD},
      {"pb: records overlapping by half", true, 16, {{1, 240, 16}, {2, 232, 16}}, 208, {},
       XRBT_BLK_RECORD},
      {"pb: records overlapping by one byte", true, 16, {{1, 240, 16}, {2, 225, 16}}, 208, {},
       XRBT_BLK_RECORD},
      {"pb: a record inside a longer one", true, 16, {{1, 224, 32}, {2, 232, 16}}, 208, {},
       XRBT_BLK_RECORD},
      {"pb: record past the block's end", true, 16, {{1, 241, 16}}, 64, {}, XRBT_BLK_RECORD},
      {"pb: record into the header", true, 16, {{1, 8, 16}}, 64, {}, XRBT_BLK_RECORD},
      {"pb: record over the keys", true, 16, {{1, 240, 16}, {2, 72, 16}}, 80, {},
       XRBT_BLK_RECORD},
      {"pb: record in the gap", true, 16, {{1, 240, 16}, {2, 160, 16}}, 208, {}, XRBT_BLK_RECORD},
      {"pb: hole over a record", true, 16, {{1, 240, 16}, {2, 208, 16}}, 208, {{232, 16}},
       XRBT_BLK_HOLE},
      {"pb: hole at a record's offset", true, 16, {{1, 240, 16}, {2, 208, 16}}, 208, {{208, 16}},
       XRBT_BLK_HOLE},
      {"pb: holes over each other", true, 16, {{1, 240, 16}, {2, 192, 16}}, 192,
       {{224, 16}, {216, 16}}, XRBT_BLK_HOLE},
      {"pb: hole into the gap", true, 16, {{1, 240, 16}}, 224, {{216, 16}}, XRBT_BLK_HOLE},
      // Directory blocks of 256 bytes, record part 8: keys end at 32 + 8 x entries.
      {"dir: adjacent records", false, 8, {{1, 246, 10}, {2, 236, 10}}, 236, {}, XRBT_BLK_OK},
      {"dir: bytes left over from a hole a shorter record took", false, 8,
       {{1, 246, 10}, {2, 220, 10}}, 220, {}, XRBT_BLK_OK},
      {"dir: a hole between records", false, 8, {{1, 246, 10}, {2, 226, 10}}, 226, {{236, 10}},
       XRBT_BLK_OK},
      {"dir: records over each other", false, 8, {{1, 246, 10}, {2, 240, 10}}, 236, {},
       XRBT_BLK_RECORD},
      {"dir: two records at one offset", false, 8, {{1, 236, 10}, {2, 236, 10}}, 236, {},
       XRBT_BLK_RECORD},
      {"dir: record past the block's end", false, 8, {{1, 247, 10}}, 40, {}, XRBT_BLK_RECORD},
      {"dir: record into the header", false, 8, {{1, 20, 10}}, 40, {}, XRBT_BLK_RECORD},
      {"dir: hole over a record", false, 8, {{1, 246, 10}, {2, 226, 10}}, 226, {{242, 6}},
       XRBT_BLK_HOLE},
      {"dir: holes over each other", false, 8, {{1, 246, 10}}, 200, {{220, 10}, {225, 10}},
       XRBT_BLK_HOLE},
  };
  for (const Case& c : cases) {
    const auto b = data_block(c.pb, 256, c.recs, c.packed, c.holes);
    // Each case passes its own record size, so a record shorter than its record part never decides
    // the result; only the layout does.
    EXPECT_EQ(c.why, xrbt_block_check(b.data(), 256, c.rs)) << c.what;
  }
  // Blocks larger than 64 KiB are claimed the same way.
  const uint32_t big = 1u << 17;
  // big is 131072 bytes, so offsets such as big-16 exceed 16 bits and need pb's 4-byte offset
  // fields. In the refused layout, the record at big-20 covers big-20 to big-5 and overlaps the
  // one at big-16 by 12 bytes.
  EXPECT_EQ(XRBT_BLK_OK,
            xrbt_block_check(data_block(true, big, {{1, big - 16, 16}, {2, big - 32, 16}}, big - 32)
                                 .data(),
                             big, 16));
  EXPECT_EQ(XRBT_BLK_RECORD,
            xrbt_block_check(data_block(true, big, {{1, big - 16, 16}, {2, big - 20, 16}}, big - 32)
                                 .data(),
                             big, 16));
}

TEST(XrbtBlock, CheckRefusesDamagedNodes) {
  std::vector<uint8_t> b(256, 0);
  xrbt_block_t k{};
  k.sig = XRBT_SIG;
  k.type = XRBT_TYPE_NODE;
  k.ents = 2;
  xrbt_block_encode(&k, b.data(), 256);
  xrbt_node_key_put(b.data(), 0, {5, 0x10});
  xrbt_node_key_put(b.data(), 1, {XRBT_MAX_KEY, 0x11});
  EXPECT_EQ(XRBT_BLK_OK, xrbt_block_check(b.data(), 256, 8));
  // A child block number of 0 is refused as XRBT_BLK_CHILD.
  xrbt_node_key_put(b.data(), 1, {XRBT_MAX_KEY, 0});
  EXPECT_EQ(XRBT_BLK_CHILD, xrbt_block_check(b.data(), 256, 8));
  // The zero child written above is still in place. Getting XRBT_BLK_ENTS therefore shows that an
  // entry count one past what a 256-byte node holds is reported ahead of the bad child.
  md::put_be16(b.data(), XRBTN_ENTS, static_cast<uint16_t>(xrbt_node_max_keys(256) + 1));
  EXPECT_EQ(XRBT_BLK_ENTS, xrbt_block_check(b.data(), 256, 8));
}

}  // namespace
