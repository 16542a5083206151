// The image code's system services on POSIX systems: the input mapped with
// a guard against pages that cannot be read, memory, and the output's files
// named through their directory's descriptor.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/xattr.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "image_system.h"

namespace {

// Handles keep descriptor + 1, so that a zeroed record holds none.
int Descriptor(SysHandle handle) { return static_cast<int>(handle) - 1; }
SysHandle Handle(int fd) { return fd < 0 ? 0 : static_cast<SysHandle>(fd) + 1; }

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp = {};
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
  stamp.modified = st.st_mtimespec.tv_sec * 1000000000LL + st.st_mtimespec.tv_nsec;
  stamp.changed = st.st_ctimespec.tv_sec * 1000000000LL + st.st_ctimespec.tv_nsec;
#else
  stamp.modified = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  stamp.changed = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
#endif
  stamp.links = static_cast<std::uint64_t>(st.st_nlink);
  return stamp;
}

// --- The guard over the input's view ---
//
// A page of the view that cannot be read (the file was cut short, or the
// disk or file system failed) raises SIGBUS. The handler maps a page of
// zeros over it so that the read can run to its end, and notes that it did.
// A handler can reach nothing but static state, so the view it guards lives
// here, for the one view there is at a time.
struct BusGuard {
  std::uintptr_t begin, end;  // the view
  std::uintptr_t pageSize;
  std::uintptr_t lastPage;  // the page last mended, + 1
  volatile sig_atomic_t lost;
};
BusGuard guard;

void OnBusError(int, siginfo_t* info, void*) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const std::uintptr_t page = at & ~(guard.pageSize - 1);
  // A fault that cannot be mended (outside the view, or the same page again)
  // gets the default action back: the retried access then ends the process
  // rather than spin.
  if (at < guard.begin || at >= guard.end || page + 1 == guard.lastPage ||
      mmap(reinterpret_cast<void*>(page), guard.pageSize, PROT_READ,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
    signal(SIGBUS, SIG_DFL);
    return;
  }
  guard.lastPage = page + 1;
  guard.lost = 1;
}

void GuardView(const void* view, std::size_t size) {
  guard.begin = reinterpret_cast<std::uintptr_t>(view);
  guard.end = guard.begin + size;
  guard.pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  guard.lastPage = 0;
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGBUS, &action, nullptr);
}

void UnguardView() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &action, nullptr);
  guard.begin = guard.end = guard.lastPage = 0;
}

// --- The output's state for an interruption ---
//
// While a temporary file exists, a signal that would end the run removes it
// first and then ends the run by the same signal, so that the shell sees the
// usual status. A handler can reach only static state, so the file's place
// lives here, for one file at a time, with the dispositions that the hold
// replaced and its end puts back.
struct PendingFile {
  int directory;  // -1: no temporary file
  char name[256];
};
PendingFile pending = {-1, {}};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kEndingCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

struct SignalState {
  bool held;
  sigset_t mask;  // the caller's signal mask
  struct sigaction ending[kEndingCount];
  struct sigaction fileSize;
};
SignalState saved;

void OnEndingSignal(int signo) {
  if (pending.directory >= 0) unlinkat(pending.directory, pending.name, 0);
  signal(signo, SIG_DFL);
  raise(signo);  // delivered once the handler returns
}

void BlockEndingSignals(sigset_t* old) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kEndingSignals)
    sigaddset(&set, signo);
  sigprocmask(SIG_BLOCK, &set, old);
}

void Forget(SysTemporary& temp) {
  pending.directory = -1;
  temp.name.clear();
}

