#include "kernels.h"

#include <cstring>
#include <type_traits>

// One body per processor family: SSE2 (every x86-64), NEON (every ARM64),
// WebAssembly's SIMD128 (the browser build), and a portable one for the
// rest that works in machine words (eight bytes at a time in 64 bits, four
// where a processor has 32-bit registers), with the same results on either
// byte order.

namespace {

// Byte at a time, from i to n: where each body's wide steps end.
void SplitNibblesFrom(unsigned char* dst, const unsigned char* src, std::size_t i, std::size_t n) {
  for (; i < n; ++i) {
    dst[2 * i] = src[i] & 0x0F;
    dst[2 * i + 1] = src[i] >> 4;
  }
}

void SumLocationsFrom(const unsigned char* src, std::size_t i, std::size_t n, std::uint32_t& even,
                      std::uint32_t& odd) {
  for (; i < n; i += 2) {
    even += src[i];
    odd += src[i + 1];
  }
}

std::uint32_t SumBytesFrom(const unsigned char* src, std::size_t i, std::size_t n) {
  std::uint32_t total = 0;
  for (; i < n; ++i)
    total += src[i];
  return total;
}

// i is a place in the block that starts at src; n may be odd.
void ScanBlockFrom(const unsigned char* src, std::size_t i, std::size_t n, BlockSums& sums) {
  for (; i < n; ++i) {
    sums.bits = static_cast<std::uint8_t>(sums.bits | src[i]);
    (i % 2 ? sums.odd : sums.even) += src[i];
  }
}

}  // namespace

#if defined(__SSE2__) && !defined(ROMTEST_PORTABLE_KERNELS)
#include <emmintrin.h>

void SplitNibbles(unsigned char* dst, const unsigned char* src, std::size_t n) {
  const __m128i low = _mm_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i even = _mm_and_si128(v, low);
    const __m128i odd = _mm_and_si128(_mm_srli_epi16(v, 4), low);
    __m128i* out = reinterpret_cast<__m128i*>(dst + 2 * i);
    _mm_storeu_si128(out, _mm_unpacklo_epi8(even, odd));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi8(even, odd));
  }
  SplitNibblesFrom(dst, src, i, n);
}

void SumLocations(const unsigned char* src, std::size_t n, std::uint32_t& even,
                  std::uint32_t& odd) {
  // psadbw adds eight bytes at a time: all bytes, and the odd ones shifted
  // down into the even places.
  const __m128i zero = _mm_setzero_si128();
  __m128i all0 = zero, all1 = zero, odd0 = zero, odd1 = zero;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    all0 = _mm_add_epi64(all0, _mm_sad_epu8(a, zero));
    all1 = _mm_add_epi64(all1, _mm_sad_epu8(b, zero));
    odd0 = _mm_add_epi64(odd0, _mm_sad_epu8(_mm_srli_epi16(a, 8), zero));
    odd1 = _mm_add_epi64(odd1, _mm_sad_epu8(_mm_srli_epi16(b, 8), zero));
  }
  const __m128i all = _mm_add_epi64(all0, all1);
  const __m128i odds = _mm_add_epi64(odd0, odd1);
  std::uint32_t t = static_cast<std::uint32_t>(_mm_cvtsi128_si32(all) +
                                               _mm_cvtsi128_si32(_mm_srli_si128(all, 8)));
  std::uint32_t o = static_cast<std::uint32_t>(_mm_cvtsi128_si32(odds) +
                                               _mm_cvtsi128_si32(_mm_srli_si128(odds, 8)));
  std::uint32_t e = t - o;
  SumLocationsFrom(src, i, n, e, o);
  even = e;
  odd = o;
}

std::uint32_t SumBytes(const unsigned char* src, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum0 = zero, sum1 = zero;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    sum0 = _mm_add_epi64(sum0, _mm_sad_epu8(a, zero));
    sum1 = _mm_add_epi64(sum1, _mm_sad_epu8(b, zero));
  }
  const __m128i sum = _mm_add_epi64(sum0, sum1);
  std::uint32_t total = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum) +
                                                   _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
  return total + SumBytesFrom(src, i, n);
}

