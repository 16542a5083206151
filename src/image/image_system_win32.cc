// The system services of image_system.h on Windows (64-bit builds only).
// The input is mapped with a guard that turns a page that cannot be read (a
// network share that went away, a removed drive, a bad sector) into zeros
// and notes it, rather than a crash. The output's target is found by what
// its path opens, not by how it is spelled; a new file beside it takes its
// place through ReplaceFileA, which keeps what the system keeps for a
// replaced file (attributes, access control list, streams, creation time),
// or, for a new target, by a move. A console event while that file exists
// removes it.
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "image_system.h"

namespace {

HANDLE AsHandle(SysHandle handle) { return reinterpret_cast<HANDLE>(handle); }
SysHandle Stored(HANDLE handle) { return reinterpret_cast<SysHandle>(handle); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a replaced file keeps that ReplaceFileA, and a plain create over it,
// would not give the new one by themselves.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
// One ReadFile or WriteFile moves less than 4 GiB.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

int StampOf(HANDLE file, FileStamp& stamp, DWORD& attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO times;
  if (!GetFileInformationByHandle(file, &info) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times)) {
    return 1;
  }
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  stamp.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  stamp.modified = times.LastWriteTime.QuadPart;
  stamp.changed = times.ChangeTime.QuadPart;
  stamp.links = info.nNumberOfLinks;
  attributes = info.dwFileAttributes;
  return 0;
}

// --- The guard of the input's view ---
//
// A page of the view that cannot be read raises EXCEPTION_IN_PAGE_ERROR (an
// access violation where the file was cut short under the system's feet).
// Windows cannot put other memory over a part of a view, so the handler
// gives up the whole view: it unmaps it, reserves the same addresses, and
// commits zeros there piece by piece as the read goes on, so that the read
// runs to its end on bytes that no verdict will use, and notes the input
// whose view it gave up. A handler can reach nothing but static state, so
// the view it guards lives here; there is one view at a time.
struct ViewGuard {
  std::uintptr_t begin, end;  // the view's pages
  void* handler;              // from AddVectoredExceptionHandler
  std::uintptr_t lastPiece;   // the piece last committed, + 1
  volatile LONG replaced;     // the view is gone; its addresses are ours
  SysHandle input;            // the file that the view shows
  SysHandle lostInput;        // the input that lost a view's page since it was opened
};
ViewGuard guard;

constexpr std::uintptr_t kZeroPiece = 1u << 20;  // zeros committed per fault

LONG CALLBACK OnViewFault(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  const DWORD code = record->ExceptionCode;
  if ((code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION) ||
      record->NumberParameters < 2 || record->ExceptionInformation[0] != 0) {  // reads only
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const std::uintptr_t at = record->ExceptionInformation[1];
  if (at < guard.begin || at >= guard.end) return EXCEPTION_CONTINUE_SEARCH;
  const std::uintptr_t piece = guard.begin + (at - guard.begin) / kZeroPiece * kZeroPiece;
  // A fault that cannot be mended (the same piece again, or addresses that
  // another allocation took first) is left to end the process, which the
  // error mode keeps free of dialogs.
  if (piece + 1 == guard.lastPiece) return EXCEPTION_CONTINUE_SEARCH;
  void* begin = reinterpret_cast<void*>(guard.begin);
  if (!guard.replaced) {
    UnmapViewOfFile(begin);
    guard.replaced = 1;
    guard.lostInput = guard.input;
    if (!VirtualAlloc(begin, guard.end - guard.begin, MEM_RESERVE, PAGE_READONLY)) {
      return EXCEPTION_CONTINUE_SEARCH;
    }
  }
  const std::uintptr_t end = guard.end - piece < kZeroPiece ? guard.end : piece + kZeroPiece;
  if (!VirtualAlloc(reinterpret_cast<void*>(piece), end - piece, MEM_COMMIT, PAGE_READONLY)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  guard.lastPiece = piece + 1;
  return EXCEPTION_CONTINUE_EXECUTION;
}

void GuardView(const void* view, std::size_t length, SysHandle input) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const std::uintptr_t page = system.dwPageSize;
  guard.begin = reinterpret_cast<std::uintptr_t>(view);
  guard.end = guard.begin + (length + page - 1) / page * page;
  guard.lastPiece = 0;
  guard.replaced = 0;
  guard.input = input;
  guard.handler = AddVectoredExceptionHandler(1, OnViewFault);
}

// Asks for the view's pages in one request rather than a fault at a time,
// where the system can (Windows 8 and later); a hint, as a page that cannot
// be read is only met, and mended, when it is read.
void BringIn(const void* view, std::size_t length) {
  using Prefetch = BOOL(WINAPI*)(HANDLE, ULONG_PTR, PWIN32_MEMORY_RANGE_ENTRY, ULONG);
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  const FARPROC found = kernel ? GetProcAddress(kernel, "PrefetchVirtualMemory") : nullptr;
  if (!found) return;
  // Through the generic function type, which converts to any other.
  const Prefetch prefetch = reinterpret_cast<Prefetch>(reinterpret_cast<void (*)()>(found));
  WIN32_MEMORY_RANGE_ENTRY range = {const_cast<void*>(view), length};
  prefetch(GetCurrentProcess(), 1, &range, 0);
}

SysMapResult MapFailure(DWORD error) {
  switch (error) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NO_SYSTEM_RESOURCES:
      return kMapNoRoom;
    default:
      return kMapRefused;
  }
}

// --- Paths ---

// Lengths in UTF-16 units, in which the system counts its path limits.
std::size_t Units(const std::string& text) {
  if (text.empty()) return 0;
  const int units = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  return units > 0 ? static_cast<std::size_t>(units) - 1 : text.size();
}

// The last component's start: after the last separator, or a drive's colon.
std::size_t NameStart(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  if (cut != std::string::npos) return cut + 1;
  return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

// The path made absolute, as the system would make it.
int FullPath(const std::string& path, std::string& full) {
  full.assign(MAX_PATH, '\0');
  DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, &full[0], nullptr);
  if (n >= MAX_PATH) {
    full.assign(n, '\0');
    n = GetFullPathNameA(path.c_str(), n, &full[0], nullptr);
  }
  if (n == 0 || n >= full.size()) return 1;
  full.resize(n);
  return 0;
}

// Whether the last component names a stream of a file ("x.rom:s",
// "x.rom:s:$DATA"), not the file's own data ("x.rom::$DATA").
bool NamesStream(const std::string& path) {
  const std::size_t colon = path.find(':', NameStart(path));
  return colon != std::string::npos && colon + 1 < path.size() && path[colon + 1] != ':';
}

// The system's final path of an open file: where its links lead, also
// where a link does not show as one (Wine's host links). "\\?\C:\dir\file"
// is also "C:\dir\file" and "\\?\UNC\server\share" is "\\server\share",
// which the calls below take up to the usual limit: that form is kept where
// it fits, or is no longer than the path as given.
int FinalPath(HANDLE file, const std::string& given, std::string& path) {
  std::string final(MAX_PATH, '\0');
  DWORD n = GetFinalPathNameByHandleA(file, &final[0], MAX_PATH, FILE_NAME_NORMALIZED);
  if (n >= MAX_PATH) {
    final.assign(n, '\0');
    n = GetFinalPathNameByHandleA(file, &final[0], n, FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= final.size()) return 1;
  final.resize(n);
  if (final.compare(0, 8, "\\\\?\\UNC\\") == 0) {
    final.erase(2, 6);
  } else if (final.compare(0, 4, "\\\\?\\") == 0) {
    final.erase(0, 4);
  }
  path = Units(final) < MAX_PATH || Units(final) <= Units(given) ? final : given;
  return 0;
}

// A path that the system hands to a device as it is: "\\.\NUL", "\\.\C:",
// and what the device names without it become ("CON", "nul.txt").
bool InDeviceNamespace(const std::string& full) {
  return full.compare(0, 4, "\\\\.\\") == 0 || full.compare(0, 4, "\\\\?\\") == 0;
}

// Opens what path names without reading or writing it, links followed
// unless flags say otherwise; a directory too.
HANDLE OpenToLook(const std::string& path, DWORD flags) {
  return CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// A device, pipe or stream, opened as a program of this system opens an
// output: the plain create.
int OpenDirectly(const std::string& path, SysTarget& target) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  target.kind = kTargetOther;
  target.direct = Stored(file);
  return 0;
}

// The final path of the directory that holds the last component of full,
// ending in a separator: where the links on the way lead. 1 where there is
// no such directory to be found.
int FinalDirectory(const std::string& full, std::string& directory) {
  const std::string parent = full.substr(0, NameStart(full));
  HANDLE look = OpenToLook(parent, 0);
  if (look == INVALID_HANDLE_VALUE) return 1;
  FileStamp stamp;
  DWORD attributes = 0;
  const bool found = GetFileType(look) == FILE_TYPE_DISK && StampOf(look, stamp, attributes) == 0 &&
                     (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                     FinalPath(look, parent, directory) == 0 && !directory.empty();
  CloseHandle(look);
  if (!found) return 1;
  if (directory.back() != '\\') directory += '\\';
  return 0;
}

int FindTarget(const std::string& path, SysTarget& target, int depth);

enum { kNotALink = -1 };

// Where a symbolic link leads whose target is missing: the target becomes
// the new file, and the link stays. kNotALink where path is no such link.
int FollowDanglingLink(const std::string& path, const std::string& full, SysTarget& target,
                       int depth) {
  HANDLE link = OpenToLook(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (link == INVALID_HANDLE_VALUE) return kNotALink;
  // REPARSE_DATA_BUFFER's symbolic link form, which only the driver kit's
  // headers declare.
  struct LinkData {
    DWORD tag;
    WORD dataLength, reserved;
    WORD substituteOffset, substituteLength, printOffset, printLength;
    ULONG flags;
    WCHAR names[1];
  };
  static_assert(offsetof(LinkData, names) == 20, "the symbolic link's reparse data");
  union {
    LinkData link;
    unsigned char bytes[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  } data;
  BY_HANDLE_FILE_INFORMATION info;
  DWORD got = 0;
  const bool reparse = GetFileInformationByHandle(link, &info) &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool read = reparse && DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, &data,
                                               sizeof data, &got, nullptr);
  CloseHandle(link);
  if (!reparse) return kNotALink;
  // Another kind of reparse point that does not open (a junction to
  // nowhere), or a chain of links too long to be anything but a loop.
  if (!read || got < offsetof(LinkData, names) || data.link.tag != IO_REPARSE_TAG_SYMLINK ||
      depth >= 32) {
    return 1;
  }
  // The name as the system prints it ("C:\x", "..\x"), else as it is
  // substituted ("\??\C:\x").
  const bool printed = data.link.printLength > 0;
  const std::size_t offset = printed ? data.link.printOffset : data.link.substituteOffset;
  const std::size_t bytes = printed ? data.link.printLength : data.link.substituteLength;
  if (offsetof(LinkData, names) + offset + bytes > got) return 1;
  const WCHAR* name =
      reinterpret_cast<const WCHAR*>(data.bytes + offsetof(LinkData, names) + offset);
  const int units = static_cast<int>(bytes / sizeof(WCHAR));
  // Exactly, or not at all: a look-alike of the name must not be written.
  const UINT page = GetACP();
  const DWORD flags = page == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL* askDefault = page == CP_UTF8 ? nullptr : &usedDefault;
  const int size = WideCharToMultiByte(page, flags, name, units, nullptr, 0, nullptr, askDefault);
  if (size <= 0 || usedDefault) return 1;
  std::string next(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(page, flags, name, units, &next[0], size, nullptr, askDefault) != size ||
      usedDefault) {
    return 1;
  }
  if (next.compare(0, 4, "\\??\\") == 0) next[1] = '\\', next[2] = '?';
  // A relative link leads from the directory that holds it.
  std::string directory;
  if (data.link.flags & SYMLINK_FLAG_RELATIVE) {
    if (FinalDirectory(full, directory) != 0) directory = full.substr(0, NameStart(full));
    next = directory + next;
  }
  return FindTarget(next, target, depth + 1);
}

int FindTarget(const std::string& path, SysTarget& target, int depth) {
  std::string full;
  if (FullPath(path, full) != 0) return 1;

  // A device or a pipe is told by what it is once open, and opened once, as
  // it is to be written: a second open would take another instance of a
  // pipe, or pulse the lines of a serial port. An existing file is only
  // opened (neither truncated nor written) and let go at once.
  HANDLE open = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (open != INVALID_HANDLE_VALUE) {
    if (GetFileType(open) != FILE_TYPE_DISK) {
      target.kind = kTargetOther;
      target.direct = Stored(open);
      return 0;
    }
    CloseHandle(open);
  }

  HANDLE look = OpenToLook(path, 0);
  if (look != INVALID_HANDLE_VALUE) {
    // A stream of a file (x.rom:s) is written as it is; so is a volume or a
    // device that lives on a disk, which has no final path where a file has
    // one. A file whose final path the system cannot tell is taken as named.
    DWORD attributes = 0;
    std::string final;
    const bool onDisk =
        GetFileType(look) == FILE_TYPE_DISK && StampOf(look, target.stamp, attributes) == 0;
    const bool named = onDisk && FinalPath(look, full, final) == 0;
    CloseHandle(look);
    if (!named) final = full;
    if (!onDisk || NamesStream(full) || NamesStream(final) || (!named && InDeviceNamespace(full))) {
      return OpenDirectly(path, target);
    }
    target.kind = kTargetFile;
    target.name = final;
    target.mode = attributes;
    return 0;
  }

  const DWORD error = GetLastError();
  if (NamesStream(full)) return OpenDirectly(path, target);  // a new stream of a file
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    const int followed = FollowDanglingLink(path, full, target, depth);
    if (followed != kNotALink) return followed;
  }
  // A new file, in the directory where its links lead. Its own data
  // ("x.rom::$DATA") is the file.
  std::string base = full.substr(NameStart(full));
  base = base.substr(0, base.find(':'));
  std::string directory;
  if (error == ERROR_FILE_NOT_FOUND && !base.empty() && FinalDirectory(full, directory) == 0) {
    target.kind = kTargetMissing;
    target.name = directory + base;
    return 0;
  }
  // A device that will not be looked at (CON), by its path in the device
  // namespace, which no file in a directory that could be found has.
  if (InDeviceNamespace(full)) return OpenDirectly(path, target);
  // Else a new file where the directory is as named.
  if (error != ERROR_FILE_NOT_FOUND || base.empty()) return 1;
  target.kind = kTargetMissing;
  target.name = full.substr(0, NameStart(full)) + base;
  return 0;
}

// --- Interruption ---
//
// While the temporary file exists, Ctrl+C, Ctrl+Break or a closed console
// window removes it, and the run then ends as the system ends it. The
// handler runs on a thread of its own and can reach only static state, so
// the file's name and the lock that keeps the handler from removing the
// file while the run holds it back live here: the one state that the output
// keeps of its own, for one file at a time. The flags are the run's thread's
// own; the handler never reads them.
struct Interruption {
  SRWLOCK lock;
  char* name;       // the temporary file, a copy on the process heap; null: none
  bool registered;  // the handler is in the system's list
  bool held;        // the run's thread holds the lock
};
Interruption interruption = {SRWLOCK_INIT, nullptr, false, false};

BOOL WINAPI OnConsoleEvent(DWORD) {
  AcquireSRWLockExclusive(&interruption.lock);
  if (interruption.name) DeleteFileA(interruption.name);  // gone once the run has let go
  // The lock stays taken, so that the run can no longer place the file, nor
  // make another; the next handler (the process's, which puts the console
  // back), or else the system's own, ends the run.
  return FALSE;
}

// Records the temporary file's name, or none, while no event is handled.
void Record(const std::string* name) {
  char* copy = nullptr;
  if (name) {
    copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, name->size() + 1));
    if (copy) std::memcpy(copy, name->c_str(), name->size() + 1);
  }
  // A handler that took the lock for good is ending the run: waiting for it
  // here is waiting for that end.
  const bool take = !interruption.held;
  if (take) AcquireSRWLockExclusive(&interruption.lock);
  char* old = interruption.name;
  interruption.name = copy;
  if (take) ReleaseSRWLockExclusive(&interruption.lock);
  if (old) HeapFree(GetProcessHeap(), 0, old);
}

// --- The temporary file ---

// Names compare without regard to ASCII case, as the file system does.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? b[i] - 'A' + 'a' : b[i];
    if (x != y) return false;
  }
  return true;
}

