// The keyed digest of shared-secret authentication.
//
// RFC 1321 MD5 with two changes that every peer of a cluster shares: after the
// standard initial chaining words are set, A and D are XOR-ed with the first
// seed and B and C with the second; and the padding bytes that go before the
// 64-bit bit count come from the system's own 64-byte table
// (md5_keyed_padding) instead of MD5's 0x80 0x00... string. The digest is
// MD5 again when both seeds are zero and the standard padding is given to
// md5_keyed_final_with.
//
// The client library and the stand-in cluster peer both use this module; it
// is the only code they share, so the table must never change.
// The context belongs to its caller; no state is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_keyed_ctx {
  uint32_t state[4];    // chaining words A, B, C, D
  uint32_t count[2];    // bit count, low word first
  uint8_t buffer[64];   // bytes of the block being filled
  uint32_t buffered;    // bytes held in buffer
};

// The system's padding table. Only its first 56 bytes matter for the
// 64-byte key-block input (the second block is pad[0..55] and the bit count).
extern const uint8_t md5_keyed_padding[64];

void md5_keyed_init(md5_keyed_ctx* ctx, uint32_t seed1, uint32_t seed2);
void md5_keyed_update(md5_keyed_ctx* ctx, const void* data, size_t count);
// Pads with md5_keyed_padding, writes the 16-byte digest and clears ctx.
void md5_keyed_final(uint8_t digest[16], md5_keyed_ctx* ctx);
// The same with another padding table (tests compare with plain MD5).
void md5_keyed_final_with(uint8_t digest[16], md5_keyed_ctx* ctx, const uint8_t padding[64]);

// The digest of a 16-word key block as the protocol uses it: the words go in
// as little-endian bytes, and d[0..3] are the digest read as four
// little-endian words.
void md5_keyed_key_block(const uint32_t key[16], uint32_t seed1, uint32_t seed2, uint32_t d[4]);
