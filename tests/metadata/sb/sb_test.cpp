// Superblock: codec, reader with the inode geometry, printer and sb_lock.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "meta_disk_fixture.h"
#include "metadata/inode/binodecnv_bytes.h"
#include "metadata/sb/sb.h"
#include "metadata/sb/trans_sb.h"
#include "winsim/status.h"

namespace {
using meta_test::MetaDiskTest;

// Every field gets a distinct nonzero value, so a field encoded at the wrong offset shows up in
// the golden checks; `s{}` leaves `sb_marker` and `sb_sum` zero.
superblock_t sample() {
  superblock_t s{};
  s.sb_Epoch = 0x0102030405060708ull;
  s.sb_NumDinodes = 0x10000;
  s.sb_FreeDinodes = 0x8000;
  s.sb_InodeVersion = 0x205;
  s.sb_FreeListBlocks = 3;
  s.sb_NextInodeChunk = 4;
  s.sb_FreeDinodeRotor = 5;
  s.sb_FsStatus = 0x41;
  s.sb_NTSecurityIdxInode = 6;
  s.sb_NTSecurityDatInode = 7;
  s.sb_QuotaInode = 8;
  s.sb_IDDBInode = 9;
  s.sb_ClientWOpens = 10;
  s.sb_DumpSeqno = 11;
  s.sb_RJseqno = 12;
  s.sb_binodeblksize = 512;
  s.sb_csid = 13;
  s.sb_snapnodehead = 0xabcdef;
  return s;
}

// `sb_to_disk` stores the marker and picks the sum at offset 68 so that the 32-bit words of all
// 512 bytes add to 0. It returns that same sum, and every byte from 136 on stays zero.
TEST(SbCodec, GoldenOffsetsAndChecksum) {
  superblock_t s = sample();
  uint8_t b[512] = {};
  uint32_t sum = sb_to_disk(&s, b);
  EXPECT_EQ(0, std::memcmp(b, "SuPeR$20", 8));
  EXPECT_EQ(md::get_be64(b, 8), 0x0102030405060708ull);
  EXPECT_EQ(md::get_be64(b, 32), 0x205u);
  EXPECT_EQ(md::get_be32(b, 64), 0x41u);
  EXPECT_EQ(md::get_be32(b, 68), sum);
  EXPECT_EQ(md::get_be64(b, 72), 6u);
  EXPECT_EQ(md::get_be32(b, 112), 11u);
  EXPECT_EQ(md::get_be32(b, 120), 512u);
  EXPECT_EQ(md::get_be64(b, 128), 0xabcdefu);
  for (int i = 136; i < 512; ++i) ASSERT_EQ(b[i], 0);
  EXPECT_EQ(meta_cksum(b, 512), 0u);
  superblock_t back;
  sb_decode(b, &back);
  // The decoded copy carries the stored sum and marker while `s` has neither, so both are evened
  // out before the whole-struct compare.
  back.sb_sum = 0;
  std::memcpy(s.sb_marker, "SuPeR$20", 8);
  EXPECT_EQ(0, std::memcmp(&back, &s, sizeof s));
  // The journal payload form sums to 0 over its 136 bytes alone.
  uint8_t p[136];
  // The same 136 bytes with only 136 given as the length still sum to 0, so a journal record can
  // be checked without the zero tail.
  sb_encode(&s, p, 136);
  EXPECT_EQ(meta_cksum(p, 136), 0u);
}

// The name comes from the low part of the version, and a set bit above the low 32 adds "with big
// inodes". A value that names no known version gets a fixed text without its number.
TEST(SbCodec, InodeVersionNames) {
  EXPECT_STREQ(sb_inode_version_name(0x203), "very old inode version (0x203)");
  EXPECT_STREQ(sb_inode_version_name(0x100000206ull), "4.0 inode version with big inodes (0x206)");
  EXPECT_STREQ(sb_inode_version_name(0x207), "unknown inode version");
}

// The ICB is built for 4096-byte blocks, which puts the superblock at block 128. `put_sb` clears
// that whole block first so bytes from an earlier case never linger past the 512 encoded ones.
class SbTest : public MetaDiskTest {
 protected:
  void SetUp() override {
    MetaDiskTest::SetUp();
    sb_init();
    ASSERT_EQ(icb_build(0, 2, 1, 0), 0);
  }
  void put_sb(const superblock_t& s) {
    std::memset(disk.plain.data() + 128 * 4096, 0, 4096);
    sb_to_disk(&s, disk.plain.data() + 128 * 4096);
  }
  // `sb_get` is called with `sb_lock` held for write, as the other callers of the fixture do.
  int get() {
    rdwrlk_wlock(&sb_lock);
    int r = sb_get();
    rdwrlk_wunlock(&sb_lock);
    return r;
  }
};

// `sb_format_flag` follows `sb_FsStatus`: 0x41 and `SB_STATUS_FORMAT` set it, 0 clears it. A
// stored inode block size of 0 reads as 512, and 2048 gives 256 free-list bits. A short read
// returns -1 with `errno` set to `W_EIO`.
TEST_F(SbTest, ReadSetsCopyFlagAndGeometry) {
  superblock_t s = sample();
  s.sb_InodeVersion = 0x206;
  s.sb_binodeblksize = 2048;
  put_sb(s);
  ASSERT_EQ(get(), 0);
  EXPECT_EQ(icSB->sb_FreeDinodes, 0x8000u);
  EXPECT_EQ(sb_format_flag, 1);
  EXPECT_EQ(binodeblksize, 2048u);
  EXPECT_EQ(FL_BITS, 256u);
  s.sb_InodeVersion = 0x205;
  s.sb_FsStatus = 0;
  s.sb_binodeblksize = 0;
  put_sb(s);
  ASSERT_EQ(get(), 0);
  EXPECT_EQ(sb_format_flag, 0);
  EXPECT_EQ(binodeblksize, 512u);
  s.sb_FsStatus = SB_STATUS_FORMAT;
  put_sb(s);
  ASSERT_EQ(get(), 0);
  EXPECT_EQ(sb_format_flag, 1);
  disk.short_after = 0;
  errno = 0;
  EXPECT_EQ(get(), -1);
  EXPECT_EQ(errno, W_EIO);
}

// The stored size is named whole, without a sign, whatever it holds.
TEST_F(SbTest, IllegalInodeBlockSizeStops) {
  // Each value ends the process. The message prints the stored word as unsigned decimal, so
  // 0x80000000 appears as 2147483648 and not as a negative number.
  for (uint32_t v : {3000u, 0x80000000u, 0xFFFFFFFFu}) {
    superblock_t s = sample();
    s.sb_binodeblksize = v;
    put_sb(s);
    EXPECT_DEATH(get(), "Illegal binodeblksize, " + std::to_string(v) + ",  in the superblock");
  }
}

// Matches the printer's form for `sb_sum`, which is computed by the encoder and can't be written
// into the expected text beforehand.
std::string hex(uint32_t v) {
  char t[16];
  snprintf(t, sizeof t, "0x%x", v);
  return t;
}

// A superblock is used only when whole and sound: one flipped bit anywhere
// in its 512 bytes, a wrong marker or an all-zero block (whose words sum to
// 0 too) is refused, and neither the in-core copy, the format flag nor the
// inode geometry changes.
TEST_F(SbTest, ADamagedSuperblockChangesNothing) {
  // A size of 1024 differs from the fixture's 512, so any refused read that reset the geometry
  // would show.
  superblock_t good = sample();
  good.sb_InodeVersion = 0x206;
  good.sb_binodeblksize = 1024;
  put_sb(good);
  ASSERT_EQ(get(), 0);
  const superblock_t before = *icSB;
  std::vector<std::string> msgs;
  // The hook must be a plain function pointer, so the lambda can't capture `msgs` and reaches it
  // through this static.
  static std::vector<std::string>* sink;
  sink = &msgs;
  msg_hook_fn saved = lib_hooks.msg_hook;
  lib_hooks.msg_hook = [](int level, const char* text) {
    sink->push_back(std::to_string(level) + ":" + text);
  };
  uint8_t* b = disk.plain.data() + 128 * 4096;
  struct Case {
    const char* what;
    void (*spoil)(uint8_t*);
    const char* reason;
  } cases[] = {
      // 1024 becomes 0, which would read every container inode as 512 bytes.
      {"a bit of sb_binodeblksize", [](uint8_t* p) { p[SB_BINODEBLKSIZE_OFF + 2] ^= 0x04; },
       "Super Block checksum corrupt"},
      {"a bit of sb_FreeDinodes", [](uint8_t* p) { p[SB_FREEDINODES_OFF + 7] ^= 0x01; },
       "Super Block checksum corrupt"},
      {"a bit of the zero tail", [](uint8_t* p) { p[511] ^= 0x80; }, "Super Block checksum corrupt"},
      {"the marker, resummed",
       [](uint8_t* p) {
         // The marker changes, then the sum word is zeroed and refilled with the negated sum of
         // the rest. The block again adds to 0, so only the marker test can refuse it.
         p[7] = '1';
         md::put_be32(p, SB_SUM_OFF, 0);
         md::put_be32(p, SB_SUM_OFF, 0u - meta_cksum(p, 512));
       },
       "Super Block marker corrupt"},
      {"an all-zero block", [](uint8_t* p) { std::memset(p, 0, 512); }, "Super Block marker corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_sb(good);
    c.spoil(b);
    msgs.clear();
    errno = 0;
    // Each refusal returns -1 with `W_EINVAL` and logs exactly one level-3 line naming the reason.
    EXPECT_EQ(get(), -1);
    EXPECT_EQ(errno, W_EINVAL);
    EXPECT_EQ(std::memcmp(icSB, &before, sizeof before), 0);
    EXPECT_EQ(sb_format_flag, 1);
    EXPECT_EQ(binodeblksize, 1024u);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], std::string("3:sb_get: ") + c.reason + "\n");
  }
  // Every single-bit flip of the sound block is refused.
  for (int bit = 0; bit < 512 * 8; ++bit) {
    put_sb(good);
    // Bit numbering runs from the top bit of each byte: bit 13 flips 0x04 of byte 1.
    b[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    ASSERT_EQ(get(), -1) << "bit " << bit;
  }
  EXPECT_EQ(std::memcmp(icSB, &before, sizeof before), 0);
  lib_hooks.msg_hook = saved;
}

// Seqnos, `sb_binodeblksize` and `sb_csid` print in decimal and the other numbers in hex. The
// marker also shows as text.
TEST_F(SbTest, PrinterText) {
  put_sb(sample());
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  read_super_block(f);
  fclose(f);
  std::string s(text, len);
  free(text);
  EXPECT_EQ(s,
            "\nSuper Block\n"
            "    sb_marker             = 0x5375506552243230 [SuPeR$20]\n"
            "    sb_Epoch              = 0x102030405060708\n"
            "    sb_FsStatus           = 0x41\n"
            "    sb_NumDinodes         = 0x10000\n"
            "    sb_FreeDinodes        = 0x8000\n"
            "    sb_InodeVersion       = 0x205 - Ombrix 2.2 named streams inode version (0x205)\n"
            "    sb_FreeListBlocks     = 0x3\n"
            "    sb_NextInodeChunk     = 0x4\n"
            "    sb_FreeDinodeRotor    = 0x5\n"
            "    sb_NTSecurityIdxInode = 0x6\n"
            "    sb_NTSecurityDatInode = 0x7\n"
            "    sb_QuotaInode         = 0x8\n"
            "    sb_IDDBInode          = 0x9\n"
            "    sb_ClientWOpens       = 0xa\n"
            "    sb_DumpSeqno          = 11\n"
            "    sb_RJseqno            = 12\n"
            "    sb_sum                = " +
                hex(md::get_be32(disk.plain.data() + 128 * 4096, 68)) +
                "\n"
                "    sb_binodeblksize      = 512\n"
                "    sb_csid               = 13\n"
                "    sb_snapnodehead       = 0xabcdef\n"
                "(okay)\n");
  // Byte 20 starts a big-endian word, since 20 % 4 == 0. Flipping its top bit moves that word, and
  // so the block's sum, by 0x80000000, which is the figure the printer reports.
  disk.plain[128 * 4096 + 20] ^= 0x80;
  f = open_memstream(&text, &len);
  read_super_block(f);
  fclose(f);
  s.assign(text, len);
  free(text);
  // A damaged block is refused, then shown as stored.
  EXPECT_EQ(s.rfind("\nError -1 Reading Super Block\n"
                    "Super Block checksum corrupt; the block as stored:\n"
                    "\nSuper Block\n", 0),
            0u)
      << s;
  EXPECT_NE(s.find("**INCORRECT** (0x80000000)\n"), std::string::npos) << s;
  // When the read itself fails, only the error line is printed and no block follows.
  disk.short_after = 0;
  f = open_memstream(&text, &len);
  read_super_block(f);
  fclose(f);
  s.assign(text, len);
  free(text);
  EXPECT_EQ(s, "\nError -1 Reading Super Block\n");
}

// Counts calls of `trans_layer.item_unlocked`, which fires when the transaction's last hold is
// released on a clean record.
int g_unlocked = 0;
void unlocked_hook(trans_item_t*) { ++g_unlocked; }

// Probes from a fresh thread, so the answer tells whether a thread other than the holder could
// take the write lock now.
bool lock_is_free() {
  bool free_now = false;
  std::thread t([&] {
    if (rdwrlk_trywlock(&sb_lock) == 0) {
      free_now = true;
      rdwrlk_wunlock(&sb_lock);
    }
  });
  t.join();
  return free_now;
}

TEST_F(SbTest, TransactionTakesTheWriteLockTwice) {
  auto* tp = reinterpret_cast<trans_t*>(0x1000);
  trans_item_rec_t record{};
  auto* rec = &record;
  g_unlocked = 0;
  trans_layer.item_unlocked = unlocked_hook;
  icSB->sb_FreeDinodes = 99;
  // The same transaction taking the write lock twice counts 2. The first take keeps `tp` and a
  // rollback copy of the in-core superblock, here with `sb_FreeDinodes` 99.
  sb_rwlock(tp, SB_LOCK_WRITE);
  sb_rwlock(tp, SB_LOCK_WRITE);
  EXPECT_EQ(sb_lock_count, 2);
  EXPECT_EQ(sb_itemp->sb_rollback_tp, tp);
  EXPECT_EQ(sb_itemp->sb_rollback_data->sb_FreeDinodes, 99u);
  sb_itemp->sb_tirp = rec;
  record.tir_flags = TIR_INUSE;
  // The first release only counts down. The second, with a record marked just `TIR_INUSE`, frees
  // the lock, clears the rollback owner and calls `item_unlocked` once.
  sb_rwunlock(tp, SB_LOCK_WRITE);
  EXPECT_FALSE(lock_is_free());
  sb_rwunlock(tp, SB_LOCK_WRITE);
  EXPECT_TRUE(lock_is_free()) << "clean record: released";
  EXPECT_EQ(sb_itemp->sb_rollback_tp, nullptr);
  EXPECT_EQ(g_unlocked, 1);

  sb_rwlock(tp, SB_LOCK_WRITE);
  // A read request from the write holder counts up instead of waiting on itself.
  sb_rwlock(tp, SB_LOCK_READ);  // counts up for the holder
  EXPECT_EQ(sb_lock_count, 2);
  sb_rwunlock(tp, SB_LOCK_READ);
  sb_itemp->sb_tirp = rec;
  record.tir_flags = TIR_INUSE | TIR_DIRTY;
  // With `TIR_DIRTY` set, the last release keeps the lock so the commit still holds it. The
  // commit's own release with a null transaction frees it and clears `sb_tp`.
  sb_rwunlock(tp, SB_LOCK_WRITE);
  EXPECT_FALSE(lock_is_free()) << "dirty record keeps the lock for the commit";
  sb_rwunlock(nullptr, SB_LOCK_WRITE);  // the item's unlock at commit
  EXPECT_TRUE(lock_is_free());
  EXPECT_EQ(sb_itemp->sb_tp, nullptr);
}

TEST_F(SbTest, ReleaseByAnotherThreadFails) {
  sb_rwlock(nullptr, SB_LOCK_WRITE);
  // The death test runs in a child process, so the lock taken here is still held by this thread
  // afterward and is released normally.
  EXPECT_DEATH(
      {
        std::thread t([] { sb_rwunlock(nullptr, SB_LOCK_WRITE); });
        t.join();
      },
      "RDWRLK_MYWLOCK");
  sb_rwunlock(nullptr, SB_LOCK_WRITE);
}

// A second reader on another thread gets the lock while the first still holds it.
TEST_F(SbTest, ReadersShare) {
  sb_rwlock(nullptr, SB_LOCK_READ);
  bool got = false;
  std::thread t([&] {
    sb_rwlock(nullptr, SB_LOCK_READ);
    got = true;
    sb_rwunlock(nullptr, SB_LOCK_READ);
  });
  t.join();
  EXPECT_TRUE(got);
  sb_rwunlock(nullptr, SB_LOCK_READ);
  EXPECT_TRUE(lock_is_free());
}

}  // namespace