// Creates a new file beside the target, given as its absolute path:
// ".NAME.XXXXXXXX", or where that would make a path too long that the
// target's is not, a name no longer than the room left. The digits come
// from a sequence seeded by the process and the time, and a name taken is
// passed over for the next, so that stale files never stand in the way.
// The file may be removed while open, for the interruption handler.
HANDLE CreateTemporary(const std::string& full, std::string& temp) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string directory = full.substr(0, NameStart(full));
  const std::string base = full.substr(directory.size());
  // Within the usual limit (MAX_PATH less the terminating null), or as long
  // as the target's own name.
  const std::size_t used = Units(directory), limit = MAX_PATH - 1;
  const std::size_t room = used < limit ? limit - used : 0;
  const std::size_t fits = room > Units(base) ? room : Units(base);
  if (fits == 0) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  const bool named = Units(base) + 10 <= fits && Units(base) + 10 <= 255;

  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  std::uint64_t state = static_cast<std::uint64_t>(now.QuadPart) ^
                        static_cast<std::uint64_t>(GetCurrentProcessId()) << 32;
  // A bound only for the few names that a path at its limit leaves room
  // for; eight digits are 36^8 names, never all taken.
  int refused = 0;
  for (long attempt = 0; attempt < 1L << 16; ++attempt) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string id;
    const std::size_t digits = named ? 8 : (fits > 9 ? 8 : fits - (fits > 1));
    for (std::uint64_t x = state >> 16; id.size() < digits; x /= 36)
      id += kDigits[x % 36];
    const std::string name = (named ? "." + base + "." : fits > 1 ? "." : "") + id;
    if (SameName(name, base)) continue;  // a short name could be the target's own
    temp = directory + name;
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    const DWORD error = GetLastError();
    // A name whose file is still being removed is refused, not "taken":
    // a few of those are passed over as well.
    if (error == ERROR_ACCESS_DENIED && ++refused < 8) continue;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// --- Taking the target's place ---

