// Journal on-disk format: descriptor codec and check, record codecs, the
// buffer checksum and check, the record walk, and re-basing the block size.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "metadata/journal/journal_dump.h"
#include "metadata/journal/journal_format.h"
#include "winsim/status.h"

namespace {
using jrn_test::JournalTest;
using jrn_test::LogBuf;

// Reads the string two characters at a time as hex bytes; a trailing odd character is dropped,
// because the loop needs both characters of a pair.
std::vector<uint8_t> from_hex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

TEST(JournalFormat, DescriptorGoldenBytes) {
  journal_desc_t d{};
  d.journal_root = 1;
  d.journal_size = 0x40;
  d.journal_slop = 7;
  d.journal_reserved = 0xFFFFFFFF;  // never written
  d.journal_base = 0x10;
  d.journal_end = 0x4F;
  d.journal_word40 = 0x1234;
  std::vector<uint8_t> b(512, 0xEE);
  // The returned value is the checksum that encode stores in the sector; decode reads it back as
  // journal_sum.
  EXPECT_EQ(journal_desc_encode(&d, JOURNAL_MARKER_21_VALUE, b.data()), 0x676c6582u);
  auto want = from_hex(
      "4a6f55724e243231" "00000001" "00000040" "00000007" "00000000"
      "0000000000000010" "000000000000004f" "00001234" "676c6582" "00000000");
  ASSERT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 52), want);
  // The buffer was prefilled with 0xEE, so zeros past the encoded fields show that encode clears
  // the whole 512-byte sector, not just the fields it sets.
  for (size_t i = 52; i < 512; ++i) ASSERT_EQ(b[i], 0) << i;
  // The stored sum is chosen so that the sector as a whole checksums to zero, which is the rule
  // the descriptor checks later in this file rely on.
  EXPECT_EQ(meta_cksum(b.data(), 512), 0u);
  EXPECT_EQ(std::memcmp(b.data(), JOURNAL_MARKER_21, 8), 0);

  journal_desc_t back;
  journal_desc_decode(b.data(), &back);
  EXPECT_EQ(back.journal_marker, JOURNAL_MARKER_21_VALUE);
  EXPECT_EQ(back.journal_root, 1u);
  EXPECT_EQ(back.journal_size, 0x40u);
  EXPECT_EQ(back.journal_base, 0x10u);
  EXPECT_EQ(back.journal_end, 0x4Fu);
  EXPECT_EQ(back.journal_word40, 0x1234u);
  EXPECT_EQ(back.journal_sum, 0x676c6582u);
  // journal_reserved was set to 0xFFFFFFFF in memory but is encoded as zero, so it decodes as
  // zero.
  EXPECT_EQ(back.journal_reserved, 0u);
  EXPECT_TRUE(journal_marker_ok(JOURNAL_MARKER_20_VALUE));
  EXPECT_FALSE(journal_marker_ok(0x4A6F55724E243232ull));
}

TEST(JournalFormat, TruncateRecordGoldenBytes) {
  std::vector<uint8_t> b(512, 0);
  journal_truncate_record(b.data(), 0x0000000200000005ull);
  auto want = from_hex(
      "4c4752480000002800000002000000050000000200000005000000000000004867715a8e00000002"
      "4c475254000000480000000200000005000000020000000567715a8e00000000");
  // A truncate record is just a buffer header and trailer, 72 bytes in all, and it passes the full
  // buffer check by itself.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 72), want);
  journal_check_info_t info;
  EXPECT_EQ(journal_buf_check(b.data(), 512, &info), JBC_OK);
  EXPECT_EQ(info.hdr.jbh_len, 72u);
}

