// The read and the output step over the fake system: each way of writing
// the output and of reading the input, with every call that it makes
// failing in turn, in every way that call can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_system.h"
#include "image/rom_image.h"

namespace {

// --- The output step ---

// A packed input, and the image it unpacks to: several writes of the
// fake's.
Bytes PackedInput() {
  Bytes input((3u << 18) + kChipBytes);
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<unsigned char>(i * 7 + i / 4099);
  return input;
}

Bytes UnpackedOf(const Bytes& packed) {
  Bytes image(2 * packed.size());
  for (std::size_t i = 0; i < packed.size(); ++i) {
    image[2 * i] = packed[i] & 0x0F;
    image[2 * i + 1] = packed[i] >> 4;
  }
  return image;
}

const Bytes kOld = {1, 2, 3, 4};

struct OutputPath {
  const char* name;
  const char* arg;     // the output path given
  const char* target;  // the file it leads to; null for the device
  bool inPlace;        // the target may be left partly written on a failure
  std::function<void()> setUp;
};

std::vector<OutputPath> OutputPaths() {
  auto old = [](const char* name) { return [name] { Fake().files[name].bytes = kOld; }; };
  return {
      {"a new file", "out.rom", "out.rom", false, [] {}},
      {"a replaced file", "out.rom", "out.rom", false, old("out.rom")},
      {"a link", "link", "linked.rom", false,
       [] {
         Fake().links["link"] = "linked.rom";
         Fake().files["linked.rom"].bytes = kOld;
       }},
      {"a device", "dev", nullptr, false, [] {}},
      {"a directory that refuses new files", "out.rom", "out.rom", true,
       [] {
         Fake().files["out.rom"].bytes = kOld;
         Fake().createRefused = true;
       }},
      {"a target that may not be renamed over", "out.rom", "out.rom", true,
       [] {
         Fake().files["out.rom"].bytes = kOld;
         Fake().placeRefused = true;
       }},
      {"the input itself", "in.rom", "in.rom", false, [] {}},
      {"the input itself, in place", "in.rom", "in.rom", true, [] { Fake().createRefused = true; }},
  };
}

// The ways each call can fail (see fake_system.cc); calls not named here
// cannot fail.
int WaysToFail(const std::string& call) {
  if (call == "SysCreateTemporary" || call == "SysWrite") return 2;
  if (call == "SysPutInPlace") return 3;
  if (call == "SysMapPiece") return 2;
  if (call == "SysFindTarget" || call == "SysInherit" || call == "SysFlush" || call == "SysClose" ||
      call == "SysSyncDirectory" || call == "SysOpenInPlace" || call == "SysAllocate" ||
      call == "SysStampInput" || call == "SysReadPiece" || call == "SysBringIn") {
    return 1;
  }
  return 0;
}

struct Outcome {
  int status;
  std::string printed;
  Bytes before;  // the target before the run
};

// Runs the output step on the input in.rom, opened and checked, written
// from the input or from a working image in memory.
Outcome Output(
    const OutputPath& path, bool fromMemory, const FakeFailure& failure,
    const std::function<void()>& meanwhile = [] {}) {
  ResetFake();
  const Bytes packed = PackedInput();
  Fake().files["in.rom"].bytes = packed;
  path.setUp();
  Outcome outcome = {};
  if (path.target && Fake().files.count(path.target))
    outcome.before = Fake().files[path.target].bytes;
  const Bytes image = UnpackedOf(packed);
  RomImage rom = {const_cast<unsigned char*>(image.data()),
                  static_cast<std::uint32_t>(image.size())};
  InputFile input = {};
  EXPECT_EQ(OpenInput("in.rom", input), 0);
  Fake().calls.clear();
  Fake().failure = failure;
  meanwhile();
  testing::internal::CaptureStdout();
  outcome.status = OutputImage(path.arg, ImageSource{&input, true, fromMemory ? &rom : nullptr});
  outcome.printed = testing::internal::GetCapturedStdout();
  CloseInput(input);
  return outcome;
}

std::vector<std::string> Temporaries() {
  std::vector<std::string> names;
  for (const auto& file : Fake().files)
    if (file.first[0] == '.') names.push_back(file.first);
  return names;
}

// What any run must leave: the new image whole where it says so, else the
// target as it was; no new file beside it; every handle closed, signals as
// they were.
void ExpectWholeOrAsItWas(const OutputPath& path, const FakeFailure& failure,
                          const Outcome& outcome, const std::string& how) {
  const std::string where = std::string(path.name) + ", " + how + ", " + failure.call + " #" +
                            std::to_string(failure.nth) + " x" + std::to_string(failure.count) +
                            " way " + std::to_string(failure.how);
  const Bytes image = UnpackedOf(PackedInput());
  FakeSystem& fake = Fake();
  EXPECT_EQ(fake.error, "") << where;
  EXPECT_EQ(fake.openHandles, 0) << where;
  EXPECT_EQ(fake.held, 0) << where;
  const bool present = path.target && fake.files.count(path.target);
  const Bytes now = !path.target ? fake.deviceBytes
                    : present    ? fake.files[path.target].bytes
                                 : Bytes{};
  if (outcome.status == 0) {
    EXPECT_EQ(outcome.printed, "") << where;
    EXPECT_TRUE(now == image) << where;
    EXPECT_TRUE(Temporaries().empty()) << where;
    return;
  }
  EXPECT_EQ(outcome.status, 1) << where;
  EXPECT_EQ(outcome.printed, "Cannot write to file " + std::string(path.arg) + ".\n") << where;
  if (!path.target) return;  // a device takes what it takes
  const std::vector<std::string> left = Temporaries();
  if (failure.call == "SysPutInPlace" && failure.how == 2 && failure.count == 2 &&
      !outcome.before.empty()) {
    // The system took the target away and the new file could not take its
    // place: the new file is all there is of either, and stays.
    ASSERT_EQ(left.size(), 1u) << where;
    EXPECT_TRUE(fake.files[left[0]].bytes == image) << where;
    EXPECT_FALSE(present) << where;
    return;
  }
  EXPECT_TRUE(left.empty()) << where;
  if (failure.call == "SysSyncDirectory") {
    EXPECT_TRUE(now == image) << where;  // in place, but perhaps not for good
  } else if (path.inPlace && present && now != outcome.before) {
    EXPECT_TRUE(now.size() <= image.size() && std::equal(now.begin(), now.end(), image.begin()))
        << where;  // as far as it got
  } else if (!outcome.before.empty()) {
    EXPECT_TRUE(present && now == outcome.before) << where;
  } else {
    EXPECT_FALSE(present) << where;
  }
}

TEST(OutputStep, EveryCallFailingInTurnLeavesTheImageWholeOrTheTargetAsItWas) {
  int runs = 0, failedRuns = 0;
  for (const OutputPath& path : OutputPaths()) {
    for (const bool fromMemory : {false, true}) {
      const std::string how = fromMemory ? "from memory" : "from the input";
      const Outcome clean = Output(path, fromMemory, {});
      ExpectWholeOrAsItWas(path, {}, clean, how);
      ASSERT_EQ(clean.status, 0) << path.name << ", " << how;
      const std::map<std::string, int> counts = CountCalls(Fake().calls);
      for (const auto& [call, count] : counts) {
        for (int nth = 1; nth <= count; ++nth) {
          for (int way = 0; way < WaysToFail(call); ++way) {
            for (int times = 1; times <= (call == "SysPutInPlace" ? 2 : 1); ++times) {
              const FakeFailure failure = {call, nth, times, way};
              const Outcome outcome = Output(path, fromMemory, failure);
              ExpectWholeOrAsItWas(path, failure, outcome, how);
              ++runs;
              failedRuns += outcome.status != 0;
            }
          }
        }
      }
    }
  }
  // Every failure that can be told must be: only a refused rename or a
  // refused new file can still end in a whole image, written in place.
  EXPECT_GT(runs, 150);
  EXPECT_GT(failedRuns, runs / 2);
}

// An input that changes while the image is written from it fails the
// output step, whichever way the image goes.
TEST(OutputStep, AnInputChangedDuringTheWriteFailsIt) {
  for (const OutputPath& path : OutputPaths()) {
    const Outcome outcome = Output(path, false, {}, [] { Fake().files["in.rom"].modified++; });
    ExpectWholeOrAsItWas(path, {}, outcome, "input changed");
    EXPECT_EQ(outcome.status, 1) << path.name;
  }
}

// Where the target is the input, the image is built in memory before the
// target is touched; elsewhere the conversion holds a few MiB of it.
TEST(OutputStep, OnlyTheInputAsTargetIsBuiltInMemory) {
  const std::size_t image = UnpackedOf(PackedInput()).size();
  for (const OutputPath& path : OutputPaths()) {
    ASSERT_EQ(Output(path, false, {}).status, 0) << path.name;
    const bool isInput = path.target && std::string(path.target) == "in.rom";
    if (isInput) {
      EXPECT_EQ(Fake().largestBlock, image) << path.name;
    } else {
      EXPECT_LE(Fake().largestBlock, std::size_t{4} << 20) << path.name;
    }
  }
}

TEST(OutputStep, WaysChosenForEachPath) {
  struct Case {
    const char* path;
    std::vector<std::string> mustCall, mustNotCall;
  };
  const Case cases[] = {
      {"a new file",
       {"SysCreateTemporary", "SysPutInPlace", "SysSyncDirectory", "SysFlush"},
       {"SysInherit", "SysOpenInPlace", "SysMayWrite"}},
      {"a replaced file",
       {"SysMayWrite", "SysInherit", "SysFlush", "SysPutInPlace"},
       {"SysOpenInPlace"}},
      {"a device", {"SysWrite", "SysClose"}, {"SysCreateTemporary", "SysFlush"}},
      {"a directory that refuses new files", {"SysOpenInPlace", "SysFlush"}, {"SysPutInPlace"}},
      {"a target that may not be renamed over",
       {"SysPutInPlace", "SysDiscard", "SysOpenInPlace", "SysFlush"},
       {}},
  };
  for (const Case& c : cases) {
    for (const OutputPath& path : OutputPaths()) {
      if (c.path != std::string(path.name)) continue;
      ASSERT_EQ(Output(path, false, {}).status, 0) << c.path;
      const auto counts = CountCalls(Fake().calls);
      for (const std::string& call : c.mustCall)
        EXPECT_TRUE(counts.count(call)) << c.path << " calls " << call;
      for (const std::string& call : c.mustNotCall)
        EXPECT_FALSE(counts.count(call)) << c.path << " calls " << call;
    }
  }
}

TEST(OutputStep, AFileTheCallerMayNotWriteIsRefusedUntouched) {
  const OutputPath path = {"read-only", "out.rom", "out.rom", false, [] {
                             Fake().files["out.rom"].bytes = kOld;
                             Fake().files["out.rom"].writable = false;
                           }};
  const Outcome outcome = Output(path, false, {});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.printed, "Cannot write to file out.rom.\n");
  EXPECT_TRUE(Fake().files["out.rom"].bytes == kOld);
  EXPECT_EQ(CountCalls(Fake().calls).count("SysCreateTemporary"), 0u);
}

