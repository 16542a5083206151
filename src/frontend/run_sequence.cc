// The run, from the banner to the exit status.
#include "run_sequence.h"

#include <cstdio>

#include "console_window.h"
#include "image/rom_image.h"
#include "process.h"

namespace {

void PrintMessage(const char* text) { std::printf("%s\n", text); }

// A report that did not reach standard output is a failed run.
int ReportLost() { return std::fflush(stdout) != 0 || std::ferror(stdout); }

int Finish(int status) { return ReportLost() ? 1 : status; }

}  // namespace

int RunRomTest(int argc, char** argv) {
  std::printf("QUELM ROM Test V1.10\n");
  if (argc != 2 && argc != 3) {
    std::printf("\nUsage:\n\t%s <ROM-File>\n\n", argc > 0 && argv[0] ? argv[0] : "romtest");
    return Finish(1);
  }
  const char* output = argc == 3 ? argv[2] : nullptr;

  InputFile input = {};
  if (!ArgumentIsExact(argv[1]) || OpenInput(argv[1], input) != 0) {
    std::printf("Cannot open file %s.\n", argv[1]);
    CloseInput(input);
    return Finish(1);
  }
  // One pass over the file tells its form and sums every chip in it; a
  // packed file's bytes are the chips' assembled bytes, an unpacked file's
  // the locations, so neither is unpacked for a check. A file too long for
  // any image is not even read.
  bool packed = false;
  ChipSums sums;
  const ReadResult read = input.size <= kLongestFile ? ScanInput(input, packed, sums) : kReadDone;
  if (packed) PrintMessage("Unpacking data...");
  const bool legal = IsLegalLength(WorkingLength(input.size, packed));
  // Nothing is reported from bytes that the file may not have held.
  const int changed = read == kReadFailed || InputChanged(input);

  int status = 1;
  if (changed) {
    std::printf("Cannot open file %s.\n", argv[1]);
  } else if (read == kReadNoMemory) {
    // No room for the image: the run ends as a failed allocation ends.
  } else if (!legal) {
    PrintMessage("Illegal ROM size!");
  } else if (ReportChips(sums) != 0) {
    PrintMessage("Checksum Error!");
  } else {
    PrintMessage("Checksum(s) ok!");
    // The output is written only once the report has been delivered, so a
    // failed run always leaves the output path as it was.
    status = ReportLost();
    if (status == 0 && output && (!ArgumentIsExact(output) || !MayReplace(output))) {
      std::printf("Cannot write to file %s.\n", output);
      status = 1;
    } else if (status == 0 && output) {
      status = OutputImage(output, ImageSource{&input, packed, nullptr});
    }
  }
  CloseInput(input);
  return Finish(status);
}
