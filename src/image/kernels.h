// The loops that touch every byte of an image, kept apart so that each has
// a body per processor family in kernels.cc: SSE2, NEON, WebAssembly SIMD128
// and a portable one.
#ifndef ROMTEST_IMAGE_KERNELS_H_
#define ROMTEST_IMAGE_KERNELS_H_

#include <cstddef>
#include <cstdint>

// Writes byte i of src as location 2i (low nibble) and 2i + 1 (high nibble).
void SplitNibbles(unsigned char* dst, const unsigned char* src, std::size_t n);

// Sums n locations (n even): the even-indexed ones into even, the odd-indexed
// ones into odd. n at most one chip, so the totals fit 32 bits.
void SumLocations(const unsigned char* src, std::size_t n, std::uint32_t& even, std::uint32_t& odd);

// Total of n bytes; n at most one chip's 16,384, so the total fits 32 bits.
std::uint32_t SumBytes(const unsigned char* src, std::size_t n);

// What a check needs of each block of 16,384 bytes of a file, gathered in
// one pass: its form, and both forms' chip sums. A block is one chip of a
// packed file and half a chip of an unpacked one; 16,384 being even, a
// byte's place in its block is even or odd as its place in its chip.
constexpr std::size_t kBlockBytes = 0x4000;
struct BlockSums {
  std::uint32_t even;  // total of the bytes at even places in the block
  std::uint32_t odd;   // total of the bytes at odd places
  std::uint8_t bits;   // the bytes ORed together: 0xF0 set in a packed file
};

// One record per block of src into out, (n + kBlockBytes - 1) / kBlockBytes
// of them: the last block may be shorter, for a file of any length, and its
// record covers the bytes it has.
void ScanBlocks(const unsigned char* src, std::size_t n, BlockSums* out);

// The total of the assembled bytes of the chip whose blocks start at chip:
// one block when packed (a byte is two locations), two when unpacked (a
// location a byte, the odd ones worth 16 times the even ones).
std::uint32_t ChipTotal(const BlockSums* chip, bool packed);

#endif  // ROMTEST_IMAGE_KERNELS_H_
