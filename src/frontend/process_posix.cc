// The process on POSIX systems: the standard descriptors, and no console
// window of its own.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "console_window.h"
#include "process.h"

void StartProcess() {
  // Read-only on purpose: a report written to a standard output that was
  // closed must still fail, and no file of ours may take descriptor 0-2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      if (open("/dev/null", O_RDONLY | O_NOCTTY) < 0) _exit(1);
    }
  }
}

// Arguments are bytes, passed on as they came.
int ArgumentIsExact(const char*) { return 1; }

// A console window of the run's own is Windows' (a program started from
// Explorer): a POSIX run never has one, and never asks.
ConsoleFacts QueryConsole() { return ConsoleFacts{0, false}; }
int NamesExistingFile(const char*) { return 0; }
void DiscardTypedInput() {}
int ReadConsoleLine(char*, std::size_t) { return 1; }
void WaitForKey() {}
