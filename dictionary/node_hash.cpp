// dictionary/node_hash.cpp: the process's secret for the index hash.
// Drawn once, before main (or as the library loads), and never changed:
// every stored hash (the index cells, the token lists' keys) depends on it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>

#include "dictionary/node_hash.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define QX_HASH_WIDE 1
#include <immintrin.h>
#endif

namespace {

// A 64-bit mix (splitmix64's finaliser) for the fallback below.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The secret comes from the system's random source; should that be
// missing, the clock and the addresses the loader chose still make it differ
// from run to run.
NodeHashSecret DrawSecret() {
  int local = 0;
  uint64_t k0 = Mix((uint64_t)std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t k1 = Mix(k0 ^ (uint64_t)(uintptr_t)&local ^ ((uint64_t)(uintptr_t)&Mix << 17));
  try {
    std::random_device source;
    for (int i = 0; i < 2; i++) {
      k0 = (k0 << 32 | k0 >> 32) ^ (uint64_t)source();
      k1 = (k1 << 32 | k1 >> 32) ^ (uint64_t)source();
    }
  } catch (const std::exception&) {
    // Keep the fallback.
  }
  return NodeHashSecret{k0, k1};
}

}  // namespace

NodeHashSecret gNodeHashSecret = DrawSecret();

#if defined(QX_HASH_WIDE)
namespace {

// Four SipHash states side by side, one key in each 64-bit lane: the rounds
// of NodeHashRound, lane by lane.
#define QX_WIDE static inline __attribute__((target("avx2"), always_inline))

template <int Bits>
QX_WIDE __m256i RotateLanes(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi64(x, Bits), _mm256_srli_epi64(x, 64 - Bits));
}

struct WideState {
  __m256i v0, v1, v2, v3;
};

QX_WIDE void WideRound(WideState* s) {
  // Rotations by 16 and 32 bits move whole bytes.
  const __m256i by16 = _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13,
                                        6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13);
  s->v0 = _mm256_add_epi64(s->v0, s->v1);
  s->v1 = RotateLanes<13>(s->v1);
  s->v1 = _mm256_xor_si256(s->v1, s->v0);
  s->v0 = _mm256_shuffle_epi32(s->v0, _MM_SHUFFLE(2, 3, 0, 1));
  s->v2 = _mm256_add_epi64(s->v2, s->v3);
  s->v3 = _mm256_shuffle_epi8(s->v3, by16);
  s->v3 = _mm256_xor_si256(s->v3, s->v2);
  s->v0 = _mm256_add_epi64(s->v0, s->v3);
  s->v3 = RotateLanes<21>(s->v3);
  s->v3 = _mm256_xor_si256(s->v3, s->v0);
  s->v2 = _mm256_add_epi64(s->v2, s->v1);
  s->v1 = RotateLanes<17>(s->v1);
  s->v1 = _mm256_xor_si256(s->v1, s->v2);
  s->v2 = _mm256_shuffle_epi32(s->v2, _MM_SHUFFLE(2, 3, 0, 1));
}

QX_WIDE uint64_t LoadWord(const char* at) {
  uint64_t word;
  memcpy(&word, at, sizeof word);
  return word;
}

