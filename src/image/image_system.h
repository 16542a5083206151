// What the image code needs of the operating system, and nothing more: one
// implementation per system (image_system_posix.cc, image_system_win32.cc,
// image_system_web.cc), and one of the tests' own that fails on demand. The
// calls hold no policy: which file to write, in which way, what to do when a
// call fails and what to leave behind is decided once, in the portable code
// (image_read.cc, image_write.cc), from the results that they return.
#ifndef ROMTEST_IMAGE_IMAGE_SYSTEM_H_
#define ROMTEST_IMAGE_IMAGE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>

// A handle to an open file or directory; 0 is none (on POSIX a descriptor
// plus one).
using SysHandle = std::uintptr_t;

// What identifies a file and its content, so that a change can be told.
struct FileStamp {
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size;
  std::int64_t modified;  // nanoseconds, or the system's own ticks
  std::int64_t changed;   // also moves with the link count and attributes
  std::uint64_t links;
};

// --- The input ---

// An input file while it is open: the file and, where the system has one,
// its mapping object.
struct SysInput {
  SysHandle file;
  SysHandle mapping;
};

// Opens an existing regular file (a file on a disk: no device, directory or
// pipe) for reading from start to end, sharing it with readers only, and
// stamps it. Whatever it acquired stays in in, also on failure. 0 or 1.
int SysOpenInput(const char* path, SysInput& in, FileStamp& stamp);

// The open file's stamp now. 0 or 1.
int SysStampInput(const SysInput& in, FileStamp& stamp);

enum SysMapResult {
  kMapped,
  kMapNoRoom,   // no address space or memory for it
  kMapRefused,  // the file cannot be mapped at all; read() it instead
};

// Maps bytes [offset, offset + length) of the input read-only. offset is a
// multiple of 64 KiB; one view at a time. A page that cannot be read while
// the view is held is read as zeros and noted, never a crash: see
// SysPagesLost.
SysMapResult SysMapPiece(SysInput& in, std::uint64_t offset, std::size_t length,
                         const unsigned char*& view);
void SysUnmapPiece(const unsigned char* view, std::size_t length);

// Brings the pages of a part of a view in before they are read, with one
// request rather than a fault a page. 1 for a page that cannot be read.
int SysBringIn(const unsigned char* bytes, std::size_t length);

// 1 when a page of a view of the input could not be read since it was
// opened.
int SysPagesLost(const SysInput& in);

// Reads length bytes at offset into buffer, fewer where the file ends
// sooner: the count read, or -1 on an error.
long long SysReadPiece(SysInput& in, std::uint64_t offset, unsigned char* buffer,
                       std::size_t length);

// Releases whatever in holds; safe on a zeroed or partly filled record.
void SysCloseInput(SysInput& in);

// --- Memory ---

// One block, not zero-filled; null when there is no room.
unsigned char* SysAllocate(std::size_t length);
void SysFree(unsigned char* block, std::size_t length);

// --- The output ---

enum SysTargetKind {
  kTargetMissing,  // no file yet: a new one is made
  kTargetFile,     // an existing regular file
  kTargetOther,    // a device, pipe, socket, terminal or stream: written as it is
};

// Where an output path leads, looked up once: the file that the name (or
// the links it passes through) finally names, held through its directory
// where the system can.
struct SysTarget {
  SysTargetKind kind;
  SysHandle directory;  // the directory that holds it, where the system has handles for one
  std::string name;     // its name in directory, or its full path where there is none
  FileStamp stamp;      // an existing file's identity
  std::uint32_t mode;   // an existing file's permissions, or its attributes
  std::uint32_t owner;  // and its owner and group, where the system has them
  std::uint32_t group;
  SysHandle direct;  // kTargetOther: the open device, pipe or socket
};

// Looks path up. 1 when it cannot be resolved safely: a link that the
// system would not follow here, a loop, a name it cannot hold. A device,
// pipe or socket is opened for writing at once (direct), as named.
int SysFindTarget(const char* path, SysTarget& target);
void SysReleaseTarget(SysTarget& target);

// Whether the caller may write the existing file, as an open for writing
// would decide.
bool SysMayWrite(const SysTarget& target);

// A new file beside the target.
struct SysTemporary {
  SysHandle file;
  SysHandle directory;  // the target's, where the system names files through one
  std::string name;     // empty once placed, discarded or kept
};

enum SysCreateResult {
  kCreated,
  kCreateRefused,  // no new file may be made (or later removed) there
  kCreateFailed,
};

// Creates a new, empty file beside the target, with the permissions a plain
// create would give it, and records it so that an interruption removes it.
// Call between SysHoldSignals and SysRestoreSignals.
SysCreateResult SysCreateTemporary(const SysTarget& target, SysTemporary& temp);

// Gives the new file what the replaced one had and a replacement keeps
// (owner, group, permissions without set-ID bits, extended attributes,
// access control list); what the target's file system cannot hold, or the
// caller may not set, is left out. 1 when anything else could not be set.
int SysInherit(SysHandle file, const SysTarget& target);

// Writes at most length bytes at the file's position; the count written,
// or -1 on failure.
long long SysWrite(SysHandle file, const unsigned char* data, std::size_t length);

// Starts the bytes [offset, offset + length) on their way to the disk,
// without waiting; a hint that may do nothing.
void SysStartWriteback(SysHandle file, std::uint64_t offset, std::uint64_t length);

// Waits until what was written is on the disk; a file that cannot be
// flushed (a device, a pipe) is not a failure. 0 or 1.
int SysFlush(SysHandle file);

// Closes a file written to. 0 or 1 (a close may report a write error).
int SysClose(SysHandle file);

enum SysPlaceResult {
  kPlaced,
  kPlaceRefused,     // the target may not be replaced here: the target as it was
  kPlaceFailed,      // the target as it was, the new file still there
  kPlaceTargetGone,  // the target was removed, the new file still there
};

// Puts the new file in the target's place in one step (a replaced file
// keeps what the system keeps for it). The temporary is no longer recorded
// once placed.
SysPlaceResult SysPutInPlace(SysTemporary& temp, const SysTarget& target);

// Makes the directory's change durable. 0 or 1.
int SysSyncDirectory(const SysTarget& target);

// Removes the new file and forgets it.
void SysDiscard(SysTemporary& temp);

// Forgets the new file without removing it: it holds the only copy.
void SysKeep(SysTemporary& temp);

// Opens the target itself for writing, truncated, or created where it is
// missing: for where no new file can take its place.
SysHandle SysOpenInPlace(const SysTarget& target);

// From SysHoldSignals to SysRestoreSignals, a signal or console event that
// would end the run is held back, and a file size limit fails a write
// rather than end the run. SysLetSignalsThrough lets them in again: they
// then remove the recorded temporary file first, and end the run as the
// system would have ended it.
void SysHoldSignals();
void SysLetSignalsThrough();
void SysRestoreSignals();

#endif  // ROMTEST_IMAGE_IMAGE_SYSTEM_H_