namespace {

// The 16-bit lanes of two registers as 32-bit ones, added.
std::uint32_t AddLanes(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum =
      _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(a, zero), _mm_unpackhi_epi16(a, zero)),
                    _mm_add_epi32(_mm_unpacklo_epi16(b, zero), _mm_unpackhi_epi16(b, zero)));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
  sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
}

// The even-place bytes' sums in 16-bit lanes, from the lanes' own sums
// (even + 256 x odd, wrapped) and the odd-place bytes' sums.
__m128i EvenLanes(__m128i whole, __m128i odd) {
  return _mm_sub_epi16(whole, _mm_slli_epi16(odd, 8));
}

BlockSums ScanBlock(const unsigned char* src, std::size_t n) {
  // A 16-bit lane is an even-place byte plus 256 x the odd one after it.
  // Per lane, the lanes themselves are added (wrapping) and the odd bytes
  // shifted down; the even bytes' sum is the difference, exact as long as
  // it fits 16 bits. Two accumulators a kind, each gaining at most 2 x 255
  // a 64-byte step: widened every 128 steps. Two operations a register
  // where masking the even bytes out would take three.
  const __m128i zero = _mm_setzero_si128();
  __m128i any = zero;
  BlockSums sums = {0, 0, 0};
  std::size_t i = 0;
  while (i + 64 <= n) {
    const std::size_t steps = (n - i) / 64 < 128 ? (n - i) / 64 : 128;
    const std::size_t end = i + 64 * steps;
    __m128i whole0 = zero, whole1 = zero, odd0 = zero, odd1 = zero;
    for (; i < end; i += 64) {
      const __m128i* p = reinterpret_cast<const __m128i*>(src + i);
      const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
      const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
      any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
      whole0 = _mm_add_epi16(_mm_add_epi16(whole0, a), c);
      whole1 = _mm_add_epi16(_mm_add_epi16(whole1, b), d);
      odd0 = _mm_add_epi16(_mm_add_epi16(odd0, _mm_srli_epi16(a, 8)), _mm_srli_epi16(c, 8));
      odd1 = _mm_add_epi16(_mm_add_epi16(odd1, _mm_srli_epi16(b, 8)), _mm_srli_epi16(d, 8));
    }
    sums.even += AddLanes(EvenLanes(whole0, odd0), EvenLanes(whole1, odd1));
    sums.odd += AddLanes(odd0, odd1);
  }
  any = _mm_or_si128(any, _mm_srli_si128(any, 8));
  any = _mm_or_si128(any, _mm_srli_si128(any, 4));
  any = _mm_or_si128(any, _mm_srli_si128(any, 2));
  any = _mm_or_si128(any, _mm_srli_si128(any, 1));
  sums.bits = static_cast<std::uint8_t>(_mm_cvtsi128_si32(any));
  ScanBlockFrom(src, i, n, sums);
  return sums;
}

}  // namespace

#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(ROMTEST_PORTABLE_KERNELS)
#include <arm_neon.h>

void SplitNibbles(unsigned char* dst, const unsigned char* src, std::size_t n) {
  // st2 interleaves the low and the high nibbles on the way out.
  const uint8x16_t low = vdupq_n_u8(0x0F);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint8x16_t a = vld1q_u8(src + i);
    const uint8x16_t b = vld1q_u8(src + i + 16);
    vst2q_u8(dst + 2 * i, (uint8x16x2_t{{vandq_u8(a, low), vshrq_n_u8(a, 4)}}));
    vst2q_u8(dst + 2 * i + 32, (uint8x16x2_t{{vandq_u8(b, low), vshrq_n_u8(b, 4)}}));
  }
  SplitNibblesFrom(dst, src, i, n);
}

namespace {

// uadalp adds byte pairs into 16-bit lanes; two of them add at most 4 x 255
// to a lane per 64-byte step, so a lane is widened every 64 steps.
constexpr std::size_t kStepsPerWidening = 64;

std::size_t StepsLeft(std::size_t i, std::size_t n) {
  const std::size_t steps = (n - i) / 64;
  return steps < kStepsPerWidening ? steps : kStepsPerWidening;
}

}  // namespace

