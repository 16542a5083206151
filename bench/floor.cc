// floor_sum: what no check of a file can beat. Maps the file, brings its
// pages in with one call, adds all its bytes in one vector pass and prints
// the total.
//   floor_sum FILE
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

std::uint64_t SumAll(const unsigned char* src, std::size_t n) {
  std::uint64_t total = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // psadbw adds eight bytes into a 64-bit lane, which never fills.
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero, b = zero, c = zero, d = zero;
  for (; i + 64 <= n; i += 64) {
    const __m128i* p = reinterpret_cast<const __m128i*>(src + i);
    a = _mm_add_epi64(a, _mm_sad_epu8(_mm_loadu_si128(p), zero));
    b = _mm_add_epi64(b, _mm_sad_epu8(_mm_loadu_si128(p + 1), zero));
    c = _mm_add_epi64(c, _mm_sad_epu8(_mm_loadu_si128(p + 2), zero));
    d = _mm_add_epi64(d, _mm_sad_epu8(_mm_loadu_si128(p + 3), zero));
  }
  const __m128i sum = _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d));
  std::uint64_t lanes[2];
  std::memcpy(lanes, &sum, sizeof lanes);
  total = lanes[0] + lanes[1];
#elif defined(__aarch64__) && defined(__ARM_NEON)
  // Byte pairs into 16-bit lanes (at most 4 x 510 a step of 64 bytes),
  // widened every 32 steps.
  uint64x2_t sum = vdupq_n_u64(0);
  while (i + 64 <= n) {
    std::size_t steps = (n - i) / 64;
    if (steps > 32) steps = 32;
    uint16x8_t a = vdupq_n_u16(0), b = vdupq_n_u16(0);
    for (const std::size_t end = i + 64 * steps; i < end; i += 64) {
      a = vpadalq_u8(vpadalq_u8(a, vld1q_u8(src + i)), vld1q_u8(src + i + 16));
      b = vpadalq_u8(vpadalq_u8(b, vld1q_u8(src + i + 32)), vld1q_u8(src + i + 48));
    }
    sum = vpadalq_u32(sum, vpaddlq_u16(vaddq_u16(a, b)));
  }
  total = vgetq_lane_u64(sum, 0) + vgetq_lane_u64(sum, 1);
#else
  // Four 16-bit lanes in a 64-bit word, each gaining at most 510 a word,
  // widened every 128 words.
  const std::uint64_t lowBytes = 0x00FF00FF00FF00FFULL;
  while (i + 8 <= n) {
    std::size_t words = (n - i) / 8;
    if (words > 128) words = 128;
    std::uint64_t lanes = 0;
    for (const std::size_t end = i + 8 * words; i < end; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, src + i, 8);
      lanes += (word & lowBytes) + ((word >> 8) & lowBytes);
    }
    for (int k = 0; k < 4; ++k)
      total += (lanes >> (16 * k)) & 0xFFFF;
  }
#endif
  for (; i < n; ++i)
    total += src[i];
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_sum FILE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
    std::perror(argv[1]);
    return 1;
  }
  const std::size_t n = static_cast<std::size_t>(st.st_size);
  void* view = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
#ifdef MADV_POPULATE_READ
  if (madvise(view, n, MADV_POPULATE_READ) != 0) {
    std::perror("madvise");
    return 1;
  }
#endif
  std::printf("%llu\n",
              static_cast<unsigned long long>(SumAll(static_cast<const unsigned char*>(view), n)));
  return 0;
}
