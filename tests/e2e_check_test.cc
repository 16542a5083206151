// End to end: the checksum test, run on images made in a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reference.h"
#include "report.h"
#include "rom_maker.h"
#include "run_tool.h"
#include "test_files.h"

namespace {

using CheckTest = TempDirTest;

// Argument lists of one, four and five entries all miss the input path and optional output path
// that the other runs give, so each exits 1 with the usage text.
TEST_F(CheckTest, WrongArgumentCountPrintsUsageWithArgv0Verbatim) {
  const std::vector<std::vector<std::string>> argvs = {
      {"romtest"},
      {"./some dir/romtest", "a", "b", "c"},
      {"x", "a", "b", "c", "d"},
  };
  for (const auto& argv : argvs) {
    RunResult run = RunWithArgv(argv, InDir(dir_));
    EXPECT_EQ(run.status, 1) << argv.size();
    // Elsewhere argv[0] appears exactly as passed, spaces and all.
    if (!TestingWindowsBuild()) {
      EXPECT_EQ(run.out, kBanner + "\nUsage:\n\t" + argv[0] + " <ROM-File>\n\n") << argv.size();
      continue;
    }
    // A Windows program is named by the path of its executable.
    const std::string head = kBanner + "\nUsage:\n\t", tail = ".exe <ROM-File>\n\n";
    EXPECT_EQ(run.out.substr(0, head.size()), head);
    // An assertion, so the tail's substr below is never asked for a position past the output's
    // end, which would throw.
    ASSERT_GE(run.out.size(), head.size() + tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
  }
  // "a" would have been opened or created had the run gone further.
  EXPECT_FALSE(Exists(Path("a")));
}

TEST_F(CheckTest, InputsThatCannotBeOpened) {
  WriteBytes(Path("empty.rom"), {});
  ASSERT_EQ(mkdir(Path("dir.rom").c_str(), 0755), 0);
  // Nobody writes to the FIFO: an open that waited would hang.
  ASSERT_EQ(mkfifo(Path("fifo.rom").c_str(), 0644), 0);
  // No options either: "--help" is a path like any other.
  std::vector<std::string> paths = {"missing.rom", "empty.rom", "dir.rom", "./missing.rom",
                                    "--help"};
  // FIFOs and device files exist only on the non-Windows build; the empty file, the directory, the
  // missing paths and "--help" are tried everywhere, each expecting the banner, the cannot-open
  // line and status 1.
  if (!TestingWindowsBuild()) paths.insert(paths.end(), {"fifo.rom", "/dev/null", "/dev/zero"});
  for (const std::string& path : paths) {
    RunResult run = RunRomtest({path}, InDir(dir_));
    EXPECT_EQ(run.out, kBanner + CannotOpen(path)) << path;
    EXPECT_EQ(run.status, 1) << path;
  }
}

TEST_F(CheckTest, SizeRuleForBothForms) {
  struct Case {
    const char* name;
    Bytes file;
    std::string out;
  };
  const Bytes chip = PassingChips(1);
  // The packed chip one byte longer holds 16,385 bytes, 32,770 locations; its form is found first,
  // so "Unpacking" precedes the size error, which the unpacked cases never print.
  Bytes packedPlusOne = chip;
  packedPlusOne.push_back(0x01);
  // The unpacked form one byte over or under gives 32,769 or 32,767 locations, neither a whole
  // chip.
  Bytes unpackedPlusOne = UnpackedForm(chip);
  unpackedPlusOne.push_back(0x01);
  Bytes unpackedShort = UnpackedForm(chip);
  unpackedShort.pop_back();
  const Case cases[] = {
      {"unpacked plus one byte", unpackedPlusOne, kIllegalSize},
      {"unpacked one byte short", unpackedShort, kIllegalSize},
      {"packed plus one byte", packedPlusOne, kUnpacking + kIllegalSize},
      // All bytes 0x0F or less: read as 16,384 locations, half a chip.
      {"packed zeros read as unpacked", Bytes(0x4000, 0x00), kIllegalSize},
      {"one byte", Bytes(1, 0x0F), kIllegalSize},
  };
  for (const Case& c : cases) {
    WriteBytes(Path("in.rom"), c.file);
    RunResult run = RunRomtest({Path("in.rom")});
    EXPECT_EQ(run.out, kBanner + c.out) << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
  }
}

TEST_F(CheckTest, OneChipPassesInEitherForm) {
  const Bytes chip = PassingChips(1);
  WriteBytes(Path("packed.rom"), chip);
  WriteBytes(Path("unpacked.rom"), UnpackedForm(chip));

  // Only the packed file prints the unpacking line before its chip's line.
  RunResult packed = RunRomtest({Path("packed.rom")});
  EXPECT_EQ(packed.out, kBanner + kUnpacking + ChipLine(1, "01", true) + kOk);
  EXPECT_EQ(packed.status, 0);

  RunResult unpacked = RunRomtest({Path("unpacked.rom")});
  EXPECT_EQ(unpacked.out, kBanner + ChipLine(1, "01", true) + kOk);
  EXPECT_EQ(unpacked.status, 0);
}

TEST_F(CheckTest, EveryChipIsReportedAfterAFailure) {
  Bytes image = PassingChips(3);
  image[0x4000 + 5] ^= 0x01;  // chip 2: one more or one less, 0x02 or 0xFF
  const unsigned char broken = image[0x4000 + 5];
  WriteBytes(Path("in.rom"), UnpackedForm(image));
  RunResult run = RunRomtest({Path("in.rom"), Path("out.rom")});
  // A set low bit means the byte rose by one, giving 0x02; a clear one means it fell by one,
  // giving 0xFF.
  const char* sum = (broken & 1) ? "02" : "FF";
  // Chip 3 is still reported after chip 2 fails, and the run ends with the error line and status
  // 1.
  EXPECT_EQ(run.out, kBanner + ChipLine(1, "01", true) + ChipLine(2, sum, false) +
                         ChipLine(3, "01", true) + kError);
  EXPECT_EQ(run.status, 1);
}

TEST_F(CheckTest, ChipNumbersAndSumsFormat) {
  // Twelve chips: 10 sums to 0x04 (all bytes 0x10), 12 to 0xFF, 11 to 0x00.
  Bytes image = PassingChips(12);
  auto setChip = [&](int chip, unsigned char value) {
    std::fill(image.begin() + (chip - 1) * 0x4000, image.begin() + chip * 0x4000, value);
  };
  // The three changed chips sit at the end, so nine passing lines come first, and chips 10 to 12
  // show the two-digit number format.
  setChip(10, 0x10);
  setChip(11, 0x00);
  setChip(12, 0xFF);
  WriteBytes(Path("in.rom"), image);
  RunResult run = RunRomtest({Path("in.rom")});
  std::string expected = kBanner + kUnpacking;
  for (unsigned chip = 1; chip <= 9; ++chip)
    expected += ChipLine(chip, "01", true);
  expected += ChipLine(10, "04", false) + ChipLine(11, "00", false) + ChipLine(12, "FF", false);
  EXPECT_EQ(run.out, expected + kError);
  EXPECT_EQ(run.status, 1);
}

// A check sums the chips from the file; a conversion from the working image
// it builds. Both must give the same report, to the byte.
TEST_F(CheckTest, ACheckAndAConversionReportAlike) {
  Bytes failing = PassingChips(5, 3);
  failing[2 * 0x4000 + 77] ^= 0x30;
  Bytes twelve = PassingChips(12, 4);
  std::fill(twelve.begin() + 9 * 0x4000, twelve.begin() + 10 * 0x4000, 0x10);
  // No byte reaches 0x10, so this reads as one unpacked chip; its last location is odd, the high
  // nibble of assembled byte 0x3FFF.
  Bytes oneLate = Bytes(0x8000, 0x00);
  oneLate.back() = 0x01;  // unpacked: chip 1 sums to 0x10
  // The last two are illegal in both runs: 16,384 locations unpacked, and 16,385 packed bytes.
  const Bytes images[] = {
      PassingChips(3, 1),
      UnpackedForm(PassingChips(3, 2)),
      failing,
      UnpackedForm(failing),
      twelve,
      oneLate,
      Bytes(0x4000, 0x0F),
      Bytes(0x4000 + 1, 0xF0),
  };
  int n = 0;
  for (const Bytes& image : images) {
    WriteBytes(Path("in.rom"), image);
    const RunResult check = RunRomtest({Path("in.rom")});
    const RunResult convert = RunRomtest({Path("in.rom"), Path("out.rom")});
    EXPECT_EQ(check.out, convert.out) << "image " << n;
    EXPECT_EQ(check.status, convert.status) << "image " << n;
    // An output exists exactly when the conversion passed; a failing run leaves no out.rom behind.
    EXPECT_EQ(Exists(Path("out.rom")), convert.status == 0) << "image " << n;
    if (convert.status == 0) {
      EXPECT_EQ(ReadBytes(Path("out.rom")), ReferenceWorkingImage(image.data(), image.size()));
    }
    // Removed so the next image's existence check starts from nothing.
    unlink(Path("out.rom").c_str());
    ++n;
  }
}

TEST_F(CheckTest, ImagesTooLongFor32BitLengthsAreRefusedUnread) {
  struct Case {
    const char* name;
    std::uint64_t size;
    unsigned char first;
    std::string out;
  };
  // Sizes over kLongestFile are refused unread, so even a packed first byte prints no unpacking
  // line; 2 GiB and 4 GiB less one chip are read, found packed, and double to 0x100000000 and
  // 0x1FFFF8000 locations, past 32 bits.
  const Case cases[] = {
      {"unpacked 4 GiB + one chip", 0x100008000ULL, 0x00, kIllegalSize},
      {"unpacked exactly 4 GiB", 0x100000000ULL, 0x00, kIllegalSize},
      {"packed 4 GiB + one chip", 0x100004000ULL, 0x10, kIllegalSize},
      {"packed 2 GiB", 0x80000000ULL, 0x10, kUnpacking + kIllegalSize},
      {"packed 4 GiB - one chip", 0xFFFFC000ULL, 0x10, kUnpacking + kIllegalSize},
  };
  for (const Case& c : cases) {
    // A sparse file of the given size whose first byte decides its form; the rest reads as zeros.
    WriteSparse(Path("big.rom"), c.size, 0, {c.first});
    RunResult run = RunRomtest({Path("big.rom"), Path("out.rom")});
    EXPECT_EQ(run.out, kBanner + c.out) << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
    // No output is created for a refused input.
    EXPECT_FALSE(Exists(Path("out.rom"))) << c.name;
  }
}

TEST_F(CheckTest, LostReportFailsThePassingRun) {
  SKIP_ON_WINDOWS_BUILD();
  WriteBytes(Path("in.rom"), PassingChips(2));
  // /dev/full fails each write and a closed standard output accepts none; either way the report of
  // two passing chips is lost, and the status must show it.
  RunOptions full;
  full.stdoutPath = "/dev/full";
  EXPECT_EQ(RunRomtest({Path("in.rom")}, full).status, 1);

  RunOptions closed;
  closed.closeStdout = true;
  EXPECT_EQ(RunRomtest({Path("in.rom")}, closed).status, 1);
}

}  // namespace