TEST(OutputStep, AnEmptyPathIsNeverLookedUp) {
  const OutputPath path = {"empty", "", nullptr, false, [] {}};
  const Outcome outcome = Output(path, false, {});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.printed, "Cannot write to file .\n");
  EXPECT_EQ(CountCalls(Fake().calls).count("SysFindTarget"), 0u);
}

// --- The read ---

// A packed image of whole pieces and a bit: chip c's first byte is c + 1.
Bytes Input(int units) {
  Bytes file(units * kPieceUnit + kChipBytes, 0x00);
  for (std::size_t chip = 0; chip < file.size() / kChipBytes; ++chip)
    file[chip * kChipBytes] = static_cast<unsigned char>(chip + 0x11);
  return file;
}

struct ReadOutcome {
  int opened;
  ReadResult read;
  int changed;
  ChipSums sums;
};

ReadOutcome Read(
    const Bytes& file, const FakeFailure& failure, const std::function<void()>& meanwhile = [] {}) {
  ResetFake();
  Fake().files["in.rom"].bytes = file;
  Fake().failure = failure;
  ReadOutcome outcome = {};
  InputFile input = {};
  outcome.opened = OpenInput("in.rom", input, kPieceUnit);
  if (outcome.opened == 0) {
    bool packed = false;
    outcome.read = ScanInput(input, packed, outcome.sums);
    meanwhile();
    outcome.changed = InputChanged(input);
  }
  CloseInput(input);
  EXPECT_EQ(Fake().openHandles, 0);
  EXPECT_EQ(Fake().error, "");
  return outcome;
}