// "dir/name" -> "dir/", "name" -> "".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int OpenDirectory(int at, const std::string& directory) {
#ifdef O_PATH
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // search permission is enough
#else
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  int fd;
  do {
    fd = openat(at, directory.empty() ? "." : directory.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A link in a sticky directory that others may write is followed only when
// it belongs to the caller or to the directory's owner, as the kernel's own
// protection of such directories follows links: anyone else's link there
// may have been put in the way of this run.
bool MayFollow(int dir, const struct stat& link) {
  struct stat st;
  if (fstat(dir, &st) != 0) return false;
  const bool shared = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
  return !shared || link.st_uid == geteuid() || link.st_uid == st.st_uid;
}

// A device, pipe, socket or terminal, opened as named: the system follows
// the links (/dev/stdout's among them) and decides. It must still be what
// was looked at, not a regular file swapped in since.
int OpenOther(const char* path, const struct stat& st) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A socket cannot be opened by name; one of ours (standard output
  // handed over as /dev/stdout) can still be written.
  for (int own = 0; fd < 0 && errno == ENXIO && S_ISSOCK(st.st_mode) && own <= 2; ++own) {
    struct stat ownSt;
    if (fstat(own, &ownSt) == 0 && ownSt.st_dev == st.st_dev && ownSt.st_ino == st.st_ino) {
      fd = fcntl(own, F_DUPFD_CLOEXEC, 3);
    }
  }
  struct stat opened;
  if (fd >= 0 && (fstat(fd, &opened) != 0 || S_ISREG(opened.st_mode) ||
                  opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

#if defined(__linux__)
// Attributes in the system namespace hold access control lists: a new file
// without them would be open to more users than the old one was. Those in
// the trusted and security namespaces only a privileged caller may set.
bool GovernsAccess(const char* name) { return std::strncmp(name, "system.", 7) == 0; }
bool Privileged(const char* name) {
  return std::strncmp(name, "trusted.", 8) == 0 || std::strncmp(name, "security.", 9) == 0;
}

// An attribute the new file cannot take: fine where its file system cannot
// hold it at all or the caller may not set it; a failure otherwise (no
// space, a quota, an I/O error).
bool MayLeaveOut(const char* name, int error) {
  if (GovernsAccess(name)) return false;
  return error == ENOTSUP || (error == EPERM && Privileged(name));
}

// Extended attributes go along with the content, the access control list
// among them; it also puts back the group bits that fchmod set to its mask.
// File capabilities are privileges, like set-user-ID: never carried over.
int CopyExtendedAttributes(const SysTarget& target, int to) {
  // The replaced file, by a name that cannot lead anywhere else.
  const int from = openat(Descriptor(target.directory), target.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  const int pathOnly = from < 0 ? openat(Descriptor(target.directory), target.name.c_str(),
                                         O_PATH | O_NOFOLLOW | O_CLOEXEC)
                                : -1;
  if (from < 0 && pathOnly < 0) return 1;
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", pathOnly);
  auto list = [&](char* names, std::size_t size) {
    return from >= 0 ? flistxattr(from, names, size) : listxattr(procPath, names, size);
  };
  auto get = [&](const char* name, void* value, std::size_t size) {
    return from >= 0 ? fgetxattr(from, name, value, size) : getxattr(procPath, name, value, size);
  };

  int failed = 0;
  std::string names;
  ssize_t n;
  do {
    n = list(nullptr, 0);
    if (n < 0) break;
    names.assign(static_cast<std::size_t>(n), '\0');
    n = n == 0 ? 0 : list(&names[0], names.size());
  } while (n < 0 && errno == ERANGE);  // the list grew meanwhile
  if (n < 0) failed = errno != ENOTSUP && errno != ENOSYS;
  names.resize(n < 0 ? 0 : static_cast<std::size_t>(n));

  std::string value;
  for (std::size_t at = 0; !failed && at < names.size(); at += std::strlen(&names[at]) + 1) {
    const char* name = &names[at];
    if (std::strcmp(name, "security.capability") == 0) continue;
    ssize_t size;
    do {
      size = get(name, nullptr, 0);
      if (size < 0) break;
      value.assign(static_cast<std::size_t>(size), '\0');
      size = get(name, size ? &value[0] : nullptr, value.size());
    } while (size < 0 && errno == ERANGE);
    if (size < 0) {
      failed = errno != ENODATA;  // removed meanwhile: nothing to carry
    } else if (fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
      failed = !MayLeaveOut(name, errno);
    }
  }
  close(from >= 0 ? from : pathOnly);
  return failed;
}

// A directory whose names may be added but never removed or renamed
// (append-only, or immutable): a temporary file made there would stay.
bool KeepsEveryName(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;  // cannot be asked: creating it will tell
  int flags = 0;
  const bool keeps =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  close(fd);
  return keeps;
}
#else
int CopyExtendedAttributes(const SysTarget&, int) { return 0; }
bool KeepsEveryName(int) { return false; }
#endif

}  // namespace

// --- The input ---

int SysOpenInput(const char* path, SysInput& in, FileStamp& stamp) {
  guard.lost = 0;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 1;
  in.file = Handle(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
  stamp = StampOf(st);
#ifdef POSIX_FADV_SEQUENTIAL
  // A larger readahead window, which faults on the mapping use too: a file
  // not yet in memory comes in as fast as cat reads it.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return fcntl(fd, F_SETFL, 0) != 0;  // a regular file's reads as usual
}

int SysStampInput(const SysInput& in, FileStamp& stamp) {
  struct stat st;
  if (fstat(Descriptor(in.file), &st) != 0) return 1;
  stamp = StampOf(st);
  return 0;
}

SysMapResult SysMapPiece(SysInput& in, std::uint64_t offset, std::size_t length,
                         const unsigned char*& view) {
  void* mapped =
      mmap(nullptr, length, PROT_READ, MAP_SHARED, Descriptor(in.file), static_cast<off_t>(offset));
  if (mapped == MAP_FAILED) return errno == ENOMEM ? kMapNoRoom : kMapRefused;
  GuardView(mapped, length);
  view = static_cast<const unsigned char*>(mapped);
  return kMapped;
}

int SysBringIn(const unsigned char* bytes, std::size_t length) {
#ifdef MADV_POPULATE_READ
  // madvise wants a page-aligned start.
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = at & ~(page - 1);
  int result;
  do {
    result = madvise(reinterpret_cast<void*>(start), length + (at - start), MADV_POPULATE_READ);
  } while (result != 0 && errno == EINTR);
  // EINVAL: a kernel older than the call; the pages then fault in as they
  // are read, under the guard. Anything else (EIO, EFAULT for a file cut
  // short meanwhile) is a page that cannot be read.
  if (result != 0 && errno != EINVAL) {
    guard.lost = 1;
    return 1;
  }
#else
  (void)bytes;
  (void)length;
#endif
  return 0;
}

void SysUnmapPiece(const unsigned char* view, std::size_t length) {
  munmap(const_cast<unsigned char*>(view), length);
  UnguardView();
}

int SysPagesLost(const SysInput&) { return guard.lost; }

long long SysReadPiece(SysInput& in, std::uint64_t offset, unsigned char* buffer,
                       std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        pread(Descriptor(in.file), buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

void SysCloseInput(SysInput& in) {
  if (in.file) close(Descriptor(in.file));
  in.file = 0;
}

// --- Memory ---

unsigned char* SysAllocate(std::size_t length) {
  // Its own mapping, so that it can ask for huge pages and have them all
  // in place before it is written.
  void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  madvise(block, length, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  madvise(block, length, MADV_POPULATE_WRITE);
#endif
  return static_cast<unsigned char*>(block);
}

void SysFree(unsigned char* block, std::size_t length) { munmap(block, length); }

// --- The output ---

int SysFindTarget(const char* path, SysTarget& target) {
  // The system decides, following every link with its own protections,
  // whether the path leads to anything but a regular file.
  struct stat st;
  if (stat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      target.kind = kTargetOther;
      target.direct = Handle(OpenOther(path, st));
      return !target.direct;
    }
  } else if (errno != ENOENT) {
    return 1;  // a link the system would not follow here, among others
  }

  // A regular file or none: the links are followed here, one name at a
  // time through the descriptor of the directory that holds it, so that
  // no link put in the way meanwhile can lead the new file elsewhere.
  std::string name = path;
  int dir = OpenDirectory(AT_FDCWD, DirectoryOf(name));
  name.erase(0, DirectoryOf(name).size());
  for (int hops = 0; dir >= 0 && hops < 40; ++hops) {
    target.directory = Handle(dir);
    target.name = name;
    struct stat link;
    if (name.empty() || name == "." || name == "..") return 1;
    if (fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
      target.kind = kTargetMissing;
      return errno != ENOENT;
    }
    if (!S_ISLNK(link.st_mode)) {
      target.kind = kTargetFile;
      target.stamp = StampOf(link);
      target.mode = static_cast<std::uint32_t>(link.st_mode);
      target.owner = static_cast<std::uint32_t>(link.st_uid);
      target.group = static_cast<std::uint32_t>(link.st_gid);
      return !S_ISREG(link.st_mode);
    }
    if (!MayFollow(dir, link)) return 1;
    std::string to(static_cast<std::size_t>(link.st_size) + 256, '\0');
    const ssize_t n = readlinkat(dir, name.c_str(), &to[0], to.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return 1;
    to.resize(static_cast<std::size_t>(n));
    dir = OpenDirectory(to[0] == '/' ? AT_FDCWD : dir, DirectoryOf(to));
    name = to.substr(DirectoryOf(to).size());
    close(Descriptor(target.directory));
    target.directory = 0;
  }
  return 1;
}

void SysReleaseTarget(SysTarget& target) {
  if (target.directory) close(Descriptor(target.directory));
  if (target.direct) close(Descriptor(target.direct));
  target.directory = target.direct = 0;
}

bool SysMayWrite(const SysTarget& target) {
  return faccessat(Descriptor(target.directory), target.name.c_str(), W_OK, AT_EACCESS) == 0;
}

SysCreateResult SysCreateTemporary(const SysTarget& target, SysTemporary& temp) {
  const int dir = Descriptor(target.directory);
  if (KeepsEveryName(dir)) return kCreateRefused;
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^
                        static_cast<std::uint64_t>(getpid()) << 32 ^
                        static_cast<std::uint64_t>(now.tv_sec);
  // A new file gets what a plain create gives it there (the umask, or the
  // directory's default access control list); one that replaces a file is
  // the caller's alone until it has that file's permissions.
  const mode_t mode = target.kind == kTargetFile ? 0600 : 0666;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = "." + target.name.substr(0, 200) + ".";
    for (int i = 0; i < 6; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      name += kDigits[(state >> 33) % 36];
    }
    const int fd =
        openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      temp.file = Handle(fd);
      temp.directory = target.directory;
      temp.name = name;
      pending.directory = dir;
      std::memcpy(pending.name, name.c_str(), name.size() + 1);
      return kCreated;
    }
    if (errno == EACCES || errno == EPERM || errno == EROFS) return kCreateRefused;
    if (errno != EEXIST && errno != EINTR) return kCreateFailed;
  }
  return kCreateFailed;
}

int SysInherit(SysHandle file, const SysTarget& target) {
  const int fd = Descriptor(file);
  // Owner and group where the caller may set them; only root may give a
  // file away, and a user only a group of their own.
  if (fchown(fd, target.owner, target.group) != 0) {
    if (errno != EPERM) return 1;
    if (fchown(fd, static_cast<uid_t>(-1), target.group) != 0 && errno != EPERM) return 1;
  }
  const mode_t mode = target.mode & 07777 & ~(S_ISUID | S_ISGID);
  return fchmod(fd, mode) != 0 || CopyExtendedAttributes(target, fd) != 0;
}

long long SysWrite(SysHandle file, const unsigned char* data, std::size_t length) {
  ssize_t n;
  do {
    n = write(Descriptor(file), data, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

void SysStartWriteback(SysHandle file, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(Descriptor(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                  SYNC_FILE_RANGE_WRITE);
#else
  (void)file;
  (void)offset;
  (void)length;
#endif
}

int SysFlush(SysHandle file) {
  int result;
  do {
    result = fsync(Descriptor(file));
  } while (result != 0 && errno == EINTR);
  return result != 0 && errno != EINVAL;  // EINVAL: nothing there to flush
}

int SysClose(SysHandle file) {
  // After EINTR the descriptor is closed all the same, and what it wrote
  // was flushed before.
  return close(Descriptor(file)) != 0 && errno != EINTR;
}

SysPlaceResult SysPutInPlace(SysTemporary& temp, const SysTarget& target) {
  const int dir = Descriptor(target.directory);
  if (renameat(dir, temp.name.c_str(), dir, target.name.c_str()) == 0) {
    Forget(temp);
    return kPlaced;
  }
  // A bind-mounted file, someone else's in a sticky directory.
  return errno == EBUSY || errno == EPERM || errno == EXDEV ? kPlaceRefused : kPlaceFailed;
}

int SysSyncDirectory(const SysTarget& target) {
  const int fd = openat(Descriptor(target.directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno != EACCES;  // a directory that may not be read is not flushed
  const int failed = SysFlush(Handle(fd));
  close(fd);
  return failed;
}

void SysDiscard(SysTemporary& temp) {
  if (!temp.name.empty()) unlinkat(Descriptor(temp.directory), temp.name.c_str(), 0);
  Forget(temp);
}

void SysKeep(SysTemporary& temp) { Forget(temp); }

SysHandle SysOpenInPlace(const SysTarget& target) {
  const int flags = O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC |
                    (target.kind == kTargetMissing ? O_CREAT | O_EXCL : 0);
  int fd;
  do {
    fd = openat(Descriptor(target.directory), target.name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return Handle(fd);
}

void SysHoldSignals() {
  if (saved.held) {
    BlockEndingSignals(nullptr);
    return;
  }
  BlockEndingSignals(&saved.mask);
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnEndingSignal;
  for (int i = 0; i < kEndingCount; ++i) {
    sigaction(kEndingSignals[i], nullptr, &saved.ending[i]);
    // A signal that the caller ignores (a background job's SIGINT) stays so.
    if (saved.ending[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &action, nullptr);
  }
  // A file size limit fails the write (EFBIG) instead of ending the run.
  action.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &action, &saved.fileSize);
  saved.held = true;
}

void SysLetSignalsThrough() { sigprocmask(SIG_SETMASK, &saved.mask, nullptr); }

void SysRestoreSignals() {
  if (!saved.held) return;
  BlockEndingSignals(nullptr);
  pending.directory = -1;
  for (int i = 0; i < kEndingCount; ++i)
    sigaction(kEndingSignals[i], &saved.ending[i], nullptr);
  sigaction(SIGXFSZ, &saved.fileSize, nullptr);
  saved.held = false;
  sigprocmask(SIG_SETMASK, &saved.mask, nullptr);
}
