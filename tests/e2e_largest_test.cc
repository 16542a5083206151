// End to end: the largest legal images, 131,071 chips in either form. They
// need about 4.5 GiB of available memory and run alone (tests/CMakeLists.txt).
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

}  // namespace