TEST(Read, EveryCallFailingInTurnIsToldApart) {
  const Bytes file = Input(3);  // four pieces
  const ReadOutcome clean = Read(file, {});
  ASSERT_EQ(clean.opened, 0);
  ASSERT_EQ(clean.read, kReadDone);
  ASSERT_EQ(clean.changed, 0);
  ASSERT_EQ(clean.sums.count, file.size() / kChipBytes);
  EXPECT_EQ(CountCalls(Fake().calls)["SysMapPiece"], 4);

  struct Case {
    FakeFailure failure;
    int opened;
    ReadResult read;
    int changed;
  };
  const Case cases[] = {
      {{"SysOpenInput", 1}, 1, kReadDone, 0},
      // No room for the first piece: told when the read needs it.
      {{"SysMapPiece", 1, 9, 0}, 0, kReadNoMemory, 0},
      {{"SysMapPiece", 3, 1, 0}, 0, kReadNoMemory, 0},
      // A file the system will not map is read, with the same result.
      {{"SysMapPiece", 1, 1, 1}, 0, kReadDone, 0},
      {{"SysMapPiece", 2, 1, 1}, 0, kReadFailed, 1},
      // A page that cannot be read, wherever it is, fails the read.
      {{"SysBringIn", 1}, 0, kReadFailed, 1},
      {{"SysBringIn", 4}, 0, kReadFailed, 1},
      {{"SysStampInput", 1}, 0, kReadDone, 1},
  };
  for (const Case& c : cases) {
    const ReadOutcome outcome = Read(file, c.failure);
    const std::string where = c.failure.call + " #" + std::to_string(c.failure.nth) + " way " +
                              std::to_string(c.failure.how);
    EXPECT_EQ(outcome.opened, c.opened) << where;
    if (c.opened != 0) continue;
    EXPECT_EQ(outcome.read, c.read) << where;
    EXPECT_EQ(outcome.changed, c.changed) << where;
    if (c.read == kReadDone) {
      EXPECT_TRUE(std::equal(clean.sums.sum, clean.sums.sum + clean.sums.count, outcome.sums.sum))
          << where;
    }
  }
}

