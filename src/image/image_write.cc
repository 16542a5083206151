// The output step. A regular file is replaced through a new file beside it
// that takes its place in one step, so that a failure leaves the old file
// as it was; where no such file can be made or put in place, the target is
// written in place, as a plain copy would. Anything else (a device, a pipe,
// a terminal, a stream) is written as it is.
#include <cstdio>

#include "image_system.h"
#include "rom_image.h"

namespace {

// Written this much at a time: a length any system's write accepts, each
// piece started on its way to the disk at once so that the flush at the
// end waits for less.
constexpr std::size_t kWritePiece = std::size_t{8} << 20;

int WriteAll(SysHandle file, const RomImage& image) {
  std::uint64_t done = 0;
  while (done < image.length) {
    const std::uint64_t left = image.length - done;
    const std::size_t piece = left < kWritePiece ? static_cast<std::size_t>(left) : kWritePiece;
    const long long n = SysWrite(file, image.data + done, piece);
    if (n <= 0) return 1;
    SysStartWriteback(file, done, static_cast<std::uint64_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// A device, pipe, socket or stream, already open: written, never replaced.
int WriteDirectly(SysTarget& target, const RomImage& image) {
  const int failed = WriteAll(target.direct, image);
  const int closed = SysClose(target.direct);
  target.direct = 0;
  return failed || closed;
}

// The target itself, truncated (or created) and written: what a plain copy
// does. A failure part way leaves it partly written.
int WriteInPlace(const SysTarget& target, const RomImage& image) {
  SysHoldSignals();
  SysLetSignalsThrough();
  const SysHandle file = SysOpenInPlace(target);
  int failed = !file;
  if (file) {
    failed = WriteAll(file, image) || SysFlush(file);
    failed = SysClose(file) || failed;
  }
  SysRestoreSignals();
  return failed;
}

// Puts the finished new file in the target's place. Where the system took
// the target away without putting the new file there, the new file is all
// that is left of either: it is moved into place, or kept.
SysPlaceResult PutInPlace(SysTemporary& temp, const SysTarget& target) {
  const SysPlaceResult placed = SysPutInPlace(temp, target);
  if (placed != kPlaceTargetGone) return placed;
  SysTarget gone = target;
  gone.kind = kTargetMissing;
  if (SysPutInPlace(temp, gone) == kPlaced) return kPlaced;
  SysKeep(temp);
  return kPlaceTargetGone;
}

enum Replaced { kDone, kFailed, kNotHere };

// The image goes to a new file beside the target, reaches the disk, and
// then takes the target's place: a failure at any point leaves the old
// file as it was, and no new file behind. kNotHere: the directory or the
// target does not allow that, decided before a byte is written where the
// system can tell.
Replaced ReplaceThroughTemporary(const SysTarget& target, const RomImage& image) {
  SysHoldSignals();
  SysTemporary temp = {};
  const SysCreateResult created = SysCreateTemporary(target, temp);
  if (created != kCreated) {
    SysRestoreSignals();
    return created == kCreateRefused ? kNotHere : kFailed;
  }
  SysLetSignalsThrough();
  int failed = WriteAll(temp.file, image);
  failed = failed || (target.kind == kTargetFile && SysInherit(temp.file, target));
  failed = failed || SysFlush(temp.file);
  failed = SysClose(temp.file) || failed;
  temp.file = 0;
  SysHoldSignals();

  Replaced result = kFailed;
  if (!failed) {
    switch (PutInPlace(temp, target)) {
      case kPlaced:
        // In place, but not yet durable: a crash could still bring the
        // old file back, which a run that says so must not hide.
        result = SysSyncDirectory(target) == 0 ? kDone : kFailed;
        break;
      case kPlaceRefused:
        result = kNotHere;
        break;
      case kPlaceFailed:
      case kPlaceTargetGone:
        break;
    }
  }
  if (result != kDone) SysDiscard(temp);  // nothing once placed or kept
  SysRestoreSignals();
  return result;
}

int WriteImageFile(const char* path, const RomImage& image) {
  if (!*path) return 1;
  SysTarget target = {};
  int failed = SysFindTarget(path, target);
  if (!failed && target.kind == kTargetOther) {
    failed = WriteDirectly(target, image);
  } else if (!failed) {
    // A file the caller may not write is refused, as opening it would be.
    failed = target.kind == kTargetFile && !SysMayWrite(target);
    if (!failed) {
      const Replaced replaced = ReplaceThroughTemporary(target, image);
      failed = replaced == kNotHere ? WriteInPlace(target, image) : replaced == kFailed;
    }
  }
  SysReleaseTarget(target);
  return failed;
}

}  // namespace

int OutputImage(const char* path, const RomImage& image) {
  if (WriteImageFile(path, image) == 0) return 0;
  std::printf("Cannot write to file %s.\n", path);
  return 1;
}
