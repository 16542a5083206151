// The image code's system services in a web browser, where romtest runs as
// WebAssembly in a worker of its page (web/worker.js). The input is a File
// that the user picked, read a piece at a time straight into the module's
// memory and never held whole; it cannot be mapped. The output is a sink:
// what is written goes into a Blob outside the module's memory, which the
// page offers for download once the run has passed. There are no
// directories to name files through, no temporary files and no signals.
#include <emscripten.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "image_system.h"

namespace {

// The page's side of each service lives in the worker (web/worker.js), as
// Module.romtestWeb. Offsets and sizes cross as doubles: exact up to 2^53,
// where the C library's off_t of this toolchain is not to be relied on
// beyond 2 GiB. The bodies are JavaScript, which clang-format would mangle.
// clang-format off

// The picked file of that name: its id, 1 or more; 0 when there is none.
EM_JS(int, WebOpenInput, (const char* path),
      { return Module['romtestWeb'].openInput(UTF8ToString(path)); });

// The file's size in bytes and its time in milliseconds, into the doubles
// at size and modified. 0 or 1.
EM_JS(int, WebStampInput, (int id, double* size, double* modified), {
  const stamp = Module['romtestWeb'].stampInput(id);
  if (!stamp) return 1;
  HEAPF64[size >> 3] = stamp.size;
  HEAPF64[modified >> 3] = stamp.modified;
  return 0;
});

// Reads at most length bytes at offset into buffer: the count read (0 at
// the end of the file), or -1 when the browser cannot read the file (it
// changed on disk since it was picked, or went away). The read is the
// browser's, and asynchronous: the run waits for it (Asyncify), and the
// worker's event loop runs meanwhile, so that the memory of what was read
// is given back as the run goes.
EM_ASYNC_JS(int, WebReadInput, (int id, double offset, unsigned char* buffer, int length), {
  return await Module['romtestWeb'].readInput(id, offset, length,
                                              (at, bytes) => HEAPU8.set(bytes, buffer + at));
});

EM_JS(int, WebOpenSink, (const char* path),
      { return Module['romtestWeb'].openSink(UTF8ToString(path)); });

// Takes length bytes at data into the sink: the count taken, or -1.
EM_JS(int, WebWriteSink, (int id, const unsigned char* data, int length), {
  return Module['romtestWeb'].writeSink(id, HEAPU8.subarray(data, data + length)) ? length : -1;
});

// Ends the sink: what it holds becomes one Blob. 0 or 1.
EM_JS(int, WebCloseSink, (int id), { return Module['romtestWeb'].closeSink(id) ? 0 : 1; });

// A sink given up before it was closed: what it holds is dropped.
EM_JS(void, WebDropSink, (int id), { Module['romtestWeb'].dropSink(id); });

// clang-format on

// Crossed at most this much at a time, in an int.
constexpr std::size_t kMostAtOnce = std::size_t{64} << 20;

int Id(SysHandle handle) { return static_cast<int>(handle); }

}  // namespace

// --- The input ---

int SysOpenInput(const char* path, SysInput& in, FileStamp& stamp) {
  in.file = static_cast<SysHandle>(WebOpenInput(path));
  return !in.file || SysStampInput(in, stamp) != 0;
}

int SysStampInput(const SysInput& in, FileStamp& stamp) {
  // A File is a snapshot: the browser refuses to read one whose file has
  // changed on disk since it was picked, and the read reports that.
  double size = 0, modified = 0;
  if (WebStampInput(Id(in.file), &size, &modified) != 0) return 1;
  stamp = FileStamp{};
  stamp.inode = in.file;
  stamp.size = static_cast<std::uint64_t>(size);
  stamp.modified = static_cast<std::int64_t>(modified) * 1000000;
  stamp.changed = stamp.modified;
  stamp.links = 1;
  return 0;
}

SysMapResult SysMapPiece(SysInput&, std::uint64_t, std::size_t, const unsigned char*&) {
  return kMapRefused;
}

void SysUnmapPiece(const unsigned char*, std::size_t) {}

// Nothing is ever mapped, and what is read is in memory already.
int SysBringIn(const unsigned char*, std::size_t) { return 0; }

int SysPagesLost(const SysInput&) { return 0; }

long long SysReadPiece(SysInput& in, std::uint64_t offset, unsigned char* buffer,
                       std::size_t length) {
  // The page is the console: what was printed so far reaches it before a
  // long read, as a terminal would show it.
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t n = length - done < kMostAtOnce ? length - done : kMostAtOnce;
    const int got = WebReadInput(Id(in.file), static_cast<double>(offset + done), buffer + done,
                                 static_cast<int>(n));
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

void SysCloseInput(SysInput& in) { in.file = 0; }

// --- Memory ---

unsigned char* SysAllocate(std::size_t length) {
  return static_cast<unsigned char*>(std::malloc(length));
}

void SysFree(unsigned char* block, std::size_t) { std::free(block); }

// --- The output ---

int SysFindTarget(const char* path, SysTarget& target) {
  // Every output is the page's download: written as it is, never replaced.
  target.kind = kTargetOther;
  target.name = path;
  target.direct = static_cast<SysHandle>(WebOpenSink(path));
  return !target.direct;
}

void SysReleaseTarget(SysTarget& target) {
  if (target.direct) WebDropSink(Id(target.direct));
  target.direct = 0;
}

bool SysMayWrite(const SysTarget&) { return true; }

// A sink is never replaced: nothing is made beside it.
SysCreateResult SysCreateTemporary(const SysTarget&, SysTemporary&) { return kCreateFailed; }

int SysInherit(SysHandle, const SysTarget&) { return 1; }

long long SysWrite(SysHandle file, const unsigned char* data, std::size_t length) {
  const int n = static_cast<int>(length < kMostAtOnce ? length : kMostAtOnce);
  return WebWriteSink(Id(file), data, n);
}

void SysStartWriteback(SysHandle, std::uint64_t, std::uint64_t) {}

int SysFlush(SysHandle) { return 0; }

int SysClose(SysHandle file) { return WebCloseSink(Id(file)); }

SysPlaceResult SysPutInPlace(SysTemporary&, const SysTarget&) { return kPlaceFailed; }

int SysSyncDirectory(const SysTarget&) { return 1; }

void SysDiscard(SysTemporary& temp) { temp.name.clear(); }

void SysKeep(SysTemporary& temp) { temp.name.clear(); }

SysHandle SysOpenInPlace(const SysTarget&) { return 0; }

// A run in a worker is never interrupted part way: the page ends it whole,
// with the worker, and what it wrote goes with it.
void SysHoldSignals() {}
void SysLetSignalsThrough() {}
void SysRestoreSignals() {}
