// meta_cksum: the sum, modulo 2^32, of a block's big-endian 32-bit words.
//
// The words may be added in any order, so the sum is taken in wide lanes:
// each lane adds the byte-swapped words that fall in it, and the lanes are
// added at the end. On x86-64 the lanes are SSE2 registers (always there)
// or, where the processor has AVX2, AVX2 registers; elsewhere two 32-bit
// halves of a 64-bit word. Bytes past the last whole word are not summed.
#include <cstdint>
#include <cstring>

#include "metadata/inode/binodecnv.h"
#include "metadata/inode/binodecnv_bytes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

uint32_t sum_words(const uint8_t* p, uint32_t left) {
  uint32_t sum = 0;
  for (; left >= 4; p += 4, left -= 4) sum += md::get_be32(p, 0);
  return sum;
}

// Two words at a time: the halves of a byte-swapped 64-bit load, each in an
// accumulator of its own that cannot overflow.
uint32_t sum_portable(const void* block, uint32_t nbytes) {
  const auto* p = static_cast<const uint8_t*>(block);
  uint32_t left = nbytes & ~3u;
  uint64_t hi = 0, lo = 0;
  for (; left >= 8; p += 8, left -= 8) {
    const uint64_t w = md::get_be64(p, 0);
    hi += w >> 32;
    lo += w & 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(hi + lo) + sum_words(p, left);
}

#if defined(__x86_64__)

// The four words of v, each byte-swapped.
inline __m128i swap_words(__m128i v) {
  v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
}

inline uint32_t lanes_total(__m128i v) {
  uint32_t t[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(t), v);
  return t[0] + t[1] + t[2] + t[3];
}

uint32_t sum_sse2(const void* block, uint32_t nbytes) {
  const auto* p = static_cast<const uint8_t*>(block);
  uint32_t left = nbytes & ~3u;
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
  for (; left >= 64; p += 64, left -= 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    a0 = _mm_add_epi32(a0, swap_words(_mm_loadu_si128(v)));
    a1 = _mm_add_epi32(a1, swap_words(_mm_loadu_si128(v + 1)));
    a2 = _mm_add_epi32(a2, swap_words(_mm_loadu_si128(v + 2)));
    a3 = _mm_add_epi32(a3, swap_words(_mm_loadu_si128(v + 3)));
  }
  for (; left >= 16; p += 16, left -= 16)
    a0 = _mm_add_epi32(a0, swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
  return lanes_total(_mm_add_epi32(_mm_add_epi32(a0, a1), _mm_add_epi32(a2, a3))) +
         sum_words(p, left);
}

__attribute__((target("avx2"))) uint32_t sum_avx2(const void* block, uint32_t nbytes) {
  const auto* p = static_cast<const uint8_t*>(block);
  uint32_t left = nbytes & ~3u;
  const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                        3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (; left >= 128; p += 128, left -= 128) {
    const auto* v = reinterpret_cast<const __m256i*>(p);
    a0 = _mm256_add_epi32(a0, _mm256_shuffle_epi8(_mm256_loadu_si256(v), swap));
    a1 = _mm256_add_epi32(a1, _mm256_shuffle_epi8(_mm256_loadu_si256(v + 1), swap));
    a2 = _mm256_add_epi32(a2, _mm256_shuffle_epi8(_mm256_loadu_si256(v + 2), swap));
    a3 = _mm256_add_epi32(a3, _mm256_shuffle_epi8(_mm256_loadu_si256(v + 3), swap));
  }
  for (; left >= 32; p += 32, left -= 32)
    a0 = _mm256_add_epi32(
        a0, _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), swap));
  const __m256i a = _mm256_add_epi32(_mm256_add_epi32(a0, a1), _mm256_add_epi32(a2, a3));
  return lanes_total(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1))) +
         sum_words(p, left);
}

using sum_fn = uint32_t (*)(const void*, uint32_t);
sum_fn pick() { return __builtin_cpu_supports("avx2") ? sum_avx2 : sum_sse2; }

#endif

}  // namespace

uint32_t meta_cksum(const void* block, uint32_t nbytes) {
#if defined(__x86_64__)
  static const sum_fn sum = pick();
  return sum(block, nbytes);
#else
  return sum_portable(block, nbytes);
#endif
}

#ifdef XRFS_TESTING
int meta_cksum_ways_for_test(const meta_cksum_way** out) {
  static const meta_cksum_way ways[] = {
      {"portable", sum_portable},
#if defined(__x86_64__)
      {"sse2", sum_sse2},
      {"avx2", sum_avx2},
#endif
  };
  int n = static_cast<int>(sizeof ways / sizeof ways[0]);
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2")) --n;
#endif
  *out = ways;
  return n;
}
#endif
