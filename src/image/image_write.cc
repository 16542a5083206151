// The output step. A regular file is replaced through a new file beside it
// that takes its place in one step, so that a failure leaves the old file
// as it was; where no such file can be made or put in place, the target is
// written in place, as a plain copy would. Anything else (a device, a pipe,
// a terminal, a stream) is written as it is.
#include <cstdio>

#include "image_system.h"
#include "kernels.h"
#include "rom_image.h"

namespace {

// Written this much at a time: a length any system's write accepts, each
// piece started on its way to the disk at once so that the flush at the
// end waits for less.
constexpr std::size_t kWritePiece = std::size_t{8} << 20;
// A packed input is unpacked into a buffer of this many locations at a
// time, so that a conversion holds one piece, never the whole image.
constexpr std::size_t kUnpackPiece = std::size_t{4} << 20;

// Writes length bytes, at written bytes into the file.
int WriteBytes(SysHandle file, const unsigned char* data, std::uint64_t length,
               std::uint64_t& written) {
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t left = length - done;
    const std::size_t piece = left < kWritePiece ? static_cast<std::size_t>(left) : kWritePiece;
    const long long n = SysWrite(file, data + done, piece);
    if (n <= 0) return 1;
    SysStartWriteback(file, written, static_cast<std::uint64_t>(n));
    done += static_cast<std::uint64_t>(n);
    written += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Writes the image in unpacked form: an unpacked input as it is, a packed
// one a piece at a time through a buffer.
int WriteAll(SysHandle file, const ImageSource& source) {
  std::uint64_t written = 0;
  if (source.image) return WriteBytes(file, source.image->data, source.image->length, written);
  InputFile& input = *source.input;
  unsigned char* buffer = source.packed ? SysAllocate(kUnpackPiece) : nullptr;
  if (source.packed && !buffer) return 1;
  int failed = 0;
  const ReadResult read =
      ForEachPiece(input, [&](const unsigned char* bytes, std::uint64_t, std::uint64_t n) {
        if (!source.packed) {
          failed = WriteBytes(file, bytes, n, written);
          return !failed;
        }
        for (std::uint64_t at = 0; !failed && at < n; at += kUnpackPiece / 2) {
          const std::size_t m =
              static_cast<std::size_t>(n - at < kUnpackPiece / 2 ? n - at : kUnpackPiece / 2);
          SplitNibbles(buffer, bytes + at, m);
          failed = WriteBytes(file, buffer, 2 * std::uint64_t{m}, written);
        }
        return !failed;
      });
  if (buffer) SysFree(buffer, kUnpackPiece);
  return failed || read != kReadDone || written != WorkingLength(input.size, source.packed);
}

// What was written from the input is the input's only if the input is
// still as it was opened.
int SourceChanged(const ImageSource& source) {
  return !source.image && InputChanged(*source.input);
}

// A device, pipe, socket or stream, already open: written, never replaced.
int WriteDirectly(SysTarget& target, const ImageSource& source) {
  const int failed = WriteAll(target.direct, source);
  const int closed = SysClose(target.direct);
  target.direct = 0;
  return failed || closed || SourceChanged(source);
}

// The target itself, truncated (or created) and written: what a plain copy
// does. A failure part way leaves it partly written.
int WriteInPlace(const SysTarget& target, const ImageSource& source) {
  SysHoldSignals();
  SysLetSignalsThrough();
  const SysHandle file = SysOpenInPlace(target);
  int failed = !file;
  if (file) {
    failed = WriteAll(file, source) || SysFlush(file);
    failed = SysClose(file) || failed || SourceChanged(source);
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
Replaced ReplaceThroughTemporary(const SysTarget& target, const ImageSource& source) {
  SysHoldSignals();
  SysTemporary temp = {};
  const SysCreateResult created = SysCreateTemporary(target, temp);
  if (created != kCreated) {
    SysRestoreSignals();
    return created == kCreateRefused ? kNotHere : kFailed;
  }
  SysLetSignalsThrough();
  int failed = WriteAll(temp.file, source);
  failed = failed || (target.kind == kTargetFile && SysInherit(temp.file, target));
  failed = failed || SysFlush(temp.file);
  failed = SysClose(temp.file) || failed || SourceChanged(source);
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

// The image cannot be read from a file while that file is replaced or
// overwritten: where the target is the input, the image is built in memory
// from it first, and the input let go.
int TakeFromMemory(ImageSource& source, RomImage& image) {
  InputFile& input = *source.input;
  const int failed = UnpackImage(image, input, source.packed) != kReadDone || InputChanged(input);
  CloseInput(input);
  source.image = &image;
  return failed;
}

bool IsTheInput(const SysTarget& target, const ImageSource& source) {
  return !source.image && target.kind == kTargetFile &&
         target.stamp.device == source.input->opened.device &&
         target.stamp.inode == source.input->opened.inode;
}

int WriteImageFile(const char* path, const ImageSource& from) {
  if (!*path) return 1;
  ImageSource source = from;
  RomImage image = {};
  SysTarget target = {};
  int failed = SysFindTarget(path, target);
  if (!failed && target.kind == kTargetOther) {
    failed = WriteDirectly(target, source);
  } else if (!failed) {
    // A file the caller may not write is refused, as opening it would be.
    failed = target.kind == kTargetFile && !SysMayWrite(target);
    if (!failed && IsTheInput(target, source)) failed = TakeFromMemory(source, image);
    if (!failed) {
      const Replaced replaced = ReplaceThroughTemporary(target, source);
      failed = replaced == kNotHere ? WriteInPlace(target, source) : replaced == kFailed;
    }
  }
  SysReleaseTarget(target);
  FreeImage(image);
  return failed;
}

}  // namespace

int OutputImage(const char* path, const ImageSource& source) {
  if (WriteImageFile(path, source) == 0) return 0;
  std::printf("Cannot write to file %s.\n", path);
  return 1;
}