TEST(JournalFormat, RecordCodecsRoundTripAndRefuseShortRoom) {
  std::vector<uint8_t> b(64, 0);
  journal_op_header_t op{{JOURNAL_LOG_SIGNATURE, JOURNAL_TYPE_OP, 64}, 7, JOURNAL_OP_BUF, 3,
                         0x1122334455ull, 0, 24};
  journal_op_header_encode(&op, b.data(), 24);
  journal_op_header_t back;
  ASSERT_TRUE(journal_op_header_decode(b.data(), b.size(), 24, &back));
  EXPECT_EQ(back.jop_tid, 7u);
  EXPECT_EQ(back.jop_physblk, 0x1122334455ull);
  EXPECT_EQ(back.jop_len, 24u);
  // These bytes sit at offset 24, where the op header was encoded, so encode writes at the offset
  // it is given rather than at 0.
  EXPECT_EQ(b[24], 0x4C);
  EXPECT_EQ(b[26], 0x54);
  EXPECT_EQ(b[27], 0x4F);
  // An op header takes 40 bytes: at 24 it ends exactly at 64, but at 25 it would need byte 64, so
  // decode refuses.
  EXPECT_FALSE(journal_op_header_decode(b.data(), b.size(), 25, &back));
  // A transaction header takes 24 bytes, and 41 + 24 = 65 is more than the 64-byte buffer holds.
  EXPECT_FALSE(journal_trans_header_decode(b.data(), b.size(), 41, nullptr));
  // Here the offset plus the header length wraps around size_t, and decode still refuses.
  EXPECT_FALSE(journal_buf_header_decode(b.data(), b.size(), SIZE_MAX - 3, nullptr));
}

TEST(JournalFormat, LsnMacros) {
  uint64_t l = TRANS_LSN_MAKE(3, 17);
  EXPECT_EQ(TRANS_LSN_SEQ(l), 3u);
  EXPECT_EQ(TRANS_LSN_BLOCK(l), 17u);
  // The sequence is compared first: (2, 900) comes before (3, 17) even though its block is larger.
  EXPECT_LT(TRANS_LSN_COMPARE(TRANS_LSN_MAKE(2, 900), l), 0);
  EXPECT_EQ(TRANS_LSN_COMPARE(l, l), 0);
}

// A good buffer with a transaction, then each check failing in turn.
TEST(JournalFormat, BufferCheckOrder) {
  FsBlockShift = 12;
  uint32_t max = journal_max_buf();
  LogBuf lb(TRANS_LSN_MAKE(1, 0), TRANS_LSN_MAKE(1, 0));
  lb.trans(5, JTH_FLAG_START, 1).op(5, JOURNAL_OP_SB, 0, 128, 0, std::vector<uint8_t>(136, 1))
      .trans(5, JTH_FLAG_COMMIT, 0);
  auto good = lb.finish();
  good.resize(max);
  journal_check_info_t info;
  ASSERT_EQ(journal_buf_check(good.data(), max, &info), JBC_OK);
  uint32_t len = info.hdr.jbh_len;
  // Worked length: a 40-byte buffer header, a 24-byte start record, a 176-byte op (40-byte header
  // + 136 bytes of payload), a 24-byte commit record and a 32-byte trailer, 296 bytes in all.
  EXPECT_EQ(len, 40u + 24 + 176 + 24 + 32);

  struct Case {
    const char* what;
    size_t off;
    uint8_t value;
    journal_check_t want;
  } cases[] = {
      {"header signature", 0, 0x00, JBC_NO_SIGNATURE},
      {"header type", 3, 0x00, JBC_NO_HEADER},
      {"size below a header and trailer", 31, 0x40, JBC_BAD_SIZE},
      {"size not a multiple of 4", 31, uint8_t(len + 2), JBC_BAD_SIZE},
      {"trailer signature", len - 32, 0x00, JBC_NO_TRAILER_SIG},
      {"trailer type", len - 29, 0x00, JBC_NO_TRAILER},
      {"trailer checksum", len - 5, 0x00, JBC_CKSUM_MISMATCH},
      {"payload byte", 200, 0x55, JBC_BAD_CKSUM},
  };
  for (const auto& c : cases) {
    auto b = good;
    // The length 296 is 0x128, so writing 0x40 into byte 31 alone would give 0x140 = 320. The
    // whole word is set to 64 instead, which is below the 72 bytes a header and trailer need.
    if (c.off == 31 && c.value == 0x40) {
      md::put_be32(b.data(), 28, 64);
    } else {
      // For the "not a multiple of 4" case, byte 31 becomes 0x2A, giving a length of 0x12A = 298.
      b[c.off] = c.value;
    }
    EXPECT_EQ(journal_buf_check(b.data(), max, &info), c.want) << c.what;
  }
  auto big = good;
  // This length is a multiple of 4 but runs past the buffer size given to the check.
  md::put_be32(big.data(), 28, max + 4);
  EXPECT_EQ(journal_buf_check(big.data(), max, &info), JBC_BAD_SIZE);
}

