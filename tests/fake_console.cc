/*
 * Answers the front end's console calls from the one FakeConsole: each appends its name to calls,
 * in order, then returns what the test set in facts, files, typed and line.
 */
#include "fake_console.h"

#include <algorithm>
#include <cstring>

namespace {

FakeConsole console;

}  // namespace

FakeConsole& Console() { return console; }
void ResetConsole() { console = FakeConsole{}; }

ConsoleFacts QueryConsole() {
  console.calls.push_back("query");
  return console.facts;
}

int NamesExistingFile(const char* path) {
  console.calls.push_back(std::string("exists ") + path);
  return std::find(console.files.begin(), console.files.end(), path) != console.files.end();
}

void DiscardTypedInput() { console.calls.push_back("discard"); }

int ReadConsoleLine(char* answer, std::size_t size) {
  console.calls.push_back("read");
  if (!console.typed) return 1;
  // Keeps at most size - 1 characters: with size 4, "hello" becomes "hel" and its terminator.
  const std::string kept = console.line.substr(0, size - 1);
  std::memcpy(answer, kept.c_str(), kept.size() + 1);
  return 0;
}

void WaitForKey() { console.calls.push_back("key"); }
