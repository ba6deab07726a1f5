// Recovery leaves out the bytes of an operation whose block a later one
// writes whole: random logs of whole and partial block writes, inode images
// and allocation-bitmap changes (whose bitmap place is read from a block the
// log also writes), some transactions never committed, replayed through
// caches of one to eight blocks, must leave every block as a plain replay of
// every committed operation in order does.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "journal_fixture.h"
#include "metadata/journal/jrn_recover.h"

namespace {

using jrn_test::abm_entry;
using jrn_test::buf_patch;
using jrn_test::JournalTest;
using jrn_test::LogBuf;

constexpr uint64_t L(uint32_t seq, uint32_t blk) { return TRANS_LSN_MAKE(seq, blk); }

// The bitmap places a PartInfo record may name, and the blocks the log
// writes (one of them the PartInfo block, one a bitmap).
constexpr uint64_t kBitmaps[] = {700, 710, 720};

struct Op {
  uint32_t type;
  uint64_t blk;
  uint32_t offset;
  std::vector<uint8_t> payload;
};
struct Tx {
  std::vector<Op> ops;
  bool committed;
};

class OverwriteTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    parti_ = icb.icb_parti_offs;
    set_bitmap(meta_block(parti_), 700);
    targets_ = {600, 601, parti_, 710};
    watched_ = {600, 601, parti_, 700, 710, 720};
  }
  static void set_bitmap(uint8_t* record, uint64_t start) {
    md::put_be64(record, 32, start);
    md::put_be32(record, 64, 0);
  }

  std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = uint8_t(rng_());
    return v;
  }
  uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }

  Op random_op() {
    const uint64_t blk = targets_[pick(uint32_t(targets_.size()))];
    // The PartInfo record's first 128 bytes change only with a whole write,
    // which names one of the bitmaps.
    const uint32_t low = blk == parti_ ? 128 : 0;
    switch (pick(5)) {
      case 0:
      case 1: {  // the whole block, sometimes with a patch after it
        std::vector<uint8_t> whole = random_bytes(kBs);
        if (blk == parti_) set_bitmap(whole.data(), kBitmaps[pick(3)]);
        std::vector<uint8_t> p;
        buf_patch(&p, 0, whole);
        if (pick(3) == 0) buf_patch(&p, low + pick(kBs - low - 64), random_bytes(1 + pick(63)));
        return {JOURNAL_OP_BUF, blk, 0, p};
      }
      case 2: {  // a few patches, the first often at the block's start
        std::vector<uint8_t> p;
        for (uint32_t k = 1 + pick(2); k > 0; --k) {
          const uint32_t off = low + (k > 1 && pick(2) ? 0 : pick(kBs - low - 1));
          buf_patch(&p, off, random_bytes(1 + pick(std::min<uint32_t>(600, kBs - off))));
        }
        return {JOURNAL_OP_BUF, blk, 0, p};
      }
      case 3:  // an inode image
        return {JOURNAL_OP_INODE, blk, 512 * (1 + pick(7)), random_bytes(512)};
      default: {  // bitmap bits of blocks below 4000 of group 0
        std::vector<uint8_t> p;
        for (uint32_t k = 1 + pick(2); k > 0; --k) {
          const uint64_t first = pick(3900);
          abm_entry(&p, pick(2) ? JOURNAL_ABM_SET : JOURNAL_ABM_CLEAR, 0, first, first + pick(99));
        }
        return {JOURNAL_OP_ABM, 0, 0, p};
      }
    }
  }

  // Writes the transactions into the log, buffer after buffer from block 0.
  void write_log(const std::vector<Tx>& txs) {
    uint32_t blk = 0;
    LogBuf* cur = nullptr;
    std::vector<LogBuf> done;
    auto flush = [&] {
      if (!cur) return;
      std::vector<uint8_t> b = cur->finish();
      place(b, blk);
      blk += uint32_t((b.size() + kBs - 1) / kBs);
      delete cur;
      cur = nullptr;
    };
    uint64_t tid = 1;
    for (const Tx& t : txs) {
      size_t need = 2 * 24 + JOURNAL_BUF_TRAILER_SIZE;
      for (const Op& o : t.ops) need += 40 + (o.payload.size() + 7) / 8 * 8;
      if (cur && cur->off + need > journal_max_buf()) flush();
      if (!cur) cur = new LogBuf(L(1, blk), L(1, 0));
      cur->trans(tid, JTH_FLAG_START, uint32_t(t.ops.size()));
      for (const Op& o : t.ops) cur->op(tid, o.type, 0, o.blk, o.offset, o.payload);
      if (t.committed) cur->trans(tid, JTH_FLAG_COMMIT, 0);
      ++tid;
    }
    flush();
  }

  // Every committed operation applied in order to the blocks as they were.
  std::map<uint64_t, std::vector<uint8_t>> model(const std::vector<Tx>& txs,
                                                 const std::vector<uint8_t>& before) {
    std::map<uint64_t, std::vector<uint8_t>> b;
    for (uint64_t w : watched_)
      b[w].assign(before.begin() + w * kBs, before.begin() + (w + 1) * kBs);
    uint64_t bitmap = 0;  // learnt at the first bitmap change, as recovery does
    for (const Tx& t : txs) {
      if (!t.committed) continue;
      for (const Op& o : t.ops) {
        const uint8_t* p = o.payload.data();
        if (o.type == JOURNAL_OP_INODE) {
          std::memcpy(b[o.blk].data() + o.offset, p, o.payload.size());
        } else if (o.type == JOURNAL_OP_BUF) {
          for (size_t at = 0; at + 8 <= o.payload.size();) {
            const uint32_t off = md::get_be32(p, at), len = md::get_be32(p, at + 4);
            std::memcpy(b[o.blk].data() + off, p + at + 8, len);
            at += 8 + len;
          }
        } else {
          if (!bitmap) bitmap = md::get_be64(b[parti_].data(), 32);
          for (size_t at = 0; at < o.payload.size(); at += 24) {
            const bool set = md::get_be32(p, at) == JOURNAL_ABM_SET;
            for (uint64_t k = md::get_be64(p, at + 8); k <= md::get_be64(p, at + 16); ++k) {
              uint8_t& byte = b[bitmap][k >> 3];
              const uint8_t bit = uint8_t(0x80 >> (k & 7));
              byte = set ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
            }
          }
        }
      }
    }
    return b;
  }

  std::mt19937_64 rng_{1};
  uint64_t parti_ = 0;
  std::vector<uint64_t> targets_, watched_;
};

