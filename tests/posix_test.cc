// The POSIX file services where a test must reach inside a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "image/rom_image.h"
#include "rom_maker.h"
#include "test_files.h"

namespace {

using InputFileTest = TempDirTest;

// Reads every byte of the view, as a check does.
unsigned ReadAll(InputFile& input) {
  ChipSums sums;
  bool packed = false;
  return ScanInput(input, packed, sums) == kReadDone ? sums.count : 0;
}

TEST_F(InputFileTest, InputCutShortWhileMappedIsReadSafelyAndNoticed) {
  const Bytes image = PassingChips(64);  // 1 MiB, packed
  WriteBytes(Path("in.rom"), image);
  InputFile input = {};
  ASSERT_EQ(OpenInput(Path("in.rom").c_str(), input), 0);
  EXPECT_EQ(input.size, image.size());
  EXPECT_EQ(InputChanged(input), 0);
  ASSERT_EQ(truncate(Path("in.rom").c_str(), 4096), 0);
  // Every byte of the view read, past the file's new end, as a loop that
  // the kernel did not stop in time would read it: no SIGBUS.
  ASSERT_EQ(input.viewLength, image.size());
  unsigned total = 0;
  for (std::uint64_t i = 0; i < input.viewLength; ++i)
    total += static_cast<const volatile unsigned char*>(input.view)[i];
  EXPECT_GT(total, 0u);
  // Even once the file is whole again, what was read was not the file.
  WriteBytes(Path("in.rom"), image);
  EXPECT_EQ(InputChanged(input), 1);
  CloseInput(input);

  struct sigaction now;
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // the guard ends with the mapping
}

TEST_F(InputFileTest, AnyChangeOfTheFileIsNoticed) {
  const Bytes image = PassingChips(4);
  struct Case {
    const char* name;
    void (*change)(const std::string& path, const Bytes& image);
  };
  const Case cases[] = {
      {"rewritten with the same bytes",
       [](const std::string& path, const Bytes& image) { WriteBytes(path, image); }},
      {"appended to",
       [](const std::string& path, const Bytes&) {
         const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(write(fd, "x", 1), 1);
         close(fd);
       }},
      {"one byte changed in place",
       [](const std::string& path, const Bytes& image) {
         const int fd = open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const unsigned char b = image[7] ^ 1;
         ASSERT_EQ(pwrite(fd, &b, 1, 7), 1);
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    WriteBytes(Path("in.rom"), image);
    InputFile input = {};
    ASSERT_EQ(OpenInput(Path("in.rom").c_str(), input), 0) << c.name;
    ReadAll(input);
    EXPECT_EQ(InputChanged(input), 0) << c.name;
    // Timestamps may be as coarse as the kernel's tick.
    usleep(20000);
    c.change(Path("in.rom"), image);
    EXPECT_EQ(InputChanged(input), 1) << c.name;
    CloseInput(input);
  }
}

// A name of the file that comes or goes moves its change time, not its
// content: the read is still the file's.
TEST_F(InputFileTest, NamesComingAndGoingAreNoChange) {
  const Bytes image = PassingChips(4);
  struct Case {
    const char* name;
    void (*change)(const std::string& dir);
  };
  const Case cases[] = {
      {"replaced by a rename",
       [](const std::string& dir) {
         WriteBytes(dir + "/new.rom", Bytes(16384, 0x11));
         ASSERT_EQ(rename((dir + "/new.rom").c_str(), (dir + "/in.rom").c_str()), 0);
       }},
      {"removed", [](const std::string& dir) { ASSERT_EQ(unlink((dir + "/in.rom").c_str()), 0); }},
      {"linked under another name",
       [](const std::string& dir) {
         ASSERT_EQ(link((dir + "/in.rom").c_str(), (dir + "/other.rom").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    unlink(Path("other.rom").c_str());
    WriteBytes(Path("in.rom"), image);
    InputFile input = {};
    ASSERT_EQ(OpenInput(Path("in.rom").c_str(), input), 0) << c.name;
    EXPECT_EQ(ReadAll(input), 4u) << c.name;
    usleep(20000);
    c.change(dir_);
    EXPECT_EQ(InputChanged(input), 0) << c.name;
    CloseInput(input);
  }
}

// A file read in small pieces, as where the address space is 32 bits,
// gives what it gives read at once.
TEST_F(InputFileTest, SmallPiecesGiveWhatOneViewGives) {
  const int chips = 4 * static_cast<int>(kPieceUnit / kChipBytes) + 3;
  Bytes file = PassingChips(chips);
  file[file.size() - 5] = 0x00;  // the last chip fails
  WriteBytes(Path("in.rom"), file);
  ChipSums whole, pieces;
  RomImage wholeImage = {}, pieceImage = {};
  for (auto [piece, sums, image] : {std::make_tuple(kWholeFile, &whole, &wholeImage),
                                    std::make_tuple(kPieceUnit, &pieces, &pieceImage)}) {
    InputFile input = {};
    ASSERT_EQ(OpenInput(Path("in.rom").c_str(), input, piece), 0);
    EXPECT_EQ(input.piece == kPieceUnit, piece == kPieceUnit);
    bool packed = false;
    ASSERT_EQ(ScanInput(input, packed, *sums), kReadDone);
    ASSERT_TRUE(packed);
    ASSERT_EQ(UnpackImage(*image, input, packed), kReadDone);
    EXPECT_EQ(InputChanged(input), 0);
    CloseInput(input);
  }
  ASSERT_EQ(pieces.count, static_cast<std::uint32_t>(chips));
  EXPECT_TRUE(std::equal(whole.sum, whole.sum + chips, pieces.sum));
  EXPECT_NE(pieces.sum[chips - 1], kChipPassSum);
  EXPECT_TRUE(Bytes(pieceImage.data, pieceImage.data + pieceImage.length) == UnpackedForm(file));
  FreeImage(wholeImage);
  FreeImage(pieceImage);
}

TEST_F(InputFileTest, FilesTooLongForAnyImageAreMeasuredNotMapped) {
  WriteSparse(Path("big.rom"), kLongestFile + 1);
  InputFile input = {};
  ASSERT_EQ(OpenInput(Path("big.rom").c_str(), input), 0);
  EXPECT_EQ(input.size, kLongestFile + 1);
  EXPECT_EQ(input.view, nullptr);
  EXPECT_EQ(InputChanged(input), 0);
  CloseInput(input);
}

TEST_F(InputFileTest, ABusErrorOutsideTheViewEndsTheProcessInsteadOfSpinning) {
  WriteBytes(Path("in.rom"), PassingChips(1));
  WriteBytes(Path("other"), Bytes(1 << 16, 1));
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // a handler that spins ends by SIGALRM instead
    InputFile input = {};
    if (OpenInput(Path("in.rom").c_str(), input) != 0) _exit(2);
    const int fd = open(Path("other").c_str(), O_RDONLY);
    void* other = mmap(nullptr, 1 << 16, PROT_READ, MAP_SHARED, fd, 0);
    if (other == MAP_FAILED || ftruncate(open(Path("other").c_str(), O_WRONLY), 0) != 0) _exit(3);
    _exit(static_cast<volatile unsigned char*>(other)[8192]);  // beyond the end of "other"
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

TEST_F(InputFileTest, ZeroedRecordAndFailedOpensCloseCleanly) {
  InputFile none = {};
  CloseInput(none);
  for (const std::string& path : {Path("missing"), dir_}) {
    InputFile failed = {};
    EXPECT_EQ(OpenInput(path.c_str(), failed), 1) << path;
    EXPECT_EQ(failed.view, nullptr);
    CloseInput(failed);
  }
}

}  // namespace