// What another program that holds a file open for a moment (a virus
// scanner, an indexer) makes of a replace or a move.
bool InUse(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

constexpr int kAttempts = 20;  // 50 ms apart: about a second
constexpr DWORD kPause = 50;

SysPlaceResult Move(const std::string& temp, const std::string& target) {
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExA(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return kPlaced;
    // A file that came meanwhile stays: the move does not replace it.
    if (attempt == kAttempts || !InUse(GetLastError())) return kPlaceFailed;
    Sleep(kPause);
  }
}

SysPlaceResult Replace(const std::string& temp, const std::string& target) {
  for (int attempt = 1;; ++attempt) {
    // Asked first whether the old file can go now: some ReplaceFileA (Wine's)
    // leaves a file of its own behind when it cannot.
    HANDLE old = CreateFileA(target.c_str(), GENERIC_READ | DELETE, kShareAll, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (old != INVALID_HANDLE_VALUE) {
      CloseHandle(old);
      if (ReplaceFileA(target.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr)) return kPlaced;
    }
    const DWORD error = GetLastError();
    switch (error) {
      // The old file is gone from its name (removed meanwhile, or moved
      // aside by the replace), and the new one is still under its own.
      case ERROR_FILE_NOT_FOUND:
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
      case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
        return kPlaceTargetGone;
      default:
        break;
    }
    if (attempt < kAttempts && InUse(error)) {
      Sleep(kPause);
    } else if (error == ERROR_ACCESS_DENIED) {
      // Not for a moment: the file may be written (that was asked before)
      // but not removed, as a file whose access list grants writing and
      // withholds deleting.
      return kPlaceRefused;
    } else {
      return kPlaceFailed;
    }
  }
}

}  // namespace

// --- The input ---

int SysOpenInput(const char* path, SysInput& in, FileStamp& stamp) {
  // Others may read the input meanwhile; none may write it.
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  in.file = Stored(file);
  if (guard.lostInput == in.file) guard.lostInput = 0;  // a handle of a closed input, reused
  // Only a file on a disk is an image; a device, a pipe or a directory is
  // refused.
  DWORD attributes = 0;
  if (GetFileType(file) != FILE_TYPE_DISK || StampOf(file, stamp, attributes) != 0) return 1;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int SysStampInput(const SysInput& in, FileStamp& stamp) {
  DWORD attributes = 0;
  return StampOf(AsHandle(in.file), stamp, attributes);
}

SysMapResult SysMapPiece(SysInput& in, std::uint64_t offset, std::size_t length,
                         const unsigned char*& view) {
  view = nullptr;
  // An empty file has no mapping: the system refuses it, and the read too.
  if (!in.mapping) {
    HANDLE mapping = CreateFileMappingA(AsHandle(in.file), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) return MapFailure(GetLastError());
    in.mapping = Stored(mapping);
  }
  void* mapped =
      MapViewOfFile(AsHandle(in.mapping), FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                    static_cast<DWORD>(offset), length);
  if (!mapped) return MapFailure(GetLastError());
  GuardView(mapped, length, in.file);
  view = static_cast<const unsigned char*>(mapped);
  return kMapped;
}

int SysBringIn(const unsigned char* bytes, std::size_t length) {
  BringIn(bytes, length);
  return 0;
}

void SysUnmapPiece(const unsigned char* view, std::size_t) {
  void* begin = const_cast<unsigned char*>(view);
  if (reinterpret_cast<std::uintptr_t>(view) != guard.begin) {
    UnmapViewOfFile(begin);
    return;
  }
  if (guard.handler) RemoveVectoredExceptionHandler(guard.handler);
  if (guard.replaced) {
    VirtualFree(begin, 0, MEM_RELEASE);
  } else {
    UnmapViewOfFile(begin);
  }
  const SysHandle lost = guard.lostInput;
  guard = ViewGuard{};
  guard.lostInput = lost;
}

int SysPagesLost(const SysInput& in) { return in.file != 0 && guard.lostInput == in.file; }

long long SysReadPiece(SysInput& in, std::uint64_t offset, unsigned char* buffer,
                       std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const std::size_t left = length - done;
    const DWORD piece = static_cast<DWORD>(left < kLargestTransfer ? left : kLargestTransfer);
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD read = 0;
    if (!ReadFile(AsHandle(in.file), buffer + done, piece, &read, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;  // at or past the end
      return -1;
    }
    if (read == 0) break;  // the end of the file
    done += read;
  }
  return static_cast<long long>(done);
}

void SysCloseInput(SysInput& in) {
  if (in.file && guard.lostInput == in.file) guard.lostInput = 0;
  if (in.mapping) CloseHandle(AsHandle(in.mapping));
  if (in.file) CloseHandle(AsHandle(in.file));
  in.mapping = 0;
  in.file = 0;
}

// --- Memory ---

unsigned char* SysAllocate(std::size_t length) {
  return static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, length));
}