TEST(JournalFormat, WalkEndsAndRefusesBackwardsAndOverlongRecords) {
  FsBlockShift = 12;
  LogBuf lb(TRANS_LSN_MAKE(1, 0), 0);
  lb.op(9, JOURNAL_OP_BUF, 0, 1, 0, {});  // jop_len 0: next is its own offset + 40
  auto b = lb.finish();
  journal_walker_t w;
  journal_walk_start(&w, b.data(), uint32_t(b.size()));
  uint32_t off;
  journal_std_hdr_t h;
  ASSERT_EQ(journal_walk_next(&w, &off, &h), JW_RECORD);
  EXPECT_EQ(h.type, JOURNAL_TYPE_REC_HEADER);
  ASSERT_EQ(journal_walk_next(&w, &off, &h), JW_RECORD);
  EXPECT_EQ(h.type, JOURNAL_TYPE_OP);
  // An op with jop_len 0 is only its 40-byte header.
  EXPECT_EQ(h.next, off + 40);
  ASSERT_EQ(journal_walk_next(&w, &off, &h), JW_RECORD);
  EXPECT_EQ(h.type, JOURNAL_TYPE_REC_TRAILER);
  EXPECT_EQ(journal_walk_next(&w, &off, &h), JW_END);

  // A next pointing back at the header would walk for ever.
  auto loop = b;
  md::put_be32(loop.data(), 40 + 4, 0);
  // The op starts at 40 and its next field is at +4; pointing next at the op's own offset keeps
  // the walk from moving forward.
  md::put_be32(loop.data(), 40 + 4, 40);
  journal_walk_start(&w, loop.data(), uint32_t(loop.size()));
  // The first call returns the buffer header; the second reaches the spoiled op.
  journal_walk_next(&w, &off, &h);
  EXPECT_EQ(journal_walk_next(&w, &off, &h), JW_BAD_OFFSET);
  // A payload longer than what is left of the buffer.
  auto longop = b;
  // jop_len sits at the op's offset + 36; a length of 1000 runs past the end of the buffer.
  md::put_be32(longop.data(), 40 + 36, 1000);
  journal_walk_start(&w, longop.data(), uint32_t(longop.size()));
  journal_walk_next(&w, &off, &h);
  EXPECT_EQ(journal_walk_next(&w, &off, &h), JW_BAD_OFFSET);
  // A bad signature ends the walk.
  auto sig = b;
  // Byte 40 is the first byte of the op's signature.
  sig[40] = 0;
  journal_walk_start(&w, sig.data(), uint32_t(sig.size()));
  journal_walk_next(&w, &off, &h);
  EXPECT_EQ(journal_walk_next(&w, &off, &h), JW_BAD_SIGNATURE);
}

TEST(JournalFormat, TrailerExtra) {
  // The result is what lies between jbh_len and the first argument: 0 at or below jbh_len, 32768 -
  // 100 = 32668 at the limit, and 0 once the first argument is past jbh_len plus the limit.
  EXPECT_EQ(journal_trailer_extra(0, 100, 32768), 0u);
  EXPECT_EQ(journal_trailer_extra(100, 100, 32768), 0u);
  EXPECT_EQ(journal_trailer_extra(32768, 100, 32768), 32668u);
  EXPECT_EQ(journal_trailer_extra(100 + 32769, 100, 32768), 0u);
  EXPECT_EQ(journal_trailer_extra(50, 100, 32768), 0u);  // below jbh_len
}

