// What the run needs of the process, one implementation per system
// (process_posix.cc, process_win32.cc, process_web.cc).
#ifndef ROMTEST_FRONTEND_PROCESS_H_
#define ROMTEST_FRONTEND_PROCESS_H_

// Makes the process ready for a run, before anything is opened: closed
// standard streams made harmless (POSIX); no fault dialogs and a console
// that shows the program's code page (Windows).
void StartProcess();

// 1 when arg, one of the program's arguments, is exactly what was typed:
// where the code page cannot hold a character of the command line, Windows
// hands the program a look-alike (or '?') in its place, and such an
// argument must never be opened.
int ArgumentIsExact(const char* arg);

#endif  // ROMTEST_FRONTEND_PROCESS_H_
