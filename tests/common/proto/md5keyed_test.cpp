// The keyed digest against OpenSSL's MD5 as an oracle, and the key block.
// The low-level MD5 calls (deprecated, still shipped) let the oracle run the
// compression function from chosen chaining words.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/proto/auth.h"
#include "common/proto/md5keyed.h"

namespace {

// Plain MD5 from libcrypto.
void oracle_md5(const uint8_t* data, size_t len, uint8_t out[16]) {
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(data, len, out, &n, EVP_md5(), nullptr), 1);
  ASSERT_EQ(n, 16u);
}

// MD5's own padding: 0x80 and zeros.
const uint8_t kStandardPad[64] = {0x80};

TEST(KeyedDigest, IsMd5WithZeroSeedsAndStandardPadding) {
  std::mt19937 rng(7);
  // Lengths around the block and padding boundaries, fed in uneven pieces.
  for (size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 200u}) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = uint8_t(rng());
    md5_keyed_ctx ctx;
    md5_keyed_init(&ctx, 0, 0);
    size_t pos = 0, step = 1;
    while (pos < len) {
      size_t n = std::min(step, len - pos);
      md5_keyed_update(&ctx, data.data() + pos, n);
      pos += n;
      step = step * 3 + 1;
    }
    uint8_t mine[16], oracle[16];
    md5_keyed_final_with(mine, &ctx, kStandardPad);
    oracle_md5(data.data(), len, oracle);
    EXPECT_EQ(0, memcmp(mine, oracle, 16)) << "length " << len;
  }
}

TEST(KeyedDigest, KeyBlockWordsGoInLittleEndian) {
  uint32_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = 0x01020304u * uint32_t(i + 1);
  uint8_t bytes[64];
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 4; ++j) bytes[4 * i + j] = uint8_t(key[i] >> (8 * j));
  md5_keyed_ctx ctx;
  md5_keyed_init(&ctx, 0, 0);
  md5_keyed_update(&ctx, bytes, 64);
  uint8_t plain[16];
  md5_keyed_final_with(plain, &ctx, kStandardPad);
  uint8_t oracle[16];
  oracle_md5(bytes, 64, oracle);
  ASSERT_EQ(0, memcmp(plain, oracle, 16));

  // The protocol's form: the system's padding, d0..d3 read little-endian.
  uint32_t d[4];
  md5_keyed_key_block(key, 0, 0, d);
  md5_keyed_init(&ctx, 0, 0);
  md5_keyed_update(&ctx, bytes, 64);
  uint8_t keyed[16];
  md5_keyed_final(keyed, &ctx);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(d[i], uint32_t(keyed[4 * i]) | uint32_t(keyed[4 * i + 1]) << 8 |
                        uint32_t(keyed[4 * i + 2]) << 16 | uint32_t(keyed[4 * i + 3]) << 24);
  // The system's padding differs from MD5's in the bytes that matter.
  EXPECT_NE(0, memcmp(keyed, oracle, 16));
}

TEST(KeyedDigest, SeedsChangeTheInitialWords) {
  uint32_t key[16] = {1, 2, 3};
  uint32_t a[4], b[4], c[4];
  md5_keyed_key_block(key, 0, 0, a);
  md5_keyed_key_block(key, 1, 0, b);
  md5_keyed_key_block(key, 0, 1, c);
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  EXPECT_NE(0, memcmp(a, c, sizeof a));
  EXPECT_NE(0, memcmp(b, c, sizeof a));
}

// The protocol's digest rebuilt from libcrypto's MD5 compression function:
// initial words A, D XOR seed1 and B, C XOR seed2; block 1 = the key words in
// little-endian order; block 2 = padding bytes 0..55 and the 64-bit bit count
// 512; d0..d3 = A, B, C, D.
TEST(KeyedDigest, MatchesTheCompressionOracle) {
  std::mt19937 rng(11);
  for (int round = 0; round < 8; ++round) {
    uint32_t key[16];
    for (auto& w : key) w = uint32_t(rng());
    uint32_t s1 = round == 0 ? 0 : uint32_t(rng()), s2 = round == 1 ? 0 : uint32_t(rng());
    MD5_CTX c;
    MD5_Init(&c);
    c.A ^= s1;
    c.D ^= s1;
    c.B ^= s2;
    c.C ^= s2;
    uint8_t block[64];
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 4; ++j) block[4 * i + j] = uint8_t(key[i] >> (8 * j));
    MD5_Transform(&c, block);
    memcpy(block, md5_keyed_padding, 56);
    const uint8_t bits[8] = {0x00, 0x02, 0, 0, 0, 0, 0, 0};  // 512, little-endian
    memcpy(block + 56, bits, 8);
    MD5_Transform(&c, block);
    const uint32_t want[4] = {c.A, c.B, c.C, c.D};
    uint32_t d[4];
    md5_keyed_key_block(key, s1, s2, d);
    EXPECT_EQ(0, memcmp(d, want, sizeof d)) << "round " << round;
  }
}

// Peers of other builds check these digests: the padding table and the
// seeding must never change. Pinned from this implementation.
TEST(KeyedDigest, PinnedVector) {
  uint32_t key[16];
  auth_key_block_from_line("Secret42", key);
  uint32_t d[4];
  md5_keyed_key_block(key, 0x12345678, 0x9abcdef0, d);
  const uint32_t pinned[4] = {0xea81ba6f, 0x54db0820, 0x68393eca, 0xe2adb53c};
  EXPECT_EQ(0, memcmp(d, pinned, sizeof d))
      << std::hex << d[0] << " " << d[1] << " " << d[2] << " " << d[3];
}

TEST(KeyBlock, FromTheSecretLine) {
  uint32_t k[16];
  auth_key_block_from_line("ab", k);
  EXPECT_EQ(k[0], uint32_t('a'));
  EXPECT_EQ(k[1], uint32_t('b'));
  for (int i = 2; i < 16; ++i) EXPECT_EQ(k[i], 0u);
  uint32_t same[16];
  auth_key_block_from_line("ab!? \t\n", same);
  EXPECT_EQ(0, memcmp(k, same, sizeof k));

  // Only the first 64 characters count; position i adds c << (i / 4).
  std::string seventy(70, 'Z');
  auth_key_block_from_line(seventy.c_str(), k);
  for (int w = 0; w < 16; ++w) {
    uint32_t want = 0;
    for (int i = w; i < 64; i += 16) want += uint32_t('Z') << (i / 4);
    EXPECT_EQ(k[w], want) << w;
  }
  // Bytes above 0x7F never count, whatever the locale says.
  auth_key_block_from_line("\xc3\xa9", k);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(k[i], 0u);
}

}  // namespace