// The keys spans[which[0..3]], each of Words whole 8-byte words and 0 to 7
// bytes more; the hashes of the first `lanes` of them go to hashes.
template <int Words>
QX_WIDE void HashFour(const char* text, const NodeHashSpan* spans, const int16_t* which,
                      int lanes, uint32_t* hashes) {
  const NodeHashSpan s0 = spans[which[0]], s1 = spans[which[1]], s2 = spans[which[2]],
                     s3 = spans[which[3]];
  const char* a0 = text + s0.start;
  const char* a1 = text + s1.start;
  const char* a2 = text + s2.start;
  const char* a3 = text + s3.start;
  WideState s;
  s.v0 = _mm256_set1_epi64x((long long)(gNodeHashSecret.k0 ^ 0x736f6d6570736575ull));
  s.v1 = _mm256_set1_epi64x((long long)(gNodeHashSecret.k1 ^ 0x646f72616e646f6dull));
  s.v2 = _mm256_set1_epi64x((long long)(gNodeHashSecret.k0 ^ 0x6c7967656e657261ull));
  s.v3 = _mm256_set1_epi64x((long long)(gNodeHashSecret.k1 ^ 0x7465646279746573ull));
  for (int j = 0; j < Words; j++) {
    const __m256i m =
        _mm256_setr_epi64x((long long)LoadWord(a0 + 8 * j), (long long)LoadWord(a1 + 8 * j),
                           (long long)LoadWord(a2 + 8 * j), (long long)LoadWord(a3 + 8 * j));
    s.v3 = _mm256_xor_si256(s.v3, m);
    WideRound(&s);
    s.v0 = _mm256_xor_si256(s.v0, m);
  }
  // The last word: the bytes kept (a shift of 64 clears them all) and the
  // length in the top byte.
  const __m256i lengths = _mm256_setr_epi64x(s0.length, s1.length, s2.length, s3.length);
  const __m256i shift =
      _mm256_sub_epi64(_mm256_set1_epi64x(64 + 64 * Words), _mm256_slli_epi64(lengths, 3));
  const __m256i mask = _mm256_srlv_epi64(_mm256_set1_epi64x(-1), shift);
  const __m256i bytes = _mm256_setr_epi64x(
      (long long)LoadWord(a0 + 8 * Words), (long long)LoadWord(a1 + 8 * Words),
      (long long)LoadWord(a2 + 8 * Words), (long long)LoadWord(a3 + 8 * Words));
  const __m256i last =
      _mm256_or_si256(_mm256_and_si256(bytes, mask), _mm256_slli_epi64(lengths, 56));
  s.v3 = _mm256_xor_si256(s.v3, last);
  WideRound(&s);
  s.v0 = _mm256_xor_si256(s.v0, last);
  s.v2 = _mm256_xor_si256(s.v2, _mm256_set1_epi64x(0xff));
  WideRound(&s);
  WideRound(&s);
  WideRound(&s);
  __m256i h = _mm256_xor_si256(_mm256_xor_si256(s.v0, s.v1), _mm256_xor_si256(s.v2, s.v3));
  h = _mm256_xor_si256(h, _mm256_srli_epi64(h, 32));
  // The low half of each lane, in lane order.
  const __m128i low = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(h, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  if (lanes == 4) {
    hashes[which[0]] = (uint32_t)_mm_cvtsi128_si32(low);
    hashes[which[1]] = (uint32_t)_mm_extract_epi32(low, 1);
    hashes[which[2]] = (uint32_t)_mm_extract_epi32(low, 2);
    hashes[which[3]] = (uint32_t)_mm_extract_epi32(low, 3);
    return;
  }
  alignas(16) uint32_t folded[4];
  _mm_store_si128((__m128i*)folded, low);
  for (int k = 0; k < lanes; k++) hashes[which[k]] = folded[k];
}

// Keys of up to 31 bytes (0 to 3 whole words) are sorted by their number of
// whole words, a block of spans at a time, and hashed four by four (the
// last four of a kind filled up with its first); longer ones one by one.
__attribute__((target("avx2"))) void HashWide(const char* text, const NodeHashSpan* spans,
                                              int32_t count, uint32_t* hashes) {
  const int32_t kBlock = 256;
  int16_t byWords[4][kBlock + 3];
  for (int32_t first = 0; first < count; first += kBlock) {
    const int32_t n = count - first < kBlock ? count - first : kBlock;
    const NodeHashSpan* block = spans + first;
    uint32_t* out = hashes + first;
    int32_t filled[4] = {0, 0, 0, 0};
    for (int32_t i = 0; i < n; i++) {
      const int length = block[i].length;
      if ((unsigned)length >= 32u) {
        out[i] = NodeHashKeyPadded(text + block[i].start, (size_t)(length < 0 ? 0 : length));
        continue;
      }
      const int words = length >> 3;
      byWords[words][filled[words]++] = (int16_t)i;
    }
    for (int words = 0; words < 4; words++) {
      const int32_t kind = filled[words];
      if (kind == 0) continue;
      int16_t* which = byWords[words];
      for (int32_t k = kind; k < kind + 3; k++) which[k] = which[0];
      for (int32_t g = 0; g < kind; g += 4) {
        const int lanes = kind - g < 4 ? kind - g : 4;
        switch (words) {
          case 0: HashFour<0>(text, block, which + g, lanes, out); break;
          case 1: HashFour<1>(text, block, which + g, lanes, out); break;
          case 2: HashFour<2>(text, block, which + g, lanes, out); break;
          default: HashFour<3>(text, block, which + g, lanes, out); break;
        }
      }
    }
  }
}

bool HasWideHash() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

const bool kWideHash = HasWideHash();

}  // namespace
#endif

void NodeHashKeysPadded(const char* text, const NodeHashSpan* spans, int32_t count,
                        uint32_t* hashes) {
#if defined(QX_HASH_WIDE)
  if (kWideHash && count >= 4) {
    HashWide(text, spans, count, hashes);
    return;
  }
#endif
  for (int32_t i = 0; i < count; i++)
    hashes[i] = NodeHashKeyPadded(text + spans[i].start, (size_t)spans[i].length);
}
