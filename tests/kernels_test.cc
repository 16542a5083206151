// The byte loops against plain reference loops, at every alignment and every
// length remainder that a vector loop has. The build's own loops (SSE2 on
// x86-64, NEON on ARM64) and the portable ones each run these tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image/kernels.h"
#include "rom_maker.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes RandomBytes(std::size_t n, std::uint64_t seed, unsigned char mask = 0xFF) {
  Bytes bytes(n);
  for (auto& b : bytes)
    b = NextRandomByte(seed) & mask;
  return bytes;
}

void ReferenceSums(const unsigned char* src, std::size_t n, std::uint32_t& even,
                   std::uint32_t& odd) {
  even = odd = 0;
  for (std::size_t i = 0; i < n; i += 2) {
    even += src[i];
    odd += src[i + 1];
  }
}

TEST(Kernels, SplitNibblesAtEveryAlignment) {
  for (std::size_t srcAlign = 0; srcAlign < 16; ++srcAlign) {
    for (std::size_t dstAlign = 0; dstAlign < 16; dstAlign += 3) {
      for (std::size_t n = 0; n <= 100; ++n) {
        const Bytes src = RandomBytes(srcAlign + n, n + srcAlign * 100);
        Bytes dst(dstAlign + 2 * n + 1, 0xEE);
        SplitNibbles(dst.data() + dstAlign, src.data() + srcAlign, n);
        const Bytes want = UnpackedForm(Bytes(src.begin() + srcAlign, src.end()));
        ASSERT_EQ(Bytes(dst.begin() + dstAlign, dst.end() - 1), want) << srcAlign << " " << n;
        ASSERT_EQ(dst.back(), 0xEE);  // nothing written past the end
      }
    }
  }
}

TEST(Kernels, SumLocationsAtEveryAlignment) {
  // Any byte value: a location is at most 0x0F, but the loops must not rely
  // on it.
  for (std::size_t align = 0; align < 16; ++align) {
    for (std::size_t n = 0; n <= 200; n += 2) {
      const Bytes src = RandomBytes(align + n, n * 7 + align);
      std::uint32_t even = 0, odd = 0, wantEven = 0, wantOdd = 0;
      ReferenceSums(src.data() + align, n, wantEven, wantOdd);
      SumLocations(src.data() + align, n, even, odd);
      ASSERT_EQ(even, wantEven) << align << " " << n;
      ASSERT_EQ(odd, wantOdd) << align << " " << n;
    }
  }
}

// Vector and word loops gather sums in narrow lanes and widen them every so
// many bytes: lengths about each such boundary, up to a chip, of bytes that
// fill the lanes fastest (0xFF) and of random ones.
TEST(Kernels, SumsOfLongRunsOfLargeBytes) {
  std::vector<std::size_t> lengths;
  for (std::size_t block : {512u, 1024u, 2048u, 4096u, 8192u, 16384u, 32768u}) {
    for (std::size_t n : {block - 66, block - 8, block - 2, block, block + 2, block + 64}) {
      if (n <= 32768) lengths.push_back(n);
    }
  }
  for (std::size_t align : {0u, 1u, 8u, 15u}) {
    for (std::size_t n : lengths) {
      for (int random = 0; random < 2; ++random) {
        Bytes buffer = random ? RandomBytes(align + n, n + align) : Bytes(align + n, 0xFF);
        if (random) {
          for (std::size_t i = 0; i < buffer.size(); i += 3)
            buffer[i] |= 0xF0;  // mostly large
        }
        const unsigned char* src = buffer.data() + align;
        std::uint32_t even = 0, odd = 0, wantEven = 0, wantOdd = 0;
        ReferenceSums(src, n, wantEven, wantOdd);
        SumLocations(src, n, even, odd);
        ASSERT_EQ(even, wantEven) << align << " " << n << " " << random;
        ASSERT_EQ(odd, wantOdd) << align << " " << n << " " << random;
        if (n <= 16384) {
          ASSERT_EQ(SumBytes(src, n), wantEven + wantOdd) << align << " " << n << " " << random;
        }
      }
    }
  }
}

TEST(Kernels, SumLocationsOfAFullChipOfLargestValues) {
  const Bytes chip(0x8000, 0x0F);
  std::uint32_t even = 0, odd = 0;
  SumLocations(chip.data(), chip.size(), even, odd);
  EXPECT_EQ(even, 0x4000u * 15);
  EXPECT_EQ(odd, 0x4000u * 15);
}

TEST(Kernels, SumBytesAtEveryAlignment) {
  for (std::size_t align = 0; align < 16; ++align) {
    for (std::size_t n = 0; n <= 200; ++n) {
      const Bytes src = RandomBytes(align + n, n * 13 + align);
      std::uint32_t want = 0;
      for (std::size_t i = 0; i < n; ++i)
        want += src[align + i];
      ASSERT_EQ(SumBytes(src.data() + align, n), want) << align << " " << n;
    }
  }
  const Bytes chip(0x4000, 0xFF);
  EXPECT_EQ(SumBytes(chip.data(), chip.size()), 0x4000u * 0xFF);
}

// The block scan's records, a byte at a time.
std::vector<BlockSums> ReferenceBlocks(const unsigned char* src, std::size_t n) {
  std::vector<BlockSums> blocks;
  for (std::size_t at = 0; at < n; at += kBlockBytes) {
    BlockSums sums = {0, 0, 0};
    for (std::size_t i = 0; i < kBlockBytes && at + i < n; ++i) {
      sums.bits = static_cast<std::uint8_t>(sums.bits | src[at + i]);
      (i % 2 ? sums.odd : sums.even) += src[at + i];
    }
    blocks.push_back(sums);
  }
  return blocks;
}