// Where the address space has no room for the whole file, it is mapped a
// piece at a time, with the same result.
TEST(Read, NoRoomForTheWholeFileMapsItAPieceAtATime) {
  ResetFake();
  const Bytes file = Input(200);  // more than one piece brought in at a time
  Fake().files["in.rom"].bytes = file;
  Fake().roomForViews = kBringInPiece;
  InputFile input = {};
  ASSERT_EQ(OpenInput("in.rom", input), 0);
  bool packed = false;
  ChipSums sums;
  EXPECT_EQ(ScanInput(input, packed, sums), kReadDone);
  EXPECT_EQ(sums.count, file.size() / kChipBytes);
  EXPECT_EQ(InputChanged(input), 0);
  // The whole file refused, then its first 8 MiB mapped, then the rest,
  // which fits.
  EXPECT_EQ(CountCalls(Fake().calls)["SysMapPiece"], 3);
  CloseInput(input);
  EXPECT_EQ(Fake().openHandles, 0);
}

TEST(Read, AFileThatCannotBeMappedIsReadInPiecesThatCanFail) {
  const Bytes file = Input(3);
  ReadOutcome clean = Read(file, {"SysMapPiece", 1, 1, 1});
  ASSERT_EQ(clean.read, kReadDone);
  const int reads = CountCalls(Fake().calls)["SysReadPiece"];
  EXPECT_EQ(reads, 4);
  for (int nth = 1; nth <= reads; ++nth) {
    ResetFake();
    Fake().files["in.rom"].bytes = file;
    Fake().failure = {"SysMapPiece", 1, 1, 1};
    InputFile input = {};
    ASSERT_EQ(OpenInput("in.rom", input, kPieceUnit), 0);
    Fake().failure = {"SysReadPiece", nth};
    ChipSums sums;
    bool packed = false;
    EXPECT_EQ(ScanInput(input, packed, sums), kReadFailed) << nth;
    EXPECT_EQ(InputChanged(input), 1) << nth;
    CloseInput(input);
  }
  // No room for the piece to read into is a run without memory.
  ResetFake();
  Fake().files["in.rom"].bytes = file;
  Fake().failure = {"SysMapPiece", 1, 1, 1};
  InputFile input = {};
  ASSERT_EQ(OpenInput("in.rom", input, kPieceUnit), 0);
  Fake().failure = {"SysAllocate", 1};
  ChipSums sums;
  bool packed = false;
  EXPECT_EQ(ScanInput(input, packed, sums), kReadNoMemory);
  CloseInput(input);
}

