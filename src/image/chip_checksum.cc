#include <cstdio>
#include <cstring>

#include "kernels.h"
#include "rom_image.h"

namespace {

// The end-around-carry sum never wraps to 0 once it is nonzero, so it equals
// the plain total of the assembled bytes modulo 255, written as 0xFF when
// that is 0, and is 0x00 only for a chip of zeros.
std::uint8_t ChecksumOfTotal(std::uint32_t total) {
  if (total == 0) return 0x00;
  const std::uint32_t rest = total % 255;
  return static_cast<std::uint8_t>(rest == 0 ? 0xFF : rest);
}

}  // namespace

// An assembled byte is 16 x its odd location + its even one.
std::uint8_t ChipChecksum(const unsigned char* image, std::uint32_t offset) {
  std::uint32_t even, odd;
  SumLocations(image + offset, kChipLocations, even, odd);
  return ChecksumOfTotal(odd * 16 + even);
}

void SumChips(const unsigned char* chips, std::uint32_t length, bool packed, std::uint8_t* sums) {
  for (std::uint32_t chip = 0; chip < length / kChipLocations; ++chip) {
    sums[chip] = packed ? ChecksumOfTotal(SumBytes(chips + chip * kChipBytes, kChipBytes))
                        : ChipChecksum(chips, chip * kChipLocations);
  }
}

ReadResult ScanInput(InputFile& in, bool& packed, ChipSums& out) {
  // Both forms' sums are gathered until the form is known, at the end: a
  // block is a packed chip, or half an unpacked one. Blocks are handed out
  // a batch at a time; pieces and batches start on an even block, so an
  // unpacked chip's two blocks are always in the same batch.
  constexpr std::size_t kBatch = 64;
  ChipSums& asUnpacked = out;
  ChipSums asPacked;
  std::uint8_t bits = 0;
  std::uint64_t block = 0;
  const ReadResult read =
      ForEachPiece(in, [&](const unsigned char* bytes, std::uint64_t, std::uint64_t n) {
        BlockSums blocks[kBatch];
        for (std::uint64_t done = 0; done < n; done += kBatch * kBlockBytes) {
          const std::size_t length = static_cast<std::size_t>(
              n - done < kBatch * kBlockBytes ? n - done : kBatch * kBlockBytes);
          ScanBlocks(bytes + done, length, blocks);
          for (std::size_t i = 0; i < (length + kBlockBytes - 1) / kBlockBytes; ++i, ++block) {
            bits |= blocks[i].bits;
            if (block < kMostChips) {
              asPacked.sum[block] = ChecksumOfTotal(ChipTotal(&blocks[i], true));
            }
            if (i % 2 == 1 && block / 2 < kMostChips) {
              asUnpacked.sum[block / 2] = ChecksumOfTotal(ChipTotal(&blocks[i - 1], false));
            }
          }
        }
        return true;
      });
  packed = (bits & 0xF0) != 0;
  const std::uint64_t chips = WorkingLength(in.size, packed) / kChipLocations;
  out.count = static_cast<std::uint32_t>(chips < kMostChips ? chips : kMostChips);
  if (packed) std::memcpy(out.sum, asPacked.sum, out.count);
  return read;
}

// Each line is "ROM Chip %u = %02X -> %s\n", made here rather than by
// printf: an image of many chips has as many lines, and formatting them is
// most of a check's own work. They go out a buffer at a time.
int ReportChips(const ChipSums& sums) {
  static const char kHex[] = "0123456789ABCDEF";
  char out[1 << 14];
  std::size_t used = 0;
  int failed = 0;
  for (std::uint32_t chip = 0; chip < sums.count; ++chip) {
    const std::uint8_t sum = sums.sum[chip];
    const bool ok = sum == kChipPassSum;
    if (!ok) failed = 1;
    if (sizeof out - used < 64) {
      std::fwrite(out, 1, used, stdout);
      used = 0;
    }
    char* p = out + used;
    std::memcpy(p, "ROM Chip ", 9);
    p += 9;
    char digits[10];
    int n = 0;
    for (std::uint32_t number = chip + 1; number != 0; number /= 10)
      digits[n++] = static_cast<char>('0' + number % 10);
    while (n > 0)
      *p++ = digits[--n];
    std::memcpy(p, " = ", 3);
    p += 3;
    *p++ = kHex[sum >> 4];
    *p++ = kHex[sum & 0x0F];
    const char* verdict = ok ? " -> Ok\n" : " -> Fail\n";
    const std::size_t length = ok ? 7 : 9;
    std::memcpy(p, verdict, length);
    used = static_cast<std::size_t>(p + length - out);
  }
  std::fwrite(out, 1, used, stdout);
  return failed;
}
