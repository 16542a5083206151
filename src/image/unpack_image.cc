/*
 * Builds the working image, one location per byte, from an input file. UnpackImage allocates it
 * whole, then passes each piece from ForEachPiece to FillWorkingImage, which copies unpacked bytes
 * or splits packed ones into nibble pairs; FreeImage releases it.
 */
#include <cstring>

#include "kernels.h"
#include "rom_image.h"

namespace {

// Writes n bytes of a file in the form given as locations.
void FillWorkingImage(unsigned char* dst, const unsigned char* src, std::size_t n, bool packed) {
  if (packed) {
    SplitNibbles(dst, src, n);
  } else {
    std::memcpy(dst, src, n);
  }
}

}  // namespace

std::uint64_t WorkingLength(std::uint64_t fileSize, bool packed) {
  return packed ? fileSize * 2 : fileSize;
}

bool IsLegalLength(std::uint64_t length) {
  return length != 0 && length % kChipLocations == 0 && length <= UINT32_MAX;
}

ReadResult UnpackImage(RomImage& out, InputFile& in, bool packed) {
  const std::uint32_t length = static_cast<std::uint32_t>(WorkingLength(in.size, packed));
  out.data = SysAllocate(length);
  if (!out.data) return kReadNoMemory;
  out.length = length;
  const std::uint64_t scale = packed ? 2 : 1;
  return ForEachPiece(in, [&](const unsigned char* bytes, std::uint64_t at, std::uint64_t n) {
    // A packed piece at file offset 0x1000 fills from location 0x2000, two locations per byte.
    FillWorkingImage(out.data + at * scale, bytes, static_cast<std::size_t>(n), packed);
    return true;
  });
}

void FreeImage(RomImage& image) {
  if (image.data) SysFree(image.data, image.length);
  image.data = nullptr;
}