void SumLocations(const unsigned char* src, std::size_t n, std::uint32_t& even,
                  std::uint32_t& odd) {
  // ld2 splits the even- and the odd-indexed bytes into two registers.
  uint32x4_t sumEven = vdupq_n_u32(0), sumOdd = vdupq_n_u32(0);
  std::size_t i = 0;
  while (i + 64 <= n) {
    const std::size_t end = i + 64 * StepsLeft(i, n);
    uint16x8_t even16 = vdupq_n_u16(0), odd16 = vdupq_n_u16(0);
    for (; i < end; i += 64) {
      const uint8x16x2_t a = vld2q_u8(src + i);
      const uint8x16x2_t b = vld2q_u8(src + i + 32);
      even16 = vpadalq_u8(vpadalq_u8(even16, a.val[0]), b.val[0]);
      odd16 = vpadalq_u8(vpadalq_u8(odd16, a.val[1]), b.val[1]);
    }
    sumEven = vpadalq_u16(sumEven, even16);
    sumOdd = vpadalq_u16(sumOdd, odd16);
  }
  std::uint32_t e = vaddvq_u32(sumEven), o = vaddvq_u32(sumOdd);
  for (; i + 32 <= n; i += 32) {
    const uint8x16x2_t v = vld2q_u8(src + i);
    e += vaddlvq_u8(v.val[0]);
    o += vaddlvq_u8(v.val[1]);
  }
  SumLocationsFrom(src, i, n, e, o);
  even = e;
  odd = o;
}

std::uint32_t SumBytes(const unsigned char* src, std::size_t n) {
  uint32x4_t sum = vdupq_n_u32(0);
  std::size_t i = 0;
  while (i + 64 <= n) {
    const std::size_t end = i + 64 * StepsLeft(i, n);
    uint16x8_t a16 = vdupq_n_u16(0), b16 = vdupq_n_u16(0);
    for (; i < end; i += 64) {
      a16 = vpadalq_u8(vpadalq_u8(a16, vld1q_u8(src + i)), vld1q_u8(src + i + 16));
      b16 = vpadalq_u8(vpadalq_u8(b16, vld1q_u8(src + i + 32)), vld1q_u8(src + i + 48));
    }
    sum = vpadalq_u16(vpadalq_u16(sum, a16), b16);
  }
  std::uint32_t total = vaddvq_u32(sum);
  for (; i + 16 <= n; i += 16)
    total += vaddlvq_u8(vld1q_u8(src + i));
  return total + SumBytesFrom(src, i, n);
}

namespace {

BlockSums ScanBlock(const unsigned char* src, std::size_t n) {
  // ld2 splits the even- and the odd-indexed bytes; uadalp adds byte pairs
  // into four 16-bit accumulators, one per register of a 64-byte step, each
  // gaining at most 510 a step: widened every 128 steps.
  uint32x4_t even = vdupq_n_u32(0), odd = vdupq_n_u32(0);
  uint8x16_t any = vdupq_n_u8(0);
  std::size_t i = 0;
  while (i + 64 <= n) {
    const std::size_t steps = (n - i) / 64 < 128 ? (n - i) / 64 : 128;
    const std::size_t end = i + 64 * steps;
    uint16x8_t evenA = vdupq_n_u16(0), evenB = evenA, oddA = evenA, oddB = evenA;
    for (; i < end; i += 64) {
      const uint8x16x2_t a = vld2q_u8(src + i);
      const uint8x16x2_t b = vld2q_u8(src + i + 32);
      any = vorrq_u8(any, vorrq_u8(vorrq_u8(a.val[0], a.val[1]), vorrq_u8(b.val[0], b.val[1])));
      evenA = vpadalq_u8(evenA, a.val[0]);
      evenB = vpadalq_u8(evenB, b.val[0]);
      oddA = vpadalq_u8(oddA, a.val[1]);
      oddB = vpadalq_u8(oddB, b.val[1]);
    }
    even = vpadalq_u16(vpadalq_u16(even, evenA), evenB);
    odd = vpadalq_u16(vpadalq_u16(odd, oddA), oddB);
  }
  const uint64x2_t words = vreinterpretq_u64_u8(any);
  std::uint64_t bits = vgetq_lane_u64(words, 0) | vgetq_lane_u64(words, 1);
  bits |= bits >> 32;
  bits |= bits >> 16;
  bits |= bits >> 8;
  BlockSums sums;
  sums.even = vaddvq_u32(even);
  sums.odd = vaddvq_u32(odd);
  sums.bits = static_cast<std::uint8_t>(bits);
  ScanBlockFrom(src, i, n, sums);
  return sums;
}

}  // namespace

