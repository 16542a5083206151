// The process in a web browser: a worker of the page runs main once, with
// the name of the file that the user picked as its argument.
#include "process.h"

// No standard descriptors to make harmless: standard output is the page.
void StartProcess() {}

// The arguments are the page's own: the picked file's name, as the
// browser gives it, and the download's name made from it.
int ArgumentIsExact(const char*) { return 1; }
