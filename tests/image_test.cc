// Unit tests of the image code: checksums, form detection, unpacking.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "image/rom_image.h"
#include "reference.h"
#include "rom_maker.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Gives the working-image form of bytes written as assembled chip bytes, which is what
// ChipChecksum and StepByStepSum read.
Bytes ChipOf(const std::vector<unsigned char>& assembled) { return UnpackedForm(assembled); }

// A file's bytes as the input, all in one view, handed out piece bytes at a
// time.
InputFile InMemory(const Bytes& file, std::uint64_t piece = kWholeFile) {
  // Zeroing the whole InputFile leaves every field not set below at zero.
  InputFile input = {};
  input.view = file.data();
  // The view spans the whole file, so each piece is read straight out of memory.
  input.size = input.viewLength = file.size();
  input.piece = piece;
  return input;
}

// The checksum of one chip summed from its packed bytes, as a check reads a
// packed file.
std::uint8_t PackedSum(const Bytes& assembled) {
  std::uint8_t sum = 0;
  // Asks for one chip's worth of locations and says the bytes are packed, so only the first chip
  // of the buffer is summed.
  SumChips(assembled.data(), kChipLocations, true, &sum);
  return sum;
}

TEST(ChipChecksum, KnownChips) {
  struct Case {
    const char* name;
    Bytes assembled;
    std::uint8_t sum;
  };
  // Single nonzero bytes at the first, a middle and the last place show that each place in the
  // chip is counted.
  Bytes firstOne(kChipBytes, 0x00);
  firstOne[0] = 0x01;
  Bytes ramp(kChipBytes);
  for (std::size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = static_cast<unsigned char>(i);
  Bytes lastOne(kChipBytes, 0x00);
  lastOne[kChipBytes - 1] = 0x01;
  Bytes twoFiftyFive(kChipBytes, 0x00);
  twoFiftyFive[7] = 0xFF;
  Bytes wraps(kChipBytes, 0x00);  // 0x80 + 0x80 carries once: 0x01
  wraps[0] = wraps[1] = 0x80;
  // Sums add with the carry put back in. A total folds as if taken mod 255, but a nonzero multiple
  // of 255 reads 0xFF. For example, 16384 bytes of 0x01 total 64*255 + 64, giving 0x40. The ramp
  // totals a multiple of 255, giving 0xFF. All zero stays 0x00.
  const Case cases[] = {
      {"all zero", Bytes(kChipBytes, 0x00), 0x00}, {"all 0xFF", Bytes(kChipBytes, 0xFF), 0xFF},
      {"byte 0 is 0x01", firstOne, 0x01},          {"all 0x01", Bytes(kChipBytes, 0x01), 0x40},
      {"all 0x10", Bytes(kChipBytes, 0x10), 0x04}, {"0x00 to 0xFF, 64 times", ramp, 0xFF},
      {"last byte 0x01", lastOne, 0x01},           {"one byte 0xFF", twoFiftyFive, 0xFF},
      {"carry goes back in", wraps, 0x01},
  };
  for (const Case& c : cases) {
    // Each case is checked three ways: the checksum of the unpacked chip, a byte-at-a-time
    // reference over it, and the sum taken from the packed bytes.
    const Bytes chip = ChipOf(c.assembled);
    EXPECT_EQ(ChipChecksum(chip.data(), 0), c.sum) << c.name;
    EXPECT_EQ(StepByStepSum(chip.data()), c.sum) << c.name;
    EXPECT_EQ(PackedSum(c.assembled), c.sum) << c.name;
  }
}

TEST(ChipChecksum, MatchesStepByStepOnRandomChips) {
  std::uint64_t state = 12345;
  for (int round = 0; round < 64; ++round) {
    // Vary the density so that small and large totals both occur.
    Bytes assembled(kChipBytes);
    // The mask cycles the largest byte value through 0xFF, 0x7F, down to 0x01.
    const unsigned char mask = static_cast<unsigned char>(0xFF >> (round % 8));
    const int sparse = round % 3;
    for (auto& b : assembled) {
      b = NextRandomByte(state) & mask;
      // With sparse at 1 or 2, a byte survives only about once in 40 or once in 80 draws; every
      // third round keeps all bytes.
      if (sparse && NextRandomByte(state) % (sparse * 40) != 0) b = 0;
    }
    const Bytes chip = ChipOf(assembled);
    const std::uint8_t want = StepByStepSum(chip.data());
    ASSERT_EQ(ChipChecksum(chip.data(), 0), want) << round;
    ASSERT_EQ(PackedSum(assembled), want) << round;
  }
}

// Offsets are counted in locations: chip n of the unpacked image starts at n times kChipLocations.
TEST(ChipChecksum, UsesTheChipAtTheOffset) {
  Bytes assembled(3 * kChipBytes, 0x00);
  assembled[kChipBytes] = 0x01;      // chip 2 passes
  assembled[2 * kChipBytes] = 0x10;  // chip 3 sums to 0x10
  const Bytes image = UnpackedForm(assembled);
  EXPECT_EQ(ChipChecksum(image.data(), 0), 0x00);
  EXPECT_EQ(ChipChecksum(image.data(), kChipLocations), 0x01);
  EXPECT_EQ(ChipChecksum(image.data(), 2 * kChipLocations), 0x10);
}

TEST(SumChips, EitherFormGivesTheSameSumsAndEveryChipIsReported) {
  Bytes assembled(3 * kChipBytes, 0x00);
  assembled[0] = 0x01;
  assembled[2 * kChipBytes] = 0x01;
  assembled[2 * kChipBytes + 9] = 0xFF;
  const Bytes image = UnpackedForm(assembled);
  ChipSums fromImage, fromFile;
  // SumChips fills only the sum array, so the count is set here by hand.
  fromImage.count = 3;
  SumChips(image.data(), static_cast<std::uint32_t>(image.size()), false, fromImage.sum);
  InputFile input = InMemory(assembled);
  bool packed = false;
  // The 0xFF byte has a high nibble, so the scan must report packed even though packed started
  // false.
  ASSERT_EQ(ScanInput(input, packed, fromFile), kReadDone);
  ASSERT_TRUE(packed);
  ASSERT_EQ(fromFile.count, 3u);
  for (std::uint32_t chip = 0; chip < 3; ++chip)
    EXPECT_EQ(fromFile.sum[chip], fromImage.sum[chip]) << chip;

  testing::internal::CaptureStdout();
  // One line per chip, numbered from 1, with 0x01 as the only passing sum. Chip 3 totals 0x01 +
  // 0xFF = 0x100, and its carry goes back in to give 0x01, so it passes. The returned count covers
  // only chip 2.
  const int failed = ReportChips(fromFile);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ROM Chip 1 = 01 -> Ok\nROM Chip 2 = 00 -> Fail\nROM Chip 3 = 01 -> Ok\n");
  EXPECT_EQ(failed, 1);
}

// Tells the form and builds the working image; returns whether it was packed.
bool Unpack(RomImage& image, const Bytes& file) {
  InputFile input = InMemory(file);
  // Starting at true means a false answer for a file of low nibbles can only come from ScanInput.
  bool packed = true;
  ChipSums sums;
  EXPECT_EQ(ScanInput(input, packed, sums), kReadDone);
  EXPECT_EQ(UnpackImage(image, input, packed), kReadDone);
  return packed;
}

// A file read in several pieces gives what it gives read at once: each
// piece's chips and locations land in their places.
TEST(Input, PiecesAddUpToTheWholeFile) {
  constexpr std::uint64_t kPiece = 4 * kPieceUnit;
  // Enough chips to run past two whole pieces into a third, so a piece boundary falls inside the
  // scan.
  const std::size_t chips = 2 * kPiece / kChipBytes + 3;
  Bytes file(chips * kChipBytes, 0x00);
  for (std::size_t chip = 0; chip < chips; ++chip)
    file[chip * kChipBytes + chip % 7] = static_cast<unsigned char>(chip);
  file.back() = 0x10;  // the only packed byte, in the last piece
  InputFile input = InMemory(file, kPiece);
  bool packed = false;
  ChipSums fromFile, fromImage;
  ASSERT_EQ(ScanInput(input, packed, fromFile), kReadDone);
  EXPECT_TRUE(packed);
  ASSERT_EQ(fromFile.count, chips);
  RomImage image = {};
  ASSERT_EQ(UnpackImage(image, input, true), 0);
  // Each packed byte becomes two locations.
  ASSERT_EQ(image.length, 2 * file.size());
  EXPECT_TRUE(Bytes(image.data, image.data + image.length) == UnpackedForm(file));
  SumChips(image.data, image.length, false, fromImage.sum);
  for (std::uint32_t chip = 0; chip < fromFile.count; ++chip)
    ASSERT_EQ(fromFile.sum[chip], fromImage.sum[chip]) << chip;
  // The last chip holds its own number in one byte and 0x10 in its last byte, so its sum is the
  // two added.
  EXPECT_EQ(fromFile.sum[chips - 1], (chips - 1) % 256 + 0x10);
  FreeImage(image);
}

// One pass tells the form and sums the chips in it: the same sums as the
// chips of the working image, whichever form the file has and wherever its
// only packed byte is.
TEST(ScanInput, OnePassGivesTheFormAndTheWorkingImagesSums) {
  std::uint64_t state = 31;
  const std::size_t chips = 5;
  // The one packed byte goes first, just past the middle, or last in the file.
  for (std::size_t at : {std::size_t{0}, chips * kChipBytes / 2 + 1, chips * kChipBytes - 1}) {
    Bytes assembled(chips * kChipBytes);
    for (auto& b : assembled)
      b = NextRandomByte(state) & 0x0F;
    // Setting bit 0x10 gives this byte a high nibble; every other byte stays at 0x0F or below.
    assembled[at] = 0x10 | (NextRandomByte(state) & 0xF0);
    for (const bool asPacked : {true, false}) {
      const Bytes file = asPacked ? assembled : UnpackedForm(assembled);
      InputFile input = InMemory(file);
      // Starting from the wrong answer makes the scan prove it sets the form.
      bool packed = !asPacked;
      ChipSums sums;
      ASSERT_EQ(ScanInput(input, packed, sums), kReadDone);
      EXPECT_EQ(packed, asPacked) << at;
      ASSERT_EQ(sums.count, chips) << at;
      const Bytes image = UnpackedForm(assembled);
      for (std::uint32_t chip = 0; chip < chips; ++chip)
        EXPECT_EQ(sums.sum[chip], StepByStepSum(image.data() + chip * kChipLocations))
            << at << " " << asPacked << " " << chip;
    }
  }
}

TEST(UnpackImage, OneHighNibbleAnywhereMakesTheFilePacked) {
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{777}, std::size_t{4095}}) {
    Bytes file(4096, 0x0F);
    file[at] = 0x10;
    RomImage image = {};
    EXPECT_TRUE(Unpack(image, file)) << at;
    // 4096 packed bytes unpack to 8192 locations, whichever byte carried the high nibble.
    EXPECT_EQ(image.length, 8192u) << at;
    EXPECT_EQ(Bytes(image.data, image.data + image.length), UnpackedForm(file)) << at;
    FreeImage(image);
  }
}

