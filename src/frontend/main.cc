#include <cstdio>

#include "console_window.h"
#include "process.h"
#include "run_sequence.h"

int main(int argc, char** argv) {
  StartProcess();
  // Fully buffered even on a terminal, and written in 64 KiB pieces: a large
  // image has many lines. Static, so that it needs no allocation that could
  // fail, and outlives the stream.
  static char report[1 << 16];
  std::setvbuf(stdout, report, _IOFBF, sizeof report);
  const int status = RunRomTest(argc, argv);
  HoldWindowOpen();  // in a console window of the run's own
  return status;
}
