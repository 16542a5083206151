// Reading the input: mapped a piece at a time (all of it where the address
// space allows) or, where the system refuses to map it, read; and a read
// that a lost page or a change of the file made worthless told apart
// afterwards, so that no verdict rests on bytes the file never held.
#include <cstdint>

#include "image_system.h"
#include "rom_image.h"

namespace {

// The same content as at the open. The change time also moves when a name
// of the file comes or goes (a rename over it, an unlink), which leaves the
// content alone: that is told by the link count, which moved with it.
// A change time that moved alone is an attribute changed, or a rewrite
// that put the modification time back: not trusted.
bool SameContent(const FileStamp& opened, const FileStamp& now) {
  return opened.device == now.device && opened.inode == now.inode && opened.size == now.size &&
         opened.modified == now.modified &&
         (opened.changed == now.changed || opened.links != now.links);
}

void ReleaseView(InputFile& in) {
  if (in.view && !in.reading) {
    SysUnmapPiece(in.view, static_cast<std::size_t>(in.viewLength));
  }
  in.view = nullptr;
  in.viewLength = 0;
}

// Maps a view that holds [offset, offset + length): as long a piece as the
// input is read in, or where the address space has no room for that, just
// this part of it.
SysMapResult MapView(InputFile& in, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t left = in.size - offset;
  std::uint64_t mapped = left < in.piece ? left : in.piece;
  const unsigned char* view = nullptr;
  SysMapResult result = SysMapPiece(in.sys, offset, static_cast<std::size_t>(mapped), view);
  if (result == kMapNoRoom && mapped > length) {
    mapped = length;
    result = SysMapPiece(in.sys, offset, static_cast<std::size_t>(mapped), view);
  }
  if (result == kMapped) {
    in.view = view;
    in.viewOffset = offset;
    in.viewLength = mapped;
  }
  return result;
}

ReadResult MapPiece(InputFile& in, std::uint64_t offset, std::uint64_t length) {
  switch (MapView(in, offset, length)) {
    case kMapped:
      return kReadDone;
    case kMapNoRoom:
      return kReadNoMemory;
    case kMapRefused:  // it was mapped at the open
      break;
  }
  in.failed = true;
  return kReadFailed;
}

// A file that cannot be mapped may also be one whose length the system
// only guesses (/sys says a page): it ends where read() ends. A file cut
// short meanwhile ends there too, and its stamp then tells.
ReadResult ReadPiece(InputFile& in, std::uint64_t offset, std::uint64_t length) {
  if (!in.buffer) in.buffer = SysAllocate(static_cast<std::size_t>(in.piece));
  if (!in.buffer) return kReadNoMemory;
  const long long got = SysReadPiece(in.sys, offset, in.buffer, static_cast<std::size_t>(length));
  if (got < 0 || offset + static_cast<std::uint64_t>(got) == 0) {
    in.failed = true;
    return kReadFailed;
  }
  if (static_cast<std::uint64_t>(got) < length) in.size = offset + static_cast<std::uint64_t>(got);
  in.view = in.buffer;
  in.viewOffset = offset;
  in.viewLength = static_cast<std::uint64_t>(got);
  return kReadDone;
}

// A piece as long as asked, in whole units, within what the address space
// holds.
std::uint64_t PieceFor(std::uint64_t asked) {
  const std::uint64_t most = SIZE_MAX > UINT32_MAX ? kWholeFile : kSmallAddressPiece;
  const std::uint64_t piece = asked < most ? asked : most;
  return piece < kPieceUnit ? kPieceUnit : piece / kPieceUnit * kPieceUnit;
}

}  // namespace

int OpenInput(const char* path, InputFile& in, std::uint64_t pieceBytes) {
  if (SysOpenInput(path, in.sys, in.opened) != 0) return 1;
  in.size = in.opened.size;
  if (in.size == 0) return 1;            // no image, and nothing to map
  if (in.size > kLongestFile) return 0;  // measured, never read
  in.piece = PieceFor(pieceBytes);

  // The first piece at once: a file that the system will not map is read
  // instead, in pieces small enough to hold. No room even for that is a run
  // without memory, told by the piece that is then missing.
  const std::uint64_t first = in.size < kBringInPiece ? in.size : kBringInPiece;
  if (MapView(in, 0, first) == kMapRefused) {
    in.reading = true;
    in.piece = PieceFor(in.piece < kReadPiece ? in.piece : kReadPiece);
  }
  return 0;
}

ReadResult InputPiece(InputFile& in, std::uint64_t offset, std::uint64_t length,
                      const unsigned char*& bytes) {
  const bool held =
      in.view && offset >= in.viewOffset && offset + length <= in.viewOffset + in.viewLength;
  if (!held) {
    if (in.failed) return kReadFailed;  // worthless already
    ReleaseView(in);
    const ReadResult result =
        in.reading ? ReadPiece(in, offset, length) : MapPiece(in, offset, length);
    if (result != kReadDone) return result;
  }
  bytes = in.view + (offset - in.viewOffset);
  if (!in.reading && SysBringIn(bytes, static_cast<std::size_t>(length)) != 0) {
    in.failed = true;
    return kReadFailed;
  }
  return kReadDone;
}

int InputChanged(InputFile& in) {
  if (!in.sys.file || in.size == 0 || in.size > kLongestFile) return 0;  // nothing was read
  if (in.failed || SysPagesLost(in.sys)) return 1;
  FileStamp now;
  return SysStampInput(in.sys, now) != 0 || !SameContent(in.opened, now);
}

void CloseInput(InputFile& in) {
  ReleaseView(in);
  if (in.buffer) SysFree(in.buffer, static_cast<std::size_t>(in.piece));
  in.buffer = nullptr;
  SysCloseInput(in.sys);
}
