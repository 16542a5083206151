// make_rom: writes a test image for romtest, a ROM image of random content
// whose every chip passes, but for the chips it is told to make fail.
//   make_rom [--fail CHIP]... packed|unpacked CHIPS SEED OUT-FILE
// The build makes it beside romtest; README tells how to use it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rom_maker.h"

namespace {

constexpr std::uint64_t kMaxChips = 131071;  // the largest image romtest takes

constexpr char kUsage[] = "Usage: make_rom [--fail CHIP]... packed|unpacked CHIPS SEED OUT-FILE\n";

constexpr char kHelp[] =
    "Writes OUT-FILE, a ROM image of CHIPS chips (1 to 131071) in the packed or\n"
    "the unpacked form, for testing romtest and the tools around it. The content\n"
    "is random, picked by SEED (0 to 18446744073709551615): the same arguments\n"
    "make the same file. Every chip passes romtest's check but each CHIP named\n"
    "by --fail (1 to CHIPS): its first locations differ from the passing chip's,\n"
    "so that romtest prints \"ROM Chip CHIP = 02 -> Fail\" for it.\n"
    "\n"
    "Exit status: 0 written; 1 the file could not be written (it may be left\n"
    "partly written); 2 a wrong call, which writes nothing.\n";

// What the command line asks for.
struct Request {
  bool help = false;
  bool packed = false;
  std::uint64_t chips = 0;
  std::uint64_t seed = 0;
  const char* out = nullptr;
  std::vector<bool> failing;  // indexed by chip number, from 1
};

// A decimal number of digits alone, no sign or space, at most max.
bool ParseNumber(const char* text, std::uint64_t max, std::uint64_t& value) {
  value = 0;
  if (!*text) return false;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(*c - '0');
    if (digit > max || value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

int WrongCall(const char* problem) {
  std::fprintf(stderr, "make_rom: %s\n%sTry 'make_rom --help' for more.\n", problem, kUsage);
  return 2;
}

// Fills request from argv: 0, or 2 for a wrong call, told on stderr.
int ParseArguments(int argc, char** argv, Request& request) {
  std::vector<const char*> fails, words;
  char problem[512];
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!words.empty() || arg[0] != '-' || arg[1] == '\0') {
      words.push_back(arg);
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      request.help = true;
      return 0;
    } else if (std::strcmp(arg, "--fail") == 0 && i + 1 < argc) {
      fails.push_back(argv[++i]);
    } else if (std::strcmp(arg, "--fail") == 0) {
      return WrongCall("--fail needs a chip number");
    } else {
      std::snprintf(problem, sizeof problem, "unknown option '%s'", arg);
      return WrongCall(problem);
    }
  }
  if (words.size() != 4) {
    std::snprintf(problem, sizeof problem, "takes 4 arguments after the options, not %zu",
                  words.size());
    return WrongCall(problem);
  }
  request.packed = std::strcmp(words[0], "packed") == 0;
  if (!request.packed && std::strcmp(words[0], "unpacked") != 0) {
    std::snprintf(problem, sizeof problem, "the form must be packed or unpacked, not '%s'",
                  words[0]);
    return WrongCall(problem);
  }
  if (!ParseNumber(words[1], kMaxChips, request.chips) || request.chips == 0) {
    std::snprintf(problem, sizeof problem,
                  "CHIPS must be a whole number from 1 to 131071, not '%s'", words[1]);
    return WrongCall(problem);
  }
  if (!ParseNumber(words[2], UINT64_MAX, request.seed)) {
    std::snprintf(problem, sizeof problem,
                  "SEED must be a whole number from 0 to 18446744073709551615, not '%s'", words[2]);
    return WrongCall(problem);
  }
  if (!*words[3]) return WrongCall("OUT-FILE must not be empty");
  request.out = words[3];
  request.failing.assign(request.chips + 1, false);
  for (const char* fail : fails) {
    std::uint64_t chip = 0;
    if (!ParseNumber(fail, request.chips, chip) || chip == 0) {
      std::snprintf(problem, sizeof problem, "--fail wants a chip number from 1 to %llu, not '%s'",
                    static_cast<unsigned long long>(request.chips), fail);
      return WrongCall(problem);
    }
    request.failing[chip] = true;
  }
  return 0;
}

int WriteImage(const Request& request) {
  std::FILE* out = std::fopen(request.out, "wb");
  if (!out) {
    std::fprintf(stderr, "make_rom: %s: %s\n", request.out, std::strerror(errno));
    return 1;
  }
  // Written unbuffered in large aligned pieces, as a copy tool writes, so that
  // the page cache may hold the image in large folios.
  std::setvbuf(out, nullptr, _IONBF, 0);
  std::uint64_t state = request.seed * 2 + 1;  // never 0
  std::vector<unsigned char> chip(0x4000), piece;
  for (std::uint64_t n = 1; n <= request.chips; ++n) {
    FillPassingChip(chip.data(), state);
    // A passing chip's byte 0 is at most 254 (MakeChipPass): one more makes
    // the total 2 modulo 255, a sum of 02.
    if (request.failing[n]) ++chip[0];
    const std::vector<unsigned char>& bytes = request.packed ? chip : UnpackedForm(chip);
    piece.insert(piece.end(), bytes.begin(), bytes.end());
    if (piece.size() >= (4u << 20) || n == request.chips) {
      if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) {
        std::fprintf(stderr, "make_rom: %s: %s\n", request.out, std::strerror(errno));
        std::fclose(out);
        return 1;
      }
      piece.clear();
    }
  }
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "make_rom: %s: %s\n", request.out, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Request request;
  if (ParseArguments(argc, argv, request) != 0) return 2;
  if (request.help) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return WriteImage(request);
}