#elif defined(__wasm_simd128__) && !defined(ROMTEST_PORTABLE_KERNELS)
#include <wasm_simd128.h>

void SplitNibbles(unsigned char* dst, const unsigned char* src, std::size_t n) {
  // Two shuffles interleave the low and the high nibbles on the way out.
  const v128_t low = wasm_u8x16_splat(0x0F);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const v128_t v = wasm_v128_load(src + i);
    const v128_t even = wasm_v128_and(v, low);
    const v128_t odd = wasm_u8x16_shr(v, 4);
    wasm_v128_store(dst + 2 * i, wasm_i8x16_shuffle(even, odd, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5,
                                                    21, 6, 22, 7, 23));
    wasm_v128_store(dst + 2 * i + 16, wasm_i8x16_shuffle(even, odd, 8, 24, 9, 25, 10, 26, 11, 27,
                                                         12, 28, 13, 29, 14, 30, 15, 31));
  }
  SplitNibblesFrom(dst, src, i, n);
}

namespace {

// The eight 16-bit lanes of a register added into one total.
std::uint32_t AddLanes(v128_t lanes) {
  const v128_t words = wasm_u32x4_extadd_pairwise_u16x8(lanes);
  return wasm_u32x4_extract_lane(words, 0) + wasm_u32x4_extract_lane(words, 1) +
         wasm_u32x4_extract_lane(words, 2) + wasm_u32x4_extract_lane(words, 3);
}

// Adds the bytes at even and at odd places from i on, 32 at a time, into
// even and odd, and (with kBits) ORs them into any; i is left where the
// steps end. A 16-bit lane holds an even-place byte in its low half and
// the odd one in its high half: masked and shifted apart, each side's
// lanes gain at most 2 x 255 a step, widened every 128 steps.
template <bool kBits>
void SumPlaces(const unsigned char* src, std::size_t n, std::size_t& i, std::uint32_t& even,
               std::uint32_t& odd, v128_t& any) {
  const v128_t lowBytes = wasm_u16x8_splat(0x00FF);
  while (i + 32 <= n) {
    const std::size_t steps = (n - i) / 32 < 128 ? (n - i) / 32 : 128;
    const std::size_t end = i + 32 * steps;
    v128_t evens = wasm_u16x8_splat(0), odds = evens;
    for (; i < end; i += 32) {
      const v128_t a = wasm_v128_load(src + i), b = wasm_v128_load(src + i + 16);
      if (kBits) any = wasm_v128_or(any, wasm_v128_or(a, b));
      evens = wasm_i16x8_add(
          evens, wasm_i16x8_add(wasm_v128_and(a, lowBytes), wasm_v128_and(b, lowBytes)));
      odds = wasm_i16x8_add(odds, wasm_i16x8_add(wasm_u16x8_shr(a, 8), wasm_u16x8_shr(b, 8)));
    }
    even += AddLanes(evens);
    odd += AddLanes(odds);
  }
}

}  // namespace

void SumLocations(const unsigned char* src, std::size_t n, std::uint32_t& even,
                  std::uint32_t& odd) {
  std::uint32_t e = 0, o = 0;
  v128_t unused = wasm_u8x16_splat(0);
  std::size_t i = 0;
  SumPlaces<false>(src, n, i, e, o, unused);
  SumLocationsFrom(src, i, n, e, o);
  even = e;
  odd = o;
}

std::uint32_t SumBytes(const unsigned char* src, std::size_t n) {
  // Byte pairs added into 16-bit lanes, two registers a step: at most
  // 4 x 255 a lane a step, widened every 64 steps.
  std::uint32_t total = 0;
  std::size_t i = 0;
  while (i + 32 <= n) {
    const std::size_t steps = (n - i) / 32 < 64 ? (n - i) / 32 : 64;
    const std::size_t end = i + 32 * steps;
    v128_t lanes = wasm_u16x8_splat(0);
    for (; i < end; i += 32) {
      lanes = wasm_i16x8_add(
          lanes, wasm_i16x8_add(wasm_u16x8_extadd_pairwise_u8x16(wasm_v128_load(src + i)),
                                wasm_u16x8_extadd_pairwise_u8x16(wasm_v128_load(src + i + 16))));
    }
    total += AddLanes(lanes);
  }
  return total + SumBytesFrom(src, i, n);
}

