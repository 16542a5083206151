// The process on Windows: the error mode, the console's code page, the
// arguments as typed, and the console that a run started from Explorer has
// of its own.
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "console_window.h"
#include "process.h"

namespace {

// The console's output code page as the run found it, 0 when the run left
// it alone. An exit handler and a console event's handler can reach only
// static state, so it lives here.
UINT savedOutputPage = 0;

void RestoreConsole() {
  if (savedOutputPage) SetConsoleOutputCP(savedOutputPage);
  savedOutputPage = 0;
}

void RestoreAtExit() { RestoreConsole(); }

// Ctrl+C, Ctrl+Break or a closed window ends the run without its exit
// handlers: the console is put back here, and the run ends as the system's
// own handler ends it on Windows. Not left to that handler, because Wine's
// ends the run with status 0, which would pass for success. The image
// code's handler, set later, runs before this one.
BOOL WINAPI OnConsoleEvent(DWORD) {
  RestoreConsole();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Converts a wide string to the program's code page, exactly or not at all:
// no best-fit look-alike, no default character, no broken surrogate pair.
bool ConvertExactly(const wchar_t* wide, std::string& out) {
  const UINT page = GetACP();
  const bool utf8 = page == CP_UTF8;
  // UTF-8 holds every character: only invalid UTF-16 can fail, and the
  // system refuses the default-character question for it.
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* askDefault = utf8 ? nullptr : &usedDefault;
  const int size = WideCharToMultiByte(page, flags, wide, -1, nullptr, 0, nullptr, askDefault);
  if (size <= 0 || usedDefault) return false;
  out.assign(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(page, flags, wide, -1, &out[0], size, nullptr, askDefault) != size ||
      usedDefault) {
    return false;
  }
  out.resize(static_cast<std::size_t>(size) - 1);
  return true;
}

// The console's input, whatever standard input was redirected to: the
// person at the window answers there.
HANDLE OpenConsoleInput() {
  return CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

bool IsModifier(WORD key) {
  switch (key) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return true;
    default:
      return false;
  }
}

}  // namespace

// On Windows nothing the tool opens can take over a closed standard handle,
// and a report written to a missing standard output fails by itself. What
// the start needs instead: no dialog of the system's for a fault or a drive
// that is not ready (a run fails, it never waits for a click), and a console
// that shows the program's strings, names included, in the code page that
// they are in (UTF-8 where the manifest is honoured).
void StartProcess() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  DWORD mode = 0;
  const UINT page = GetACP();
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
    const UINT old = GetConsoleOutputCP();
    if (old != 0 && old != page && SetConsoleOutputCP(page)) {
      savedOutputPage = old;
      std::atexit(RestoreAtExit);
    }
  }
}

int ArgumentIsExact(const char* arg) {
  // The usual case: the whole command line fits the code page, so every
  // argument is as typed.
  const wchar_t* line = GetCommandLineW();
  std::string narrow;
  if (ConvertExactly(line, narrow)) return 1;

  // Otherwise only an exact argument may be used. The start-up code hands
  // the program copies of the arguments, so the argument is told by its
  // text: it must match at least one argument, and every argument that it
  // matches must be exact (a look-alike may equal another argument,
  // "Ł.rom L.rom").
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(line, &count);
  if (!wide) return 0;
  int matched = 0, exact = count == __argc;
  for (int i = 1; exact && i < count; ++i) {
    if (std::strcmp(__argv[i], arg) != 0) continue;
    ++matched;
    exact = ConvertExactly(wide[i], narrow) && narrow == __argv[i];
  }
  LocalFree(wide);
  return exact && matched > 0;
}

ConsoleFacts QueryConsole() {
  ConsoleFacts facts = {0, false};
  DWORD processes[2];  // one more than "alone" needs
  facts.processes = GetConsoleProcessList(processes, 2);
  DWORD mode = 0;
  facts.outputIsConsole = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  return facts;
}

int NamesExistingFile(const char* path) {
  HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  const bool found = GetFileType(file) == FILE_TYPE_DISK &&
                     GetFileInformationByHandle(file, &info) &&
                     !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(file);
  return found;
}

void DiscardTypedInput() {
  HANDLE input = OpenConsoleInput();
  if (input == INVALID_HANDLE_VALUE) return;
  FlushConsoleInputBuffer(input);
  CloseHandle(input);
}

int ReadConsoleLine(char* answer, std::size_t size) {
  HANDLE input = OpenConsoleInput();
  if (input == INVALID_HANDLE_VALUE) return 1;
  // A line as the console edits it: echoed, and done at Enter.
  DWORD mode = 0;
  const bool moded = GetConsoleMode(input, &mode) != 0;
  if (moded) {
    SetConsoleMode(input, mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  }
  std::string line;
  bool ended = false;
  while (!ended) {
    wchar_t piece[64];
    DWORD read = 0;
    if (!ReadConsoleW(input, piece, 64, &read, nullptr) || read == 0) break;
    for (DWORD i = 0; i < read && !ended; ++i) {
      ended = piece[i] == L'\n';
      // Only the first few characters can matter; the rest is read, to its
      // end, and dropped.
      if (!ended && piece[i] != L'\r' && line.size() + 1 < size) {
        line += piece[i] < 0x80 ? static_cast<char>(piece[i]) : '?';
      }
    }
  }
  if (moded) SetConsoleMode(input, mode);
  CloseHandle(input);
  if (!ended || size == 0) return 1;
  std::memcpy(answer, line.c_str(), line.size() + 1);
  return 0;
}

void WaitForKey() {
  HANDLE input = OpenConsoleInput();
  if (input == INVALID_HANDLE_VALUE) return;
  // Ctrl+C is a key here too: it closes the window as any key does, and
  // the run keeps its exit status.
  DWORD mode = 0;
  const bool moded = GetConsoleMode(input, &mode) != 0;
  if (moded) SetConsoleMode(input, mode & ~ENABLE_PROCESSED_INPUT);
  INPUT_RECORD record;
  DWORD read = 0;
  // A key, not Shift or Alt alone (as on the way to another window).
  while (ReadConsoleInputW(input, &record, 1, &read) && read == 1) {
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
        !IsModifier(record.Event.KeyEvent.wVirtualKeyCode)) {
      break;
    }
  }
  if (moded) SetConsoleMode(input, mode);
  CloseHandle(input);
}
