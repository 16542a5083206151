// A console of the tests' own for the front end: what the system would say
// of the run's console, what the person at it would type, and what the
// code under test asked of it.
#ifndef ROMTEST_TESTS_FAKE_CONSOLE_H_
#define ROMTEST_TESTS_FAKE_CONSOLE_H_

#include <string>
#include <vector>

#include "frontend/console_window.h"

struct FakeConsole {
  ConsoleFacts facts = {1, true};  // a console of the run's own
  std::vector<std::string> files;  // the names of existing files
  bool typed = true;               // a line is typed at the console (else it ends)
  std::string line;                // the line typed, without its line end
  std::vector<std::string> calls;  // what was asked of the console, in order
};

// The one fake console; reset by ResetConsole for each case.
FakeConsole& Console();
void ResetConsole();

#endif  // ROMTEST_TESTS_FAKE_CONSOLE_H_
