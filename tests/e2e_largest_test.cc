// End to end: the largest legal images, 131,071 chips in either form. They
// need about 4.5 GiB of available memory and run alone (tests/CMakeLists.txt).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "report.h"
#include "rom_maker.h"
#include "run_tool.h"
#include "test_files.h"

namespace {

// Zeros but for a passing last chip: every chip fails with 00 but the last.
std::string LargestReport(bool packed) {
  std::string out = kBanner + (packed ? kUnpacking : "");
  for (unsigned chip = 1; chip < 131071; ++chip)
    out += ChipLine(chip, "00", false);
  return out + ChipLine(131071, "01", true) + kError;
}

// MemAvailable from /proc/meminfo in bytes, or -1 where there is none.
long long AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long long kib;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib * 1024;
    meminfo.ignore(1 << 10, '\n');
  }
  return -1;
}

// A check of the largest images holds the file's pages in memory (the holes
// of a sparse file read as pages of zeros), and little more.
class Largest : public TempDirTest {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS_BUILD();
    TempDirTest::SetUp();
  }
  // Why this machine cannot hold a file of this size, or empty when it can.
  static std::string TooLittleMemoryFor(std::uint64_t fileSize) {
    const long long need = static_cast<long long>(fileSize) + (512LL << 20);
    const long long available = AvailableMemory();
    if (available < 0) return "no MemAvailable in /proc/meminfo to tell the memory at hand";
    if (available >= need) return "";
    return "the largest image needs " + std::to_string(need >> 20) +
           " MiB of available memory, this machine has " + std::to_string(available >> 20);
  }
};

TEST_F(Largest, UnpackedImageOf131071Chips) {
  const std::string lacking = TooLittleMemoryFor(0xFFFF8000ULL);
  if (!lacking.empty()) GTEST_SKIP() << lacking;
  const Bytes last = UnpackedForm(PassingChips(1));
  WriteSparse(Path("big.rom"), 0xFFFF8000ULL, 0xFFFF8000ULL - last.size(), last);
  RunResult run = RunRomtest({Path("big.rom")});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out == LargestReport(false)) << run.out.substr(0, 200);
}

TEST_F(Largest, PackedImageOf131071Chips) {
  const std::string lacking = TooLittleMemoryFor(0x7FFFC000ULL);
  if (!lacking.empty()) GTEST_SKIP() << lacking;
  const Bytes last = PassingChips(1);
  WriteSparse(Path("big.rom"), 0x7FFFC000ULL, 0x7FFFC000ULL - last.size(), last);
  RunResult run = RunRomtest({Path("big.rom")});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out == LargestReport(true)) << run.out.substr(0, 200);
}

// The largest images, every chip passing: a chip's first bytes and then
// zeros, the rest of the file holes.
void WritePassingLargest(const std::string& path, bool packed) {
  const std::uint64_t chipBytes = packed ? 0x4000 : 0x8000;
  const Bytes first = packed ? Bytes{0x10, 0xF0} : Bytes{0x01};  // 0x100 -> 0x01; 0x01
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(131071 * chipBytes)), 0);
  for (std::uint64_t chip = 0; chip < 131071; ++chip) {
    ASSERT_EQ(pwrite(fd, first.data(), first.size(), static_cast<off_t>(chip * chipBytes)),
              static_cast<ssize_t>(first.size()));
  }
  close(fd);
}

// Whether the file is the largest image's unpacked form: each chip's first
// locations as written, then zeros.
bool IsUnpackedLargest(const std::string& path, bool fromPacked) {
  const Bytes first = fromPacked ? Bytes{0x0, 0x1, 0x0, 0xF} : Bytes{0x01};
  Bytes chip(0x8000, 0x00);
  std::copy(first.begin(), first.end(), chip.begin());
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  Bytes piece(64 * chip.size());
  std::uint64_t chips = 0;
  bool same = true;
  for (ssize_t n; same && (n = read(fd, piece.data(), piece.size())) > 0;) {
    same = n % chip.size() == 0;
    for (ssize_t at = 0; same && at < n; at += static_cast<ssize_t>(chip.size()), ++chips)
      same = std::equal(chip.begin(), chip.end(), piece.begin() + at);
  }
  close(fd);
  return same && chips == 131071;
}

// A conversion unpacks as it writes: the largest images convert under a
// limit on the address space only a little above the file's size.
TEST_F(Largest, ConversionsNeedLittleMoreThanTheFile) {
#if defined(ROMTEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#endif
  if (UnderEmulator()) GTEST_SKIP() << "a limit on the address space holds the emulator";
  for (const bool packed : {true, false}) {
    const std::uint64_t size = packed ? 0x7FFFC000ULL : 0xFFFF8000ULL;
    const std::string lacking = TooLittleMemoryFor(size);
    if (!lacking.empty()) GTEST_SKIP() << lacking;
    WritePassingLargest(Path("big.rom"), packed);
    RunOptions limited;
    limited.addressSpaceLimit = static_cast<long long>(size) + (256LL << 20);
    RunResult run = RunRomtest({Path("big.rom"), Path("out.rom")}, limited);
    EXPECT_EQ(run.status, 0) << packed;
    EXPECT_TRUE(run.out == Passed(packed, 131071)) << run.out.substr(0, 200);
    EXPECT_TRUE(IsUnpackedLargest(Path("out.rom"), packed)) << packed;
    unlink(Path("out.rom").c_str());
    unlink(Path("big.rom").c_str());
  }
}

}  // namespace
