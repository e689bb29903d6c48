/*
 * Compresses whole 64-byte blocks into SHA-256 states with the x86 SHA instructions; on other
 * architectures the block functions abort. Each of them loads the state into two registers once,
 * runs sixteen groups of four rounds per block, adds the state from before the block, and stores
 * the result after the last block. Padding and the initial state are the caller's job.
 */
#include "utils/sha256_blocks.hpp"

#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace stowly::utils::sha256 {

#if defined(__x86_64__)

// Enables the instructions only in the marked functions, so hasShaExtensions itself can run on a
// CPU without them. The helpers need the mark too, or the intrinsics would not compile there.
#define STOWLY_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// roundKey uses an aligned load, which faults on an address that is not a multiple of 16.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The rounds instruction works on the state as (A,B,E,F) and (C,D,G,H).
struct Lanes {
  __m128i abef;
  __m128i cdgh;
};

// From high lane to low, the shuffles give C,D,A,B and E,F,G,H; joining their halves gives A,B,E,F
// and C,D,G,H.
STOWLY_SHA_TARGET inline Lanes load(const std::uint32_t s[8]) {
  __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0xB1);
  __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 0x1B);
  return Lanes{_mm_alignr_epi8(dcba, efgh, 8), _mm_blend_epi16(efgh, dcba, 0xF0)};
}

// Reverses load: the shuffles give A,B,E,F and G,H,C,D from low lane to high, and the halves are
// joined back into A to D and E to H.
STOWLY_SHA_TARGET inline void store(const Lanes& l, std::uint32_t s[8]) {
  __m128i feba = _mm_shuffle_epi32(l.abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(l.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), _mm_alignr_epi8(dchg, feba, 8));
}

STOWLY_SHA_TARGET inline __m128i word4(const unsigned char* p, int i) {
  // SHA-256 reads its words big-endian, so the bytes of each 32-bit lane are reversed: 61 62 63 80
  // becomes 0x61626380.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
}

// The next four schedule words from the last sixteen (w[i & 3] is the oldest).
STOWLY_SHA_TARGET inline __m128i schedule(const __m128i w[4], int i) {
  // For i = 4, w[0] to w[3] hold words 0-15: msg1 combines words 0-4, the alignr adds words 9-12,
  // and msg2 finishes words 16-19 using 14 and 15.
  const __m128i t =
      _mm_add_epi32(_mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]), _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
  return _mm_sha256msg2_epu32(t, w[(i + 3) & 3]);
}

STOWLY_SHA_TARGET inline void rounds4(Lanes& l, __m128i wk) {
  // Each instruction does two rounds and returns the new ABEF, while the old ABEF becomes the new
  // CDGH. The two fields therefore swap roles after the first line and are back in place after the
  // second, which takes the upper two words of wk.
  l.cdgh = _mm_sha256rnds2_epu32(l.cdgh, l.abef, wk);
  l.abef = _mm_sha256rnds2_epu32(l.abef, l.cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

STOWLY_SHA_TARGET inline void addInto(Lanes& l, const Lanes& before) {
  l.abef = _mm_add_epi32(l.abef, before.abef);
  l.cdgh = _mm_add_epi32(l.cdgh, before.cdgh);
}

STOWLY_SHA_TARGET inline __m128i roundKey(int i) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i));
}

}  // namespace

bool hasShaExtensions() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Kept before the next query overwrites c.
    const bool sse41 = (c & bit_SSE4_1) != 0, ssse3 = (c & bit_SSSE3) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse41 && ssse3 && (b & bit_SHA) != 0;
  }();
  return has;
}

STOWLY_SHA_TARGET void blocks(std::uint32_t state[8], const unsigned char* data, std::size_t n) {
  Lanes s = load(state);
  for (; n; --n, data += 64) {
    const Lanes before = s;
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      // w is a ring of the last sixteen words: groups 0 to 3 come from the block, and each later
      // group replaces the oldest vector.
      w[i & 3] = i < 4 ? word4(data, i) : schedule(w, i);
      rounds4(s, _mm_add_epi32(w[i & 3], roundKey(i)));
    }
    addInto(s, before);
  }
  store(s, state);
}

STOWLY_SHA_TARGET void blocksTwice(std::uint32_t a[8], std::uint32_t b[8], const unsigned char* data, std::size_t n) {
  Lanes sa = load(a), sb = load(b);
  for (; n; --n, data += 64) {
    const Lanes beforeA = sa, beforeB = sb;
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      w[i & 3] = i < 4 ? word4(data, i) : schedule(w, i);
      // The schedule depends on the data alone, so it is computed once and serves both states.
      const __m128i wk = _mm_add_epi32(w[i & 3], roundKey(i));
      rounds4(sa, wk);
      rounds4(sb, wk);
    }
    addInto(sa, beforeA);
    addInto(sb, beforeB);
  }
  store(sa, a);
  store(sb, b);
}

STOWLY_SHA_TARGET void blocksPair(std::uint32_t a[8], const unsigned char* da, std::uint32_t b[8],
                                  const unsigned char* db, std::size_t n) {
  Lanes sa = load(a), sb = load(b);
  for (; n; --n, da += 64, db += 64) {
    const Lanes beforeA = sa, beforeB = sb;
    __m128i wa[4], wb[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      // The data differs here, so each stream needs its own schedule; only the round constants are
      // shared.
      wa[i & 3] = i < 4 ? word4(da, i) : schedule(wa, i);
      wb[i & 3] = i < 4 ? word4(db, i) : schedule(wb, i);
      rounds4(sa, _mm_add_epi32(wa[i & 3], roundKey(i)));
      rounds4(sb, _mm_add_epi32(wb[i & 3], roundKey(i)));
    }
    addInto(sa, beforeA);
    addInto(sb, beforeB);
  }
  store(sa, a);
  store(sb, b);
}

#else

// Elsewhere the streams use OpenSSL alone: these are never called.
bool hasShaExtensions() { return false; }
// Returning quietly would leave the state unchanged and yield a wrong digest.
void blocks(std::uint32_t*, const unsigned char*, std::size_t) { std::abort(); }
void blocksTwice(std::uint32_t*, std::uint32_t*, const unsigned char*, std::size_t) { std::abort(); }
void blocksPair(std::uint32_t*, const unsigned char*, std::uint32_t*, const unsigned char*, std::size_t) {
  std::abort();
}

#endif

}  // namespace stowly::utils::sha256