namespace {

BlockSums ScanBlock(const unsigned char* src, std::size_t n) {
  BlockSums sums = {0, 0, 0};
  v128_t any = wasm_u8x16_splat(0);
  std::size_t i = 0;
  SumPlaces<true>(src, n, i, sums.even, sums.odd, any);
  std::uint64_t bits = wasm_u64x2_extract_lane(any, 0) | wasm_u64x2_extract_lane(any, 1);
  bits |= bits >> 32;
  bits |= bits >> 16;
  bits |= bits >> 8;
  sums.bits = static_cast<std::uint8_t>(bits);
  ScanBlockFrom(src, i, n, sums);
  return sums;
}

}  // namespace

#else  // portable: a machine word at a time

namespace {

// The word's lanes are in memory order on a little-endian machine and in
// reverse on a big-endian one; the loops that care say so.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kBigEndian = true;
#else
constexpr bool kBigEndian = false;
#endif

constexpr std::uint64_t kLowBytes = 0x00FF00FF00FF00FFULL;  // bytes 0, 2, 4, 6
constexpr std::uint64_t kLowHalves = 0x0000FFFF0000FFFFULL;

std::uint64_t Load(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Byte i of the word is byte i in memory, on either byte order.
std::uint64_t LoadLittle(const unsigned char* p) {
  std::uint64_t word = Load(p);
  if (kBigEndian) word = __builtin_bswap64(word);
  return word;
}

void StoreLittle(unsigned char* p, std::uint64_t word) {
  if (kBigEndian) word = __builtin_bswap64(word);
  std::memcpy(p, &word, 8);
}

std::uint32_t LoadLittle32(const unsigned char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  if (kBigEndian) word = __builtin_bswap32(word);
  return word;
}

void StoreLittle32(unsigned char* p, std::uint32_t word) {
  if (kBigEndian) word = __builtin_bswap32(word);
  std::memcpy(p, &word, 4);
}

// Four 16-bit lanes added into one total.
std::uint32_t AddLanes(std::uint64_t lanes) {
  lanes = (lanes & kLowHalves) + ((lanes >> 16) & kLowHalves);
  return static_cast<std::uint32_t>(lanes) + static_cast<std::uint32_t>(lanes >> 32);
}

// The block scan's word: 32 bits where the registers are, as a 32-bit
// processor runs out of them on 64-bit words split in two. (A shift by 32
// is written as two by 16, which a 32-bit word survives.)
using Word = std::conditional<(sizeof(void*) < 8), std::uint32_t, std::uint64_t>::type;

// The word's 16-bit lanes added into one total.
std::uint32_t AddWordLanes(Word lanes) {
  const Word lowHalves = static_cast<Word>(kLowHalves);
  lanes = (lanes & lowHalves) + ((lanes >> 16) & lowHalves);
  return static_cast<std::uint32_t>(lanes) + static_cast<std::uint32_t>(lanes >> 16 >> 16);
}

// The word's bytes ORed together.
std::uint8_t OrBytes(Word word) {
  word |= word >> 16 >> 16;
  word |= word >> 16;
  return static_cast<std::uint8_t>(word | word >> 8);
}

// Bytes 0 to 3 of packed (the rest zero) as four 16-bit lanes, low nibble in
// the lane's low byte and high nibble in its high byte: their unpacked form.
std::uint64_t SplitFour(std::uint64_t packed) {
  std::uint64_t x = (packed | packed << 16) & kLowHalves;  // bytes 0, 1, 4, 5
  x |= x << 8;  // byte 2k now holds byte k; the bytes between are masked off
  return (x & 0x000F000F000F000FULL) | ((x << 4) & 0x0F000F000F000F00ULL);
}

// The same for bytes 0 and 1, in 32 bits.
std::uint32_t SplitTwo(std::uint32_t packed) {
  const std::uint32_t x = packed | packed << 8;
  return (x & 0x000F000FU) | ((x << 4) & 0x0F000F00U);
}

}  // namespace

void SplitNibbles(unsigned char* dst, const unsigned char* src, std::size_t n) {
  std::size_t i = 0;
  // A 32-bit processor runs out of registers on the 64-bit form.
  if (sizeof(void*) < 8) {
    for (; i + 4 <= n; i += 4) {
      const std::uint32_t word = LoadLittle32(src + i);
      StoreLittle32(dst + 2 * i, SplitTwo(word & 0xFFFFU));
      StoreLittle32(dst + 2 * i + 4, SplitTwo(word >> 16));
    }
  }
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t word = LoadLittle(src + i);
    StoreLittle(dst + 2 * i, SplitFour(word & 0xFFFFFFFFULL));
    StoreLittle(dst + 2 * i + 8, SplitFour(word >> 32));
  }
  SplitNibblesFrom(dst, src, i, n);
}

