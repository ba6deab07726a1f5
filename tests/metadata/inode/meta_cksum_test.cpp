// meta_cksum against the plain word loop it replaced, for every length up to
// a journal block and every alignment of the block in memory, with each way
// the sum can be taken on this processor (the one meta_cksum picks among
// them).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "metadata/inode/binodecnv.h"

namespace {

// The sum as first written: eight words a round while 32 or more bytes
// remain, then one word at a time.
uint32_t model(const uint8_t* p, uint32_t nbytes) {
  uint32_t sum = 0;
  uint32_t left = nbytes & ~3u;
  while (left >= 32) {
    for (int i = 0; i < 8; ++i)
      sum += uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
             p[4 * i + 3];
    p += 32;
    left -= 32;
  }
  for (; left >= 4; p += 4, left -= 4)
    sum += uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  return sum;
}

TEST(MetaChecksum, EveryWayMatchesTheWordLoopAtEveryLengthAndAlignment) {
  const meta_cksum_way* ways = nullptr;
  const int n = meta_cksum_ways_for_test(&ways);
  ASSERT_GE(n, 1);
  // Random bytes, then bytes of all ones (every word carries out of the sum).
  std::mt19937 rng(20241215);
  for (int fill = 0; fill < 2; ++fill) {
    std::vector<uint8_t> buf(4096 + 64 + 8);
    for (auto& b : buf) b = fill ? 0xFF : uint8_t(rng());
    for (uint32_t align = 0; align < 64; ++align) {
      const uint8_t* p = buf.data() + align;
      for (uint32_t len = 0; len <= 4096; ++len) {
        const uint32_t want = model(p, len);
        for (int w = 0; w < n; ++w)
          ASSERT_EQ(ways[w].sum(p, len), want)
              << ways[w].name << ", length " << len << ", alignment " << align << ", fill " << fill;
        ASSERT_EQ(meta_cksum(p, len), want) << "length " << len << ", alignment " << align;
      }
    }
  }
}

// A block that stores the negated sum of its other words sums to 0 whatever
// way is taken, and a single flipped bit anywhere shows.
TEST(MetaChecksum, ASealedBlockSumsToZeroAndABitFlipShows) {
  std::vector<uint8_t> b(512);
  std::mt19937 rng(7);
  for (auto& x : b) x = uint8_t(rng());
  const uint32_t s = 0u - model(b.data() + 4, 508);
  b[0] = uint8_t(s >> 24), b[1] = uint8_t(s >> 16), b[2] = uint8_t(s >> 8), b[3] = uint8_t(s);
  EXPECT_EQ(meta_cksum(b.data(), 512), 0u);
  for (size_t bit = 0; bit < 512 * 8; bit += 37) {
    b[bit / 8] ^= uint8_t(1u << (bit % 8));
    EXPECT_NE(meta_cksum(b.data(), 512), 0u) << "bit " << bit;
    b[bit / 8] ^= uint8_t(1u << (bit % 8));
  }
}

}  // namespace