TEST_F(JournalTest, DescriptorGetAndCheck) {
  make_journal(16, 64, kBs);
  ASSERT_EQ(journal_get(), 0);
  EXPECT_EQ(JournalBlkSize, kBs) << "blksize 0 means FsBlockSize";
  EXPECT_EQ(JournalBlkShift, 12u);
  EXPECT_EQ(icJournal_desc->journal_blksize, kBs);
  char text[256];
  EXPECT_EQ(journal_check(text), 0);

  // A descriptor written with the older marker passes the check too.
  make_journal(16, 64, kBs, JOURNAL_MARKER_20_VALUE);
  EXPECT_EQ(journal_check(text), 0) << "the older marker is as good";

  struct Case {
    const char* what;
    void (*spoil)(uint8_t*);
    const char* text;
  } cases[] = {
      {"checksum and marker", [](uint8_t* b) { b[0] = 'X'; }, "Journal Descriptor checksum corrupt\n"},
      {"marker", [](uint8_t* b) {
         b[7] = '9';
         // The sum field is zeroed and then set to the negated sector checksum, so the sector sums
         // to zero again and only the spoiled field can fail.
         md::put_be32(b, JD_SUM_OFF, 0);
         md::put_be32(b, JD_SUM_OFF, 0u - meta_cksum(b, 512));
       }, "Journal Descriptor marker corrupt\n"},
      {"root", [](uint8_t* b) {
         md::put_be32(b, JD_ROOT_OFF, 0);
         md::put_be32(b, JD_SUM_OFF, 0);
         md::put_be32(b, JD_SUM_OFF, 0u - meta_cksum(b, 512));
       }, "Journal Descriptor root corrupt\n"},
      {"size one short", [](uint8_t* b) {
         // Base 16 with end 79 holds 64 blocks, so a size of 63 does not agree with the ends.
         md::put_be32(b, JD_SIZE_OFF, 63);
         md::put_be32(b, JD_SUM_OFF, 0);
         md::put_be32(b, JD_SUM_OFF, 0u - meta_cksum(b, 512));
       }, "Journal Descriptor size corrupt\n"},
      // Sizes that agree with the area's ends but that the writer's 32-bit
      // byte counts cannot hold: none, 2 GiB, 4 GiB (which would count 0).
      {"empty", [](uint8_t* b) {
         // End 15 is base minus one, which agrees with a size of 0, yet the size is refused.
         md::put_be32(b, JD_SIZE_OFF, 0);
         md::put_be64(b, JD_END_OFF, 15);
         md::put_be32(b, JD_SUM_OFF, 0);
         md::put_be32(b, JD_SUM_OFF, 0u - meta_cksum(b, 512));
       }, "Journal Descriptor size corrupt\n"},
      {"2 GiB", [](uint8_t* b) {
         // 2^19 blocks of 4096 bytes are 2^31 bytes; 2^20 blocks are 2^32 bytes, which a 32-bit
         // count holds as 0.
         md::put_be32(b, JD_SIZE_OFF, 1u << 19);
         md::put_be64(b, JD_END_OFF, 16 + (1u << 19) - 1);
         md::put_be32(b, JD_SUM_OFF, 0);
         md::put_be32(b, JD_SUM_OFF, 0u - meta_cksum(b, 512));
       }, "Journal Descriptor size corrupt\n"},
      {"4 GiB", [](uint8_t* b) {
         md::put_be32(b, JD_SIZE_OFF, 1u << 20);
         md::put_be64(b, JD_END_OFF, 16 + (1u << 20) - 1);
         md::put_be32(b, JD_SUM_OFF, 0);
         md::put_be32(b, JD_SUM_OFF, 0u - meta_cksum(b, 512));
       }, "Journal Descriptor size corrupt\n"},
  };
  for (const auto& c : cases) {
    make_journal(16, 64, kBs);
    c.spoil(disk.meta.data() + desc_offset());
    EXPECT_EQ(journal_check(text), -1) << c.what;
    EXPECT_STREQ(text, c.text) << c.what;
  }
  // The largest the writer counts: a block short of 2 GiB (in a journal
  // group large enough to hold it).
  parts[1].total_blocks = 1u << 20;
  make_journal(16, 64, kBs);
  uint8_t* d = disk.meta.data() + desc_offset();
  // (2^19 - 1) * 4096 = 2^31 - 4096 bytes, one block below the first refused size.
  md::put_be32(d, JD_SIZE_OFF, (1u << 19) - 1);
  md::put_be64(d, JD_END_OFF, 16 + (1u << 19) - 2);
  md::put_be32(d, JD_SUM_OFF, 0);
  md::put_be32(d, JD_SUM_OFF, 0u - meta_cksum(d, 512));
  EXPECT_EQ(journal_check(text), 0) << text;
  // With the descriptor read failing, the text starts with the fixed prefix and errno is W_EIO.
  disk.fail_read_fd = 0;
  EXPECT_EQ(journal_check(text), -1);
  EXPECT_EQ(std::string(text).rfind("Journal Descriptor read failed/", 0), 0u) << text;
  EXPECT_EQ(errno, W_EIO);
}