void SysFree(unsigned char* block, std::size_t) {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}

// --- The output ---

int SysFindTarget(const char* path, SysTarget& target) {
  target.kind = kTargetMissing;
  target.directory = 0;
  target.name.clear();
  target.stamp = FileStamp{};
  target.mode = target.owner = target.group = 0;
  target.direct = 0;
  return FindTarget(path, target, 0);
}

void SysReleaseTarget(SysTarget& target) {
  if (target.direct) CloseHandle(AsHandle(target.direct));
  target.direct = 0;
}

bool SysMayWrite(const SysTarget& target) {
  // As opening it for writing would decide: a read-only file, a directory
  // or a file that its access control list closes is refused; a file that
  // another program has open is told apart when it is to be replaced.
  if (target.mode & FILE_ATTRIBUTE_DIRECTORY) return false;
  HANDLE file = CreateFileA(target.name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(file);
  return true;
}

SysCreateResult SysCreateTemporary(const SysTarget& target, SysTemporary& temp) {
  temp.file = 0;
  temp.directory = 0;
  temp.name.clear();
  // The handler is in place, and waits, before the file exists.
  SysHoldSignals();
  std::string name;
  HANDLE file = CreateTemporary(target.name, name);
  if (file == INVALID_HANDLE_VALUE) {
    // A directory that refuses new files.
    return GetLastError() == ERROR_ACCESS_DENIED ? kCreateRefused : kCreateFailed;
  }
  temp.file = Stored(file);
  temp.name = name;
  Record(&temp.name);
  return kCreated;
}

int SysInherit(SysHandle file, const SysTarget& target) {
  // Hidden and system files stay so; ReplaceFileA keeps the rest.
  if (target.kind != kTargetFile || !(target.mode & kKeptAttributes)) return 0;
  FILE_BASIC_INFO basic = {};  // times of zero are left as they are
  basic.FileAttributes = target.mode & kKeptAttributes;
  return !SetFileInformationByHandle(AsHandle(file), FileBasicInfo, &basic, sizeof basic);
}

long long SysWrite(SysHandle file, const unsigned char* data, std::size_t length) {
  const DWORD piece = static_cast<DWORD>(length < kLargestTransfer ? length : kLargestTransfer);
  DWORD written = 0;
  if (!WriteFile(AsHandle(file), data, piece, &written, nullptr)) return -1;
  // Nothing written of something is a failure, never a call to repeat.
  return written == 0 && length > 0 ? -1 : static_cast<long long>(written);
}

void SysStartWriteback(SysHandle, std::uint64_t, std::uint64_t) {}

int SysFlush(SysHandle file) {
  if (FlushFileBuffers(AsHandle(file))) return 0;
  return GetFileType(AsHandle(file)) == FILE_TYPE_DISK;  // a device or a pipe has nothing to flush
}

int SysClose(SysHandle file) { return !CloseHandle(AsHandle(file)); }

SysPlaceResult SysPutInPlace(SysTemporary& temp, const SysTarget& target) {
  const SysPlaceResult result = target.kind == kTargetMissing ? Move(temp.name, target.name)
                                                              : Replace(temp.name, target.name);
  if (result == kPlaced) {
    Record(nullptr);
    temp.name.clear();
  }
  return result;
}

// MOVEFILE_WRITE_THROUGH and ReplaceFileA return once the change is made.
int SysSyncDirectory(const SysTarget&) { return 0; }

void SysDiscard(SysTemporary& temp) {
  if (temp.name.empty()) return;
  DeleteFileA(temp.name.c_str());
  Record(nullptr);
  temp.name.clear();
}

void SysKeep(SysTemporary& temp) {
  Record(nullptr);
  temp.name.clear();
}

SysHandle SysOpenInPlace(const SysTarget& target) {
  // The plain create refuses a hidden or system file without those
  // attributes, and keeps them with them.
  const DWORD kept = target.kind == kTargetFile ? target.mode & kKeptAttributes : 0;
  HANDLE file = CreateFileA(target.name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            kept ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? 0 : Stored(file);
}

void SysHoldSignals() {
  if (!interruption.registered) {
    interruption.registered = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
  }
  if (!interruption.held) AcquireSRWLockExclusive(&interruption.lock);
  interruption.held = true;
}

void SysLetSignalsThrough() {
  if (interruption.held) ReleaseSRWLockExclusive(&interruption.lock);
  interruption.held = false;
}

void SysRestoreSignals() {
  // The lock first: a handler that waits for it holds the system's list of
  // handlers, which the call below needs.
  SysLetSignalsThrough();
  if (interruption.registered) SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  interruption.registered = false;
}
