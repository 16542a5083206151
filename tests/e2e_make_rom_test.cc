// End to end: make_rom, the image maker that README offers for testing
// romtest and the tools around it, and romtest's verdict on its images.
#include <string>
#include <vector>

#include "report.h"
#include "rom_maker.h"
#include "run_tool.h"
#include "test_files.h"

namespace {

// The usage line that follows every complaint from make_rom; the help test expects its output to
// begin with exactly these bytes.
const std::string kUsage = "Usage: make_rom [--fail CHIP]... packed|unpacked CHIPS SEED OUT-FILE\n";

class MakeRomTest : public TempDirTest {
 protected:
  // Runs make_rom in the test's directory; out holds standard output and
  // standard error.
  RunResult MakeRom(const std::vector<std::string>& args) {
    // Running in dir_ makes a relative OUT-FILE such as "x.rom" land where Path("x.rom") looks for
    // it.
    RunOptions options = InDir(dir_);
    options.program = ROMTEST_MAKE_ROM;
    options.buildTool = true;
    options.captureStderr = true;
    // A make_rom that took a wrong count for a huge one ends here, not at
    // a full disk; the images of these tests are far smaller.
    options.fileSizeLimit = 1 << 20;
    // The first element is the program name as passed; the expected messages all begin with
    // "make_rom: ".
    std::vector<std::string> argv{"make_rom"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunWithArgv(argv, options);
  }
};

// Each case must end with status 2, the named problem, the usage line and the hint, and must leave
// no x.rom behind.
TEST_F(MakeRomTest, AWrongCallSaysWhatIsWrongAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // The six-argument case shows that options count only before the form: "--fail 1" after the four
  // places is taken as two more arguments. The --fail bound follows CHIPS: with 3 chips 4 is
  // refused, with 9 chips 10 is. SEED spans the full 64-bit unsigned range, so
  // 18446744073709551616 is refused as one past the largest.
  const Case cases[] = {
      {{}, "takes 4 arguments after the options, not 0"},
      {{"packed", "1", "1"}, "takes 4 arguments after the options, not 3"},
      {{"packed", "1", "1", "x.rom", "--fail", "1"}, "takes 4 arguments after the options, not 6"},
      {{"packd", "1", "1", "x.rom"}, "the form must be packed or unpacked, not 'packd'"},
      {{"packed", "abc", "1", "x.rom"}, "CHIPS must be a whole number from 1 to 131071, not 'abc'"},
      {{"packed", "-1", "1", "x.rom"}, "CHIPS must be a whole number from 1 to 131071, not '-1'"},
      {{"packed", "0", "1", "x.rom"}, "CHIPS must be a whole number from 1 to 131071, not '0'"},
      {{"packed", "131072", "1", "x.rom"},
       "CHIPS must be a whole number from 1 to 131071, not '131072'"},
      {{"packed", "4x", "1", "x.rom"}, "CHIPS must be a whole number from 1 to 131071, not '4x'"},
      {{"packed", "", "1", "x.rom"}, "CHIPS must be a whole number from 1 to 131071, not ''"},
      {{"unpacked", "1", "-5", "x.rom"},
       "SEED must be a whole number from 0 to 18446744073709551615, not '-5'"},
      {{"unpacked", "1", "18446744073709551616", "x.rom"},
       "SEED must be a whole number from 0 to 18446744073709551615, not '18446744073709551616'"},
      {{"packed", "1", "1", ""}, "OUT-FILE must not be empty"},
      {{"--fail", "0", "packed", "3", "1", "x.rom"},
       "--fail wants a chip number from 1 to 3, not '0'"},
      {{"--fail", "4", "packed", "3", "1", "x.rom"},
       "--fail wants a chip number from 1 to 3, not '4'"},
      {{"--fail", "10", "packed", "9", "1", "x.rom"},
       "--fail wants a chip number from 1 to 9, not '10'"},
      {{"--fail"}, "--fail needs a chip number"},
      {{"--chips", "3", "packed", "3", "1", "x.rom"}, "unknown option '--chips'"},
  };
  for (const Case& c : cases) {
    const RunResult run = MakeRom(c.args);
    EXPECT_EQ(run.status, 2) << c.problem;
    EXPECT_EQ(run.out,
              "make_rom: " + c.problem + "\n" + kUsage + "Try 'make_rom --help' for more.\n");
    EXPECT_FALSE(Exists(Path("x.rom"))) << c.problem;
  }
  // A file that is there stays as it was.
  WriteBytes(Path("x.rom"), {1, 2, 3});
  // A refused call must not truncate or replace a file that is already at OUT-FILE.
  EXPECT_EQ(MakeRom({"packed", "-1", "1", "x.rom"}).status, 2);
  EXPECT_EQ(ReadBytes(Path("x.rom")), Bytes({1, 2, 3}));

  const RunResult help = MakeRom({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, kUsage.size()), kUsage);
}

// For each form and chip count, make_rom with seed 7 must print nothing and write exactly
// PassingChips(chips, 7), unpacked when asked, and romtest must pass every chip.
TEST_F(MakeRomTest, ImagesPassInEitherFormAndTheSeedPicksTheContent) {
  for (const bool packed : {true, false}) {
    for (const int chips : {1, 3}) {
      const std::string form = packed ? "packed" : "unpacked";
      const std::string what = form + ", " + std::to_string(chips) + " chips";
      const RunResult made = MakeRom({form, std::to_string(chips), "7", "x.rom"});
      EXPECT_EQ(made.status, 0) << what;
      EXPECT_EQ(made.out, "") << what;
      const Bytes chipBytes = PassingChips(chips, 7);
      EXPECT_EQ(ReadBytes(Path("x.rom")), packed ? chipBytes : UnpackedForm(chipBytes)) << what;
      const RunResult checked = RunRomtest({Path("x.rom")});
      EXPECT_EQ(checked.out, Passed(packed, static_cast<unsigned>(chips))) << what;
      EXPECT_EQ(checked.status, 0) << what;
    }
  }
  // Seeds 7 and 8 must give different bytes for the same chip count.
  ASSERT_EQ(MakeRom({"packed", "2", "8", "y.rom"}).status, 0);
  ASSERT_EQ(MakeRom({"packed", "2", "7", "x.rom"}).status, 0);
  EXPECT_NE(ReadBytes(Path("x.rom")), ReadBytes(Path("y.rom")));
}

TEST_F(MakeRomTest, FailMakesJustTheNamedChipsFail) {
  for (const bool packed : {true, false}) {
    const std::string form = packed ? "packed" : "unpacked";
    // --fail may be repeated; chips 2 and 4 are named, out of 4, with seed 9.
    const RunResult made = MakeRom({"--fail", "2", "--fail", "4", form, "4", "9", "x.rom"});
    EXPECT_EQ(made.status, 0) << form;
    EXPECT_EQ(made.out, "") << form;
    const RunResult checked = RunRomtest({Path("x.rom")});
    // Only the named chips fail, each reporting "02" where the passing ones report "01", and the
    // run ends with status 1.
    EXPECT_EQ(checked.out, kBanner + (packed ? kUnpacking : "") + ChipLine(1, "01", true) +
                               ChipLine(2, "02", false) + ChipLine(3, "01", true) +
                               ChipLine(4, "02", false) + kError)
        << form;
    EXPECT_EQ(checked.status, 1) << form;
    // The same image as without --fail, but for the first byte of each
    // failing chip in the packed form.
    Bytes expected = PassingChips(4, 9);
    // A packed chip is 0x4000 bytes, so index 1 * 0x4000 is the first byte of chip 2 and 3 *
    // 0x4000 that of chip 4; the unpacked expectation is derived from these changed packed bytes.
    ++expected[1 * 0x4000];
    ++expected[3 * 0x4000];
    EXPECT_EQ(ReadBytes(Path("x.rom")), packed ? expected : UnpackedForm(expected)) << form;
  }
}

}  // namespace
