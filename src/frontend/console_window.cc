#include "console_window.h"

#include <cstdio>

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Only the program's own process on the console: Explorer made it for the
// run, and it closes with it. A shell or a script that started the run
// shares its console (and stays to show the report); an output redirected
// elsewhere is read there.
int ConsoleOfOurOwn(const ConsoleFacts& facts) {
  return facts.processes == 1 && facts.outputIsConsole;
}

int AnswerIsYes(const char* answer) {
  while (Blank(*answer))
    ++answer;
  if (*answer != 'y' && *answer != 'Y') return 0;
  ++answer;
  while (Blank(*answer))
    ++answer;
  return *answer == '\0';
}

// Dropping two files on the program makes the second the output: it is
// replaced only when the person at the window says so. A new file replaces
// nothing, and is written without a question.
int MayReplace(const char* path) {
  if (!ConsoleOfOurOwn(QueryConsole()) || !NamesExistingFile(path)) return 1;
  DiscardTypedInput();  // an answer is what is typed after the question
  std::printf("Replace %s with the unpacked image? [y/N] ", path);
  if (std::fflush(stdout) != 0) return 0;
  char answer[64];
  if (ReadConsoleLine(answer, sizeof answer) != 0) {
    std::printf("\n");  // no answer ended the line
    return 0;
  }
  return AnswerIsYes(answer);
}

void HoldWindowOpen() {
  if (!ConsoleOfOurOwn(QueryConsole())) return;
  DiscardTypedInput();  // a key pressed while the run worked does not count
  std::printf("Press any key to close this window.\n");
  std::fflush(stdout);
  WaitForKey();
}