TEST_F(JournalTest, DescriptorWithImpossibleBlockSizeIsRefused) {
  make_journal(16, 64, kBs);
  uint8_t* b = disk.meta.data() + desc_offset();
  // 3000 is not a power of two; 256 and 2^20 are powers of two but are refused all the same.
  for (uint32_t bad : {3000u, 256u, 1u << 20}) {
    md::put_be32(b, JD_BLKSIZE_OFF, bad);
    EXPECT_EQ(journal_get(), -1) << bad;
    EXPECT_EQ(errno, W_EINVAL);
  }
}

TEST_F(JournalTest, PutWritesTheNewMarkerAndKeepsTheWord40) {
  make_journal(16, 64, kBs, JOURNAL_MARKER_20_VALUE);
  ASSERT_EQ(journal_get(), 0);
  icJournal_desc->journal_slop = 9;
  // Put rewrites the descriptor with the new marker, keeps word40 and the in-memory slop, and
  // keeps the sector summing to zero.
  ASSERT_EQ(journal_put(JOURNAL_MARKER_21_VALUE), 0);
  const uint8_t* b = disk.meta.data() + desc_offset();
  EXPECT_EQ(std::memcmp(b, "JoUrN$21", 8), 0);
  EXPECT_EQ(md::get_be32(b, JD_WORD40_OFF), 0x1234u);
  EXPECT_EQ(md::get_be32(b, JD_SLOP_OFF), 9u);
  EXPECT_EQ(meta_cksum(b, 512), 0u);
  // Clearing zeros the marker but still leaves a sector that sums to zero.
  ASSERT_EQ(journal_desc_clear(), 0);
  EXPECT_EQ(meta_cksum(b, 512), 0u);
  EXPECT_EQ(b[0], 0);
}

TEST_F(JournalTest, SetBlockSizeRebasesOnALargerSector) {
  // 256 blocks of 512 bytes from block 64 are bytes 32768 to 163839, which in 4096-byte blocks is
  // base 8, size 32, end 39.
  make_journal(64, 256, 512);
  place(std::vector<uint8_t>(512, 0xAB), 3);
  jrn_test::g_sector = 4096;
  // The return value is 1 when the journal was re-based, 0 when the block size was already the
  // same, and -1 when re-basing is refused.
  EXPECT_EQ(Journal_set_block_size(0), 1);
  const uint8_t* b = disk.meta.data() + desc_offset();
  journal_desc_t d;
  journal_desc_decode(b, &d);
  EXPECT_EQ(d.journal_marker, JOURNAL_MARKER_21_VALUE);
  EXPECT_EQ(d.journal_size, 32u);
  EXPECT_EQ(d.journal_base, 8u);
  EXPECT_EQ(d.journal_end, 39u);
  EXPECT_EQ(d.journal_slop, 0u);  // 7 * 512 / 4096
  EXPECT_EQ(d.journal_blksize, 4096u);
  EXPECT_EQ(JournalBlkSize, 4096u);
  EXPECT_EQ(disk.jrn[(64 + 3) * 512], 0) << "the area was zeroed";

  // Equal sizes: nothing on disk changes.
  size_t writes = disk.writes.size();
  EXPECT_EQ(Journal_set_block_size(0), 0);
  EXPECT_EQ(disk.writes.size(), writes);
  // A restore journal forbids re-basing.
  RestoreJournal = 1;
  jrn_test::g_sector = 8192;
  EXPECT_EQ(Journal_set_block_size(0), -1);
  jrn_test::g_sector = 512;
  EXPECT_EQ(Journal_set_block_size(0), 0);
  RestoreJournal = 0;
  // A sector size of 0 is refused.
  jrn_test::g_sector = 0;
  EXPECT_EQ(Journal_set_block_size(0), -1);
}

