// Keyed MD5 variant; see md5keyed.h.
#include "common/proto/md5keyed.h"

#include <cstring>

// Fixed for the life of the protocol: every peer that checks a digest pads
// with these bytes.
const uint8_t md5_keyed_padding[64] = {
    0x80, 0x5a, 0x3c, 0xe1, 0x27, 0x9b, 0x46, 0xd8, 0x11, 0x6f, 0xa3, 0x0e, 0xc5, 0x72, 0x38, 0xbd,
    0x94, 0x2b, 0xf0, 0x63, 0x1d, 0xae, 0x57, 0xc9, 0x08, 0x7e, 0xe4, 0x35, 0x9a, 0x41, 0xd2, 0x6c,
    0xb7, 0x13, 0x88, 0x5e, 0xfa, 0x21, 0x66, 0xcd, 0x3f, 0x90, 0x0b, 0xe8, 0x74, 0xa9, 0x52, 0x1c,
    0xdb, 0x47, 0x85, 0x3a, 0xf6, 0x29, 0x6b, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

namespace {

// n must lie in 1..31, because n of 0 would shift by 32, which is undefined; every entry of kShift
// is between 4 and 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word byte by byte, so the result does not depend on the host's byte order.
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Per-step shift amounts and sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Compresses one 64-byte block into the four-word state. The block is read as 16 little-endian
// words, and each of the 64 steps mixes one of them, x[g], with the step's constant and rotation.
// Each group of 16 steps has its own mixing function and word order; for example, step 17 takes
// word (5*17+1)%16 = 6.
void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = get_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Shifts the registers along: only b gets a new value, and the old d becomes a.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
    a = t;
  }
  // Adding each block's result to the state, modulo 2^32, chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

// Each standard starting word is XORed with a seed: seed1 goes on words 0 and 3, seed2 on words 1
// and 2.
void md5_keyed_init(md5_keyed_ctx* ctx, uint32_t seed1, uint32_t seed2) {
  ctx->state[0] = 0x67452301u ^ seed1;
  ctx->state[1] = 0xefcdab89u ^ seed2;
  ctx->state[2] = 0x98badcfeu ^ seed2;
  ctx->state[3] = 0x10325476u ^ seed1;
  ctx->count[0] = ctx->count[1] = 0;
  ctx->buffered = 0;
  memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// The bit count is kept as 64 bits across two words, with count[0] low, and wraps modulo 2^64.
// Bytes wait in buffer until 64 have gathered. For example, with 60 buffered and count 10, four
// bytes complete a block and are transformed, and six stay for the next call or final.
void md5_keyed_update(md5_keyed_ctx* ctx, const void* data, size_t count) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint64_t bits = (uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + uint64_t(count) * 8;
  ctx->count[0] = uint32_t(bits);
  ctx->count[1] = uint32_t(bits >> 32);
  while (count > 0) {
    size_t take = 64 - ctx->buffered;
    if (take > count) take = count;
    memcpy(ctx->buffer + ctx->buffered, in, take);
    ctx->buffered += uint32_t(take);
    in += take;
    count -= take;
    if (ctx->buffered == 64) {
      transform(ctx->state, ctx->buffer);
      ctx->buffered = 0;
    }
  }
}

// The bit count is taken first because the padding's own update would add to it. pad_len is at
// most 64, the size of padding. With 10 buffered, 46 bytes pad to 56 and the count fills one
// block. With 60 buffered, 60 bytes pad to 120 and two blocks follow.
void md5_keyed_final_with(uint8_t digest[16], md5_keyed_ctx* ctx, const uint8_t padding[64]) {
  uint8_t bits[8];
  put_le32(bits, ctx->count[0]);
  put_le32(bits + 4, ctx->count[1]);
  // Pad to 56 bytes modulo 64, then append the bit count taken before padding.
  uint32_t pad_len = ctx->buffered < 56 ? 56 - ctx->buffered : 120 - ctx->buffered;
  md5_keyed_update(ctx, padding, pad_len);
  md5_keyed_update(ctx, bits, 8);
  for (int i = 0; i < 4; ++i) put_le32(digest + 4 * i, ctx->state[i]);
  // The volatile stores keep the wipe from being dropped as dead writes. The context must be
  // initialised again before it is reused.
  volatile uint8_t* wipe = reinterpret_cast<volatile uint8_t*>(ctx);
  for (size_t i = 0; i < sizeof *ctx; ++i) wipe[i] = 0;
}

void md5_keyed_final(uint8_t digest[16], md5_keyed_ctx* ctx) {
  md5_keyed_final_with(digest, ctx, md5_keyed_padding);
}

// The 16 key words are hashed as 64 little-endian bytes, one data block and then a padding block.
// Reading the digest back little-endian makes d[i] equal to the final state[i].
void md5_keyed_key_block(const uint32_t key[16], uint32_t seed1, uint32_t seed2, uint32_t d[4]) {
  uint8_t bytes[64];
  for (int i = 0; i < 16; ++i) put_le32(bytes + 4 * i, key[i]);
  md5_keyed_ctx ctx;
  md5_keyed_init(&ctx, seed1, seed2);
  md5_keyed_update(&ctx, bytes, sizeof bytes);
  uint8_t digest[16];
  md5_keyed_final(digest, &ctx);
  for (int i = 0; i < 4; ++i) d[i] = get_le32(digest + 4 * i);
  // Clears the local byte image of the key before returning.
  volatile uint8_t* wipe = bytes;
  for (size_t i = 0; i < sizeof bytes; ++i) wipe[i] = 0;
}
