// A system of the tests' own for the image code: one directory of files in
// memory, a device, a link, and any call made to fail on demand, the way
// the world fails it, so that every path of the read and the output step
// can be walked with every call failing in turn, on any build machine.
#ifndef ROMTEST_TESTS_FAKE_SYSTEM_H_
#define ROMTEST_TESTS_FAKE_SYSTEM_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "image/image_system.h"

using Bytes = std::vector<unsigned char>;

struct FakeFile {
  Bytes bytes;
  std::uint32_t mode = 0644;
  bool writable = true;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::uint64_t links = 1;
  std::uint64_t statedSize = 0;  // nonzero: the size its stamp says (as /sys says a page)
};

// How the nth call of one system call fails; what "fails" means depends on
// the call (a result of its own where it has several ways to fail).
struct FakeFailure {
  std::string call;  // empty: nothing fails
  int nth = 0;       // 1 for the first call
  int count = 1;     // this many calls from the nth on
  int how = 0;       // for calls with several failures: which (see fake_system.cc)
};

struct FakeSystem {
  std::map<std::string, FakeFile> files;
  // Names that lead elsewhere: "link" -> "linked.rom".
  std::map<std::string, std::string> links;
  std::string device = "dev";  // written directly
  Bytes deviceBytes;
  std::size_t roomForViews = SIZE_MAX;  // a longer view has no room
  bool createRefused = false;           // no new file may be made in the directory
  bool placeRefused = false;            // no file may be renamed over the target
  FakeFailure failure;

  // What the code under test did.
  std::vector<std::string> calls;  // in order
  int openHandles = 0;
  int held = 0;  // signals held back (1), let through (2), or as found (0)
  bool tempRecorded = false;
  bool pagesLost = false;        // a page of a view could not be read
  std::size_t largestBlock = 0;  // of those allocated
  std::string error;             // the first misuse of a call, if any
};

// The one fake system that the image code under test calls; reset by
// ResetFake for each case.
FakeSystem& Fake();
void ResetFake();

// The calls a run made, and how often each.
std::map<std::string, int> CountCalls(const std::vector<std::string>& calls);

#endif  // ROMTEST_TESTS_FAKE_SYSTEM_H_