TEST(UnpackImage, LowNibblesOnlyIsUnpackedAndCopied) {
  std::uint64_t state = 99;
  Bytes file(5000);
  for (auto& b : file)
    b = NextRandomByte(state) & 0x0F;
  RomImage image = {};
  EXPECT_FALSE(Unpack(image, file));
  // An unpacked file is copied as it is, neither doubled nor changed.
  EXPECT_EQ(Bytes(image.data, image.data + image.length), file);
  FreeImage(image);
}

TEST(UnpackImage, SplitsEachByteLowNibbleFirst) {
  RomImage image = {};
  // 0xA5 gives location 0x5 then location 0xA.
  Unpack(image, Bytes{0xA5});
  ASSERT_EQ(image.length, 2u);
  EXPECT_EQ(image.data[0], 0x5);
  EXPECT_EQ(image.data[1], 0xA);
  FreeImage(image);

  std::uint64_t state = 4;
  // The odd length tests a tail that does not fill a vector step, and packing the image back must
  // give the file again.
  Bytes file(3 * 4096 + 3);
  for (auto& b : file)
    b = NextRandomByte(state);
  Unpack(image, file);
  EXPECT_EQ(PackedForm(Bytes(image.data, image.data + image.length)), file);
  FreeImage(image);
}

// A length is legal only as whole chips of 0x8000 locations that fit in 32 bits. So 0x8001 and
// 0x4000 fail, while 0xFFFF8000 is the largest that passes. 0x100008000 is whole chips, yet it
// would wrap to 0x8000 in 32 bits and must be refused.
TEST(SizeRule, WholeChipsCountedIn32Bits) {
  struct Case {
    std::uint64_t fileSize;
    bool packed;
    std::uint64_t locations;
    bool legal;
  };
  const Case cases[] = {
      {0x8000, false, 0x8000, true},
      {0x4000, true, 0x8000, true},
      {0x4000, false, 0x4000, false},
      {0x8001, false, 0x8001, false},
      {0x4001, true, 0x8002, false},
      {0xFFFF8000, false, 0xFFFF8000, true},
      {0x7FFFC000, true, 0xFFFF8000, true},
      {0x80000000, true, 0x100000000ULL, false},
      {0x100000000ULL, false, 0x100000000ULL, false},
      {0x100008000ULL, false, 0x100008000ULL, false},
      {0xFFFFFFFF8000ULL, true, 0x1FFFFFFFF0000ULL, false},
  };
  for (const Case& c : cases) {
    // The doubling is done in 64 bits: packed 0x80000000 gives 0x100000000 rather than wrapping to
    // zero.
    EXPECT_EQ(WorkingLength(c.fileSize, c.packed), c.locations) << std::hex << c.fileSize;
    EXPECT_EQ(IsLegalLength(c.locations), c.legal) << std::hex << c.fileSize << " " << c.packed;
  }
}

}  // namespace
