// The input file while it is read: its record, its stamp and its pieces.
// Only the image code looks inside; the front end holds the record.
#ifndef ROMTEST_IMAGE_IMAGE_INPUT_H_
#define ROMTEST_IMAGE_IMAGE_INPUT_H_

#include <cstdint>

#include "image_system.h"

// A piece as long as the file: one view of all of it.
constexpr std::uint64_t kWholeFile = UINT64_MAX;
// Where the address space is 32 bits, a large file cannot be held whole:
// the input is mapped this much at a time.
constexpr std::uint64_t kSmallAddressPiece = std::uint64_t{64} << 20;
// A file that cannot be mapped is read this much at a time.
constexpr std::uint64_t kReadPiece = std::uint64_t{4} << 20;
// A mapped file's pages are brought in this much at a time, just ahead of
// their use, so that the kernel reads the next while this one is used.
constexpr std::uint64_t kBringInPiece = std::uint64_t{8} << 20;
// Pieces are whole numbers of this: whole chips in either form, and where
// any system can start a view.
constexpr std::uint64_t kPieceUnit = std::uint64_t{64} << 10;

enum ReadResult {
  kReadDone = 0,
  kReadNoMemory,  // no room to hold a piece: the run ends as without memory
  kReadFailed,    // a piece that cannot be read: the read cannot be trusted
};

struct InputFile {
  SysInput sys;
  std::uint64_t size;   // the file's length in bytes
  FileStamp opened;     // the file as it was opened
  std::uint64_t piece;  // bytes held at a time
  bool reading;         // the system refuses to map it: read() into buffer
  unsigned char* buffer;
  const unsigned char* view;  // the piece held now, mapped or read
  std::uint64_t viewOffset;
  std::uint64_t viewLength;
  bool failed;  // a piece could not be read: what was read is worthless
};

// Bytes [offset, offset + length) of the input, held until the next call;
// length at most in.piece. A file read rather than mapped may turn out
// shorter than it said: in.size then says where it ended.
ReadResult InputPiece(InputFile& in, std::uint64_t offset, std::uint64_t length,
                      const unsigned char*& bytes);

// Calls visit(bytes, offset, length) on the whole input, a piece at a time,
// in order, while it returns true.
template <typename Visit>
ReadResult ForEachPiece(InputFile& in, Visit visit) {
  const std::uint64_t step = in.piece < kBringInPiece ? in.piece : kBringInPiece;
  for (std::uint64_t at = 0; at < in.size;) {
    const std::uint64_t n = in.size - at < step ? in.size - at : step;
    const unsigned char* bytes = nullptr;
    const ReadResult result = InputPiece(in, at, n, bytes);
    if (result != kReadDone) return result;
    const std::uint64_t held = in.size - at < n ? in.size - at : n;
    if (!visit(bytes, at, held)) break;
    at += held;
  }
  return kReadDone;
}

#endif  // ROMTEST_IMAGE_IMAGE_INPUT_H_
