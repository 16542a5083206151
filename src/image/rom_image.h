// The ROM image: its two file forms, the working image, chip checksums and
// output; what the front end calls.
//
// A ROM image is a sequence of 4-bit locations, split into chips of 32,768
// locations. On disk it is either unpacked (one location per byte, high nibble
// zero) or packed (two locations per byte, the even one in the low nibble).
// A check sums the chips straight from the file's bytes; a conversion
// unpacks them a piece at a time as it writes them out. The whole unpacked
// form, the "working image", is built in memory only where the output
// replaces the input itself.
#ifndef ROMTEST_IMAGE_ROM_IMAGE_H_
#define ROMTEST_IMAGE_ROM_IMAGE_H_

#include <cstddef>
#include <cstdint>

#include "image_input.h"

constexpr std::uint32_t kChipLocations = 0x8000;  // locations per chip
constexpr std::uint32_t kChipBytes = 0x4000;      // assembled bytes per chip
constexpr std::uint8_t kChipPassSum = 0x01;       // checksum of a good chip
// Lengths are 32-bit counts of locations: at most 131,071 whole chips.
constexpr std::uint32_t kMostChips = UINT32_MAX / kChipLocations;
// A longer file is outside 32-bit lengths, illegal in either form: it is
// measured, never mapped or read.
constexpr std::uint64_t kLongestFile = UINT32_MAX;

// The working image: one location (0x0 to 0xF) per byte.
struct RomImage {
  unsigned char* data;
  std::uint32_t length;  // locations, which is also bytes
};

// Every chip's checksum, in chip order.
struct ChipSums {
  std::uint32_t count;
  std::uint8_t sum[kMostChips];
};

// --- The input (image_read.cc) ---

// Opens an existing regular file for reading, a piece of pieceBytes at a
// time (kWholeFile: all at once where the address space allows). A file
// longer than kLongestFile is only measured. Whatever it acquired stays
// recorded in in, also on failure. 0, or 1 when it cannot be opened.
int OpenInput(const char* path, InputFile& in, std::uint64_t pieceBytes = kWholeFile);

// 1 when what was read from the input cannot be trusted: a page of it could
// not be read, or the file's content is no longer as it was opened.
int InputChanged(InputFile& in);

// Releases whatever in holds; safe on a zeroed or partly filled record.
void CloseInput(InputFile& in);

// --- The image (unpack_image.cc, chip_checksum.cc) ---

// The image's length in locations: the file's length, or twice that when
// packed.
std::uint64_t WorkingLength(std::uint64_t fileSize, bool packed);

// The size rule: a nonzero whole number of chips, counted in 32 bits.
bool IsLegalLength(std::uint64_t length);

// Builds the working image from the input in the form given; its length
// must fit 32 bits.
ReadResult UnpackImage(RomImage& out, InputFile& in, bool packed);
void FreeImage(RomImage& image);

// End-around-carry sum of the 16,384 assembled bytes of the chip at offset.
std::uint8_t ChipChecksum(const unsigned char* image, std::uint32_t offset);

// Sums every chip of length locations (a whole number of chips), held
// either as the working image or as the bytes of a packed file, which are
// the chips' assembled bytes themselves; one sum per chip into sums.
void SumChips(const unsigned char* chips, std::uint32_t length, bool packed, std::uint8_t* sums);

// Reads the whole input once, straight from the file, for its form (packed
// when any byte is 0x10 or more) and every chip's sum in that form: a
// packed file's bytes are the chips' assembled bytes, an unpacked file's
// the locations. Sums are meaningful only for a legal length.
ReadResult ScanInput(InputFile& in, bool& packed, ChipSums& sums);

// Prints one line per chip; returns 1 when any chip failed.
int ReportChips(const ChipSums& sums);

// --- The output (image_write.cc) ---

// What the output step writes: the input of the form given, unpacked a
// piece at a time as it is written, or a working image already in memory.
struct ImageSource {
  InputFile* input;
  bool packed;
  const RomImage* image;  // null: from the input
};

// Puts the image in unpacked form at path, through a new file that takes
// the target's place where it can, and reports a failure; 0 when all of it
// is there, else 1. An input read again for it must still be as it was
// opened; where the target is the input itself, the image is built in
// memory and the input released before the target is touched.
int OutputImage(const char* path, const ImageSource& source);

#endif  // ROMTEST_IMAGE_ROM_IMAGE_H_