TEST_F(OverwriteTest, ReplayLeavesEveryBlockAsThePlainReplayDoes) {
  make_journal(16, 512, kBs);
  const std::vector<uint8_t> meta0 = disk.meta, jrn0 = disk.jrn;
  int whole_rewrites = 0;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    rng_.seed(seed);
    disk.meta = meta0;
    disk.jrn = jrn0;
    std::vector<Tx> txs(4 + pick(20));
    std::map<uint64_t, int> whole;
    for (Tx& t : txs) {
      t.committed = pick(8) != 0;
      for (uint32_t k = 1 + pick(3); k > 0; --k) {
        t.ops.push_back(random_op());
        const Op& o = t.ops.back();
        if (o.type == JOURNAL_OP_BUF && md::get_be32(o.payload.data(), 4) == kBs && ++whole[o.blk] > 1)
          ++whole_rewrites;
      }
    }
    write_log(txs);
    const auto want = model(txs, meta0);
    const int bufs = int(1 + pick(8));
    jrn_recover_reset_for_test();
    uint64_t next = 0;
    ASSERT_EQ(recover(&next, bufs), 0) << "seed " << seed << (jrn_test::g_msgs.empty() ? "" : ": " + jrn_test::g_msgs.back());
    for (uint64_t w : watched_)
      ASSERT_EQ(std::memcmp(meta_block(w), want.at(w).data(), kBs), 0)
          << "block " << w << ", seed " << seed << ", " << txs.size() << " transactions, cache of "
          << bufs;
  }
  EXPECT_GT(whole_rewrites, 300) << "the logs rewrite blocks whole often enough to matter";
}

// The allocation-bitmap change between two whole writes of the PartInfo
// block finds its bitmap where the first write put it: that write's bytes
// are read through the cache, so they are copied although the second write
// replaces them.
TEST_F(OverwriteTest, ABitmapChangeReadsWhatTheWriteBeforeItPut) {
  make_journal(16, 64, kBs);
  LogBuf a(L(1, 0), L(1, 0));
  std::vector<uint8_t> first(kBs, 0), second(kBs, 0x5A), p1, p2, abm;
  set_bitmap(first.data(), 710);
  set_bitmap(second.data(), 720);
  buf_patch(&p1, 0, first);
  buf_patch(&p2, 0, second);
  abm_entry(&abm, JOURNAL_ABM_SET, 0, 8, 15);
  a.trans(1, JTH_FLAG_START, 1).op(1, JOURNAL_OP_BUF, 0, parti_, 0, p1).trans(1, JTH_FLAG_COMMIT, 0);
  a.trans(2, JTH_FLAG_START, 1).op(2, JOURNAL_OP_ABM, 0, 0, 0, abm).trans(2, JTH_FLAG_COMMIT, 0);
  a.trans(3, JTH_FLAG_START, 1).op(3, JOURNAL_OP_BUF, 0, parti_, 0, p2).trans(3, JTH_FLAG_COMMIT, 0);
  place(a.finish(), 0);
  uint64_t next = 0;
  ASSERT_EQ(recover(&next), 0);
  EXPECT_EQ(meta_block(710)[1], 0xFF) << "blocks 8-15 set in the bitmap the first write named";
  EXPECT_EQ(meta_block(700)[1], 0x00);
  EXPECT_EQ(meta_block(720)[1], 0x00);
  EXPECT_EQ(std::memcmp(meta_block(parti_), second.data(), kBs), 0);
}

}  // namespace