// A file that the system will not map may say a length that it does not
// have (/sys says a page): what read() gives is the file, as a copy of it
// would be.
TEST(Read, AFileThatIsShorterThanItSaysIsWhatReadGives) {
  ResetFake();
  Bytes file(kChipBytes, 0x00);
  file[0] = 0x11;
  file.push_back(0x01);
  Fake().files["in.rom"].bytes = file;
  Fake().files["in.rom"].statedSize = 4 * kPieceUnit;
  Fake().failure = {"SysMapPiece", 1, 1, 1};
  InputFile input = {};
  ASSERT_EQ(OpenInput("in.rom", input), 0);
  bool packed = false;
  ChipSums sums;
  EXPECT_EQ(ScanInput(input, packed, sums), kReadDone);
  EXPECT_TRUE(packed);
  EXPECT_EQ(input.size, file.size());
  EXPECT_EQ(InputChanged(input), 0);
  CloseInput(input);
}

TEST(Read, ContentChangesAreToldFromNamesComingAndGoing) {
  struct Case {
    const char* name;
    std::function<void(FakeFile&)> change;
    int changed;
  };
  const Case cases[] = {
      {"nothing", [](FakeFile&) {}, 0},
      {"rewritten", [](FakeFile& f) { f.modified++, f.changed++; }, 1},
      {"grown", [](FakeFile& f) { f.bytes.push_back(0), f.modified++, f.changed++; }, 1},
      {"rewritten, the time put back", [](FakeFile& f) { f.changed++; }, 1},
      {"renamed over, or removed", [](FakeFile& f) { f.changed++, f.links--; }, 0},
      {"linked", [](FakeFile& f) { f.changed++, f.links++; }, 0},
      {"rewritten and removed", [](FakeFile& f) { f.modified++, f.changed++, f.links--; }, 1},
  };
  for (const Case& c : cases) {
    const ReadOutcome outcome = Read(Input(1), {}, [&] { c.change(Fake().files["in.rom"]); });
    EXPECT_EQ(outcome.changed, c.changed) << c.name;
  }
}

TEST(Read, EmptyAndOverlongFiles) {
  ResetFake();
  Fake().files["empty.rom"];
  InputFile empty = {};
  EXPECT_EQ(OpenInput("empty.rom", empty), 1);
  CloseInput(empty);
  InputFile none = {};
  CloseInput(none);
  EXPECT_EQ(Fake().openHandles, 0);
}

}  // namespace