void SumLocations(const unsigned char* src, std::size_t n, std::uint32_t& even,
                  std::uint32_t& odd) {
  // Four 16-bit lanes a side, each gaining at most 255 a word: 256 words
  // before a lane could overflow.
  std::uint32_t low = 0, high = 0;  // lanes from the word's low and high bytes
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t words = (n - i) / 8 < 256 ? (n - i) / 8 : 256;
    const std::size_t end = i + 8 * words;
    std::uint64_t lowLanes = 0, highLanes = 0;
    for (; i < end; i += 8) {
      const std::uint64_t word = Load(src + i);
      lowLanes += word & kLowBytes;
      highLanes += (word >> 8) & kLowBytes;
    }
    low += AddLanes(lowLanes);
    high += AddLanes(highLanes);
  }
  // The low byte of each lane is the even location on a little-endian
  // machine, the odd one on a big-endian machine.
  std::uint32_t e = kBigEndian ? high : low, o = kBigEndian ? low : high;
  SumLocationsFrom(src, i, n, e, o);
  even = e;
  odd = o;
}

std::uint32_t SumBytes(const unsigned char* src, std::size_t n) {
  // Four 16-bit lanes, each gaining at most 2 x 255 a word: 128 words
  // before a lane could overflow.
  std::uint32_t total = 0;
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t words = (n - i) / 8 < 128 ? (n - i) / 8 : 128;
    const std::size_t end = i + 8 * words;
    std::uint64_t lanes = 0;
    for (; i < end; i += 8) {
      const std::uint64_t word = Load(src + i);
      lanes += (word & kLowBytes) + ((word >> 8) & kLowBytes);
    }
    total += AddLanes(lanes);
  }
  return total + SumBytesFrom(src, i, n);
}

namespace {

BlockSums ScanBlock(const unsigned char* src, std::size_t n) {
  // 16-bit lanes a side, each gaining at most 255 a word: 256 words before
  // a lane could overflow.
  const Word lowBytes = static_cast<Word>(kLowBytes);
  std::uint32_t low = 0, high = 0;  // lanes from the words' low and high bytes
  Word any = 0;
  std::size_t i = 0;
  while (i + sizeof(Word) <= n) {
    const std::size_t words = (n - i) / sizeof(Word) < 256 ? (n - i) / sizeof(Word) : 256;
    const std::size_t end = i + sizeof(Word) * words;
    Word lowLanes = 0, highLanes = 0;
    for (; i < end; i += sizeof(Word)) {
      Word word;
      std::memcpy(&word, src + i, sizeof word);
      any |= word;
      lowLanes += word & lowBytes;
      highLanes += (word >> 8) & lowBytes;
    }
    low += AddWordLanes(lowLanes);
    high += AddWordLanes(highLanes);
  }
  // The low byte of each lane is the even place on a little-endian
  // machine, the odd one on a big-endian machine.
  BlockSums sums;
  sums.even = kBigEndian ? high : low;
  sums.odd = kBigEndian ? low : high;
  sums.bits = OrBytes(any);
  ScanBlockFrom(src, i, n, sums);
  return sums;
}

}  // namespace

#endif

void ScanBlocks(const unsigned char* src, std::size_t n, BlockSums* out) {
  for (std::size_t at = 0; at < n; at += kBlockBytes)
    *out++ = ScanBlock(src + at, n - at < kBlockBytes ? n - at : kBlockBytes);
}

std::uint32_t ChipTotal(const BlockSums* chip, bool packed) {
  if (packed) return chip[0].even + chip[0].odd;
  return chip[0].even + chip[1].even + 16 * (chip[0].odd + chip[1].odd);
}