// Compares ScanBlocks with the reference; a record past the count must be
// left alone.
::testing::AssertionResult ScansAsReference(const unsigned char* src, std::size_t n) {
  const std::vector<BlockSums> want = ReferenceBlocks(src, n);
  std::vector<BlockSums> got(want.size() + 1, BlockSums{0xDEAD, 0xBEEF, 0x5A});
  ScanBlocks(src, n, got.data());
  for (std::size_t b = 0; b < want.size(); ++b) {
    if (got[b].even != want[b].even || got[b].odd != want[b].odd || got[b].bits != want[b].bits) {
      return ::testing::AssertionFailure()
             << "block " << b << " of " << n << " bytes: even " << got[b].even << " odd "
             << got[b].odd << " bits " << unsigned{got[b].bits} << ", want even " << want[b].even
             << " odd " << want[b].odd << " bits " << unsigned{want[b].bits};
    }
  }
  if (got.back().even != 0xDEAD || got.back().odd != 0xBEEF || got.back().bits != 0x5A) {
    return ::testing::AssertionFailure()
           << "a record written past the " << want.size() << " of " << n << " bytes";
  }
  return ::testing::AssertionSuccess();
}

// Lengths about the ends of a vector step, of the widening rounds and of a
// block, and files of several blocks with and without a short last one.
const std::size_t kScanLengths[] = {0,
                                    1,
                                    2,
                                    15,
                                    63,
                                    64,
                                    65,
                                    127,
                                    129,
                                    2048 + 7,
                                    8192 - 1,
                                    8192 + 64,
                                    kBlockBytes - 1,
                                    kBlockBytes,
                                    kBlockBytes + 1,
                                    2 * kBlockBytes,
                                    3 * kBlockBytes + 333};

TEST(Kernels, ScanBlocksAtEveryAlignment) {
  for (std::size_t align = 0; align < 64; ++align) {
    for (std::size_t n : kScanLengths) {
      for (unsigned char mask : {0x0F, 0xFF}) {  // unpacked, packed
        const Bytes buffer = RandomBytes(align + n, n * 3 + align + mask);
        ASSERT_TRUE(ScansAsReference(buffer.data() + align, n)) << "at " << align;
      }
    }
  }
}

// One byte with a high nibble in an unpacked file marks its block and no
// other, wherever it is: first, in the middle or last in a block, or last
// in a file whose last block is short.
TEST(Kernels, ScanBlocksFindsAPackedByteAnywhere) {
  const std::size_t n = 3 * kBlockBytes + 101;
  for (std::size_t align : {0u, 1u, 7u, 16u, 63u}) {
    Bytes buffer = RandomBytes(align + n, align, 0x0F);
    const unsigned char* src = buffer.data() + align;
    for (std::size_t at : {std::size_t{0}, kBlockBytes / 2 + 1, kBlockBytes - 1, kBlockBytes,
                           2 * kBlockBytes + 64, 3 * kBlockBytes - 1, 3 * kBlockBytes, n - 1}) {
      for (unsigned char high : {0x10, 0x80, 0xFF}) {
        const unsigned char saved = buffer[align + at];
        buffer[align + at] = high;
        std::vector<BlockSums> blocks(4);
        ScanBlocks(src, n, blocks.data());
        for (std::size_t b = 0; b < blocks.size(); ++b) {
          EXPECT_EQ((blocks[b].bits & 0xF0) != 0, b == at / kBlockBytes)
              << "byte " << at << " = " << unsigned{high} << ", block " << b << ", at " << align;
        }
        EXPECT_TRUE(ScansAsReference(src, n));
        buffer[align + at] = saved;
      }
    }
  }
}

// The largest bytes fill the loops' narrow lanes fastest; on the even
// places alone, on the odd ones alone, or on both, a swap of the two sums
// or a lane that overflows shows.
TEST(Kernels, ScanBlocksOfLargestBytes) {
  const std::size_t n = 2 * kBlockBytes + 1000;
  for (std::size_t align : {0u, 1u, 8u, 33u}) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      Bytes buffer(align + n);
      for (std::size_t i = 0; i < n; ++i) {
        const bool odd = i % 2;
        buffer[align + i] = pattern == 2 || odd == (pattern == 1) ? 0xFF : 0x00;
      }
      std::vector<BlockSums> blocks(3);
      ScanBlocks(buffer.data() + align, n, blocks.data());
      const std::uint32_t full = kBlockBytes / 2 * 0xFF;
      EXPECT_EQ(blocks[0].even, pattern == 1 ? 0u : full) << pattern << " at " << align;
      EXPECT_EQ(blocks[0].odd, pattern == 0 ? 0u : full) << pattern << " at " << align;
      EXPECT_EQ(blocks[0].bits, 0xFF);
      EXPECT_TRUE(ScansAsReference(buffer.data() + align, n)) << pattern << " at " << align;
    }
  }
}

// A chip's total is the same from its packed block as from the two blocks
// of its unpacked form, and is the total of its assembled bytes.
TEST(Kernels, ChipTotalOfEitherForm) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    const Bytes packed = RandomBytes(kBlockBytes, seed);
    const Bytes unpacked = UnpackedForm(packed);
    std::uint32_t want = 0;
    for (unsigned char b : packed)
      want += b;
    BlockSums blocks[3];
    ScanBlocks(packed.data(), packed.size(), blocks);
    EXPECT_EQ(ChipTotal(blocks, true), want);
    ScanBlocks(unpacked.data(), unpacked.size(), blocks + 1);
    EXPECT_EQ(ChipTotal(blocks + 1, false), want);
    EXPECT_EQ((blocks[1].bits | blocks[2].bits) & 0xF0, 0);
  }
}

}  // namespace
