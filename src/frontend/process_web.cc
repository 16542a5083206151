// The process in a web browser: a worker of the page runs main once, with
// the name of the file that the user picked as its argument; standard
// output is the page.
#include "console_window.h"
#include "process.h"

// No standard descriptors to make harmless.
void StartProcess() {}

// The arguments are the page's own: the picked file's name, as the
// browser gives it, and the download's name made from it.
int ArgumentIsExact(const char*) { return 1; }

// No console, and no question: a download replaces nothing, and the page
// keeps the report on show after the run.
ConsoleFacts QueryConsole() { return ConsoleFacts{0, false}; }
int NamesExistingFile(const char*) { return 0; }
void DiscardTypedInput() {}
int ReadConsoleLine(char*, std::size_t) { return 1; }
void WaitForKey() {}