// Re-based on a larger sector, the area keeps to the bytes it held: a base
// that is not a whole number of new blocks is rounded up, its end down, so
// that no writer of the journal reaches the bytes before or after it (here
// the 512 bytes before the old base); and the slop keeps its whole value
// (2^24 blocks of 512 bytes are 2^21 of 4096, not the low 32 bits of 2^33).
TEST_F(JournalTest, SetBlockSizeKeepsTheAreaInsideTheBytesItHeld) {
  make_journal(65, 255, 512);
  uint8_t* b = disk.meta.data() + desc_offset();
  journal_desc_t d;
  journal_desc_decode(b, &d);
  // 2^24 blocks of 512 bytes are 2^33 bytes, which does not fit in 32 bits; the slop must be
  // scaled without passing through a byte count.
  d.journal_slop = 1u << 24;
  journal_desc_encode(&d, JOURNAL_MARKER_21_VALUE, b);
  const uint64_t lo = 65 * 512, hi = (65 + 255) * 512;
  // Filling the bytes outside the area with 0xEE shows any write that strays past it.
  std::fill(disk.jrn.begin(), disk.jrn.begin() + lo, 0xEE);
  std::fill(disk.jrn.begin() + hi, disk.jrn.end(), 0xEE);
  jrn_test::g_sector = 4096;
  ASSERT_EQ(Journal_set_block_size(0), 1);
  journal_desc_decode(b, &d);
  // Worked: 65 * 512 = 33280 is 8.125 blocks of 4096, rounded up to 9; (65 + 255) * 512 = 163840
  // is 40 blocks, so the end is 39 and the size is 39 - 9 + 1 = 31.
  EXPECT_EQ(d.journal_base, 9u);
  EXPECT_EQ(d.journal_end, 39u);
  EXPECT_EQ(d.journal_size, 31u);
  EXPECT_EQ(d.journal_slop, 1u << 21);
  EXPECT_GE(d.journal_base * 4096, lo);
  EXPECT_LE((d.journal_end + 1) * 4096, hi);
  // Zeroing and truncating both write the re-based area; the loop below checks that they stayed
  // inside the old bytes.
  ASSERT_EQ(Journal_zero(), 0);
  uint64_t lsn = TRANS_LSN_MAKE(1, 0);
  ASSERT_EQ(Journal_truncate(&lsn), 0);
  for (uint64_t i = 0; i < disk.jrn.size(); ++i)
    if (i < lo || i >= hi) {
      ASSERT_EQ(disk.jrn[i], 0xEE) << "byte " << i << " is not the journal's";
    }
  // An area that holds no whole block of the new size is not re-based:
  // nothing is written.
  make_journal(65, 7, 512);
  // Worked: 7 blocks from 65 cover bytes 33280 to 36863. Rounding the base up gives block 9
  // (36864) and rounding the end down gives block 8, so no whole block is left.
  const size_t writes = disk.writes.size();
  EXPECT_EQ(Journal_set_block_size(0), -1);
  EXPECT_EQ(disk.writes.size(), writes);
  jrn_test::g_sector = 0;
}

// A larger sector the journal cannot be based on (not a power of two, as a
// disk of 520-byte sectors reports, or larger than a log buffer) is refused
// before the area is cleared or the descriptor rewritten: the descriptor
// still reads, and the journal's records are still there.
TEST_F(JournalTest, SetBlockSizeRefusesASectorItCannotBaseOnWithoutWriting) {
  // 520 and 3000 are not powers of two; 65536 is larger than a log buffer.
  for (uint32_t sector : {520u, 3000u, 65536u}) {
    SCOPED_TRACE(sector);
    make_journal(64, 256, 512);
    place(std::vector<uint8_t>(512, 0xAB), 3);
    jrn_test::g_sector = int(sector);
    const size_t writes = disk.writes.size();
    EXPECT_EQ(Journal_set_block_size(0), -1);
    EXPECT_EQ(disk.writes.size(), writes) << "nothing written";
    // The 0xAB block placed at area block 3 still being there shows the area was not cleared.
    EXPECT_EQ(disk.jrn[(64 + 3) * 512], 0xAB);
    char text[256] = "";
    EXPECT_EQ(journal_check(text), 0) << text;
    EXPECT_EQ(JournalBlkSize, 512u);
  }
  jrn_test::g_sector = 0;
}

}  // namespace
