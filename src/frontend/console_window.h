// A run in a console window of its own: the program started from Explorer
// (a double-click, or files dropped on it), where the window closes as the
// run ends and nobody typed the output's name at a prompt. Such a run asks
// before it replaces an existing file and holds its window open at the end;
// a run from a shell or a script, or with its output redirected, is as ever.
#ifndef ROMTEST_FRONTEND_CONSOLE_WINDOW_H_
#define ROMTEST_FRONTEND_CONSOLE_WINDOW_H_

#include <cstddef>

// What the system tells of the run's console.
struct ConsoleFacts {
  unsigned processes;    // processes attached to the console; 0 without one
  bool outputIsConsole;  // standard output is that console
};

// --- The decisions (console_window.cc, the same on every system) ---

// 1 when the console was made for the run alone and shows its report.
int ConsoleOfOurOwn(const ConsoleFacts& facts);

// 1 when an answer lets the run replace the file: "y" or "Y", blanks and
// the line end aside.
int AnswerIsYes(const char* answer);

// 1 when the run may go on and write its image to path: always, but in a
// console of its own where path names an existing file; there, only when
// the answer to the question asked on standard output is yes.
int MayReplace(const char* path);

// In a console of its own, asks for a key and waits for it, so that the
// report can be read before the window closes; elsewhere does nothing.
void HoldWindowOpen();

// --- What the system does (process_*.cc) ---

ConsoleFacts QueryConsole();

// 1 when path names an existing file (not a device, a directory or a
// name that is not there).
int NamesExistingFile(const char* path);

// Drops what was typed at the console before a question was asked.
void DiscardTypedInput();

// Reads a line typed at the console, without its line end, into answer (at
// most size - 1 bytes and a null); 1 when there is none to read.
int ReadConsoleLine(char* answer, std::size_t size);

// Waits for a key pressed at the console.
void WaitForKey();

#endif  // ROMTEST_FRONTEND_CONSOLE_WINDOW_H_
