// The fake system's calls. Each records itself, and fails where the test
// asked it to, as the real call can fail.
#include "fake_system.h"

#include <cstdlib>
#include <cstring>

namespace {

FakeSystem fake;  // the code under test reaches its system only through free functions

// A handle of the fake: an open file of the directory and where its next
// write goes.
struct OpenFile {
  std::string name;
  std::uint64_t position = 0;
  bool device = false;
};
// Holds every handle that Open gives out until CloseHandle erases it; openHandles rises and falls
// with its size, so a test can see a handle left open.
std::map<SysHandle, OpenFile> handles;
SysHandle nextHandle = 100;
int nextTemp = 1;
constexpr SysHandle kDirectory = 1;

// Only the first misuse is kept, so a later one cannot hide the call that went wrong first.
void Misuse(const std::string& what) {
  if (fake.error.empty()) fake.error = what;
}

// Records the call; true when this call is the one that fails.
bool Fails(const char* call) {
  // Records before deciding, so a failing call still shows in calls and counts toward its own nth.
  fake.calls.push_back(call);
  if (fake.failure.call != call) return false;
  // Counts this call among all of its name so far: with nth 2 and count 3, the second, third and
  // fourth calls fail and the fifth succeeds.
  int seen = 0;
  for (const std::string& c : fake.calls)
    seen += c == call;
  return seen >= fake.failure.nth && seen < fake.failure.nth + fake.failure.count;
}

SysHandle Open(const std::string& name, bool device = false) {
  const SysHandle handle = nextHandle++;
  handles[handle] = OpenFile{name, 0, device};
  ++fake.openHandles;
  return handle;
}

void CloseHandle(SysHandle handle) {
  if (handles.erase(handle) == 0) {
    Misuse("a handle closed twice or never opened");
    return;
  }
  --fake.openHandles;
}

std::string Resolve(const std::string& path) {
  const auto link = fake.links.find(path);
  return link == fake.links.end() ? path : link->second;
}

// The inode is the hash of the name, so two stamps of one file agree unless its size, times or
// links changed between them.
FileStamp StampOf(const std::string& name, const FakeFile& file) {
  FileStamp stamp = {};
  stamp.device = 7;
  stamp.inode = std::hash<std::string>()(name);
  // A statedSize of 4096 over empty bytes stamps 4096, as for a file whose stated size is not what
  // it reads.
  stamp.size = file.statedSize ? file.statedSize : file.bytes.size();
  stamp.modified = file.modified;
  stamp.changed = file.changed;
  stamp.links = file.links;
  return stamp;
}

}  // namespace

FakeSystem& Fake() { return fake; }

void ResetFake() {
  fake = FakeSystem{};
  handles.clear();
  nextTemp = 1;
}

std::map<std::string, int> CountCalls(const std::vector<std::string>& calls) {
  std::map<std::string, int> counts;
  for (const std::string& call : calls)
    ++counts[call];
  return counts;
}

// --- The input: the file named, whole, mapped from its bytes ---

int SysOpenInput(const char* path, SysInput& in, FileStamp& stamp) {
  if (Fails("SysOpenInput")) return 1;
  const auto file = fake.files.find(Resolve(path));
  if (file == fake.files.end()) return 1;
  in.file = Open(file->first);
  stamp = StampOf(file->first, file->second);
  return 0;
}

int SysStampInput(const SysInput& in, FileStamp& stamp) {
  if (Fails("SysStampInput")) return 1;
  const auto open = handles.find(in.file);
  if (open == handles.end()) return 1;
  stamp = StampOf(open->second.name, fake.files[open->second.name]);
  return 0;
}

// how: 0 no room, 1 refused (read it instead).
SysMapResult SysMapPiece(SysInput& in, std::uint64_t offset, std::size_t length,
                         const unsigned char*& view) {
  // Views must begin on 64 KiB units: offset 131072 is fine, 4096 is a misuse.
  if (offset % (64 << 10) != 0) Misuse("a view that starts between units");
  if (Fails("SysMapPiece")) return fake.failure.how == 0 ? kMapNoRoom : kMapRefused;
  if (length > fake.roomForViews) return kMapNoRoom;
  const Bytes& bytes = fake.files[handles[in.file].name].bytes;
  if (offset + length > bytes.size()) Misuse("a view beyond the end of the file");
  // The view points into the fake file's own bytes, so it stays valid only while that file's bytes
  // are not changed.
  view = bytes.data() + offset;
  return kMapped;
}

void SysUnmapPiece(const unsigned char*, std::size_t) { fake.calls.push_back("SysUnmapPiece"); }

int SysBringIn(const unsigned char*, std::size_t) {
  if (!Fails("SysBringIn")) return 0;
  // A failed bring-in is remembered, so SysPagesLost reports it afterwards.
  fake.pagesLost = true;
  return 1;
}

int SysPagesLost(const SysInput&) { return fake.pagesLost; }

long long SysReadPiece(SysInput& in, std::uint64_t offset, unsigned char* buffer,
                       std::size_t length) {
  if (Fails("SysReadPiece")) return -1;
  const Bytes& bytes = fake.files[handles[in.file].name].bytes;
  // Reads up to the end of the file: with 10 bytes, offset 8 and length 4 it copies 2; at or past
  // the end it copies 0.
  const std::size_t n = offset >= bytes.size()           ? 0
                        : bytes.size() - offset < length ? bytes.size() - offset
                                                         : length;
  if (n) std::memcpy(buffer, bytes.data() + offset, n);
  return static_cast<long long>(n);
}

void SysCloseInput(SysInput& in) {
  if (in.file) CloseHandle(in.file);
  in.file = 0;
}

unsigned char* SysAllocate(std::size_t length) {
  if (Fails("SysAllocate")) return nullptr;
  if (length > fake.largestBlock) fake.largestBlock = length;
  // A zero length asks malloc for one byte instead, so an empty request still gets a block of its
  // own.
  return static_cast<unsigned char*>(std::malloc(length ? length : 1));
}

void SysFree(unsigned char* block, std::size_t) { std::free(block); }

// --- The output: one directory; "dev" a device, links as fake.links says ---

int SysFindTarget(const char* path, SysTarget& target) {
  if (Fails("SysFindTarget")) return 1;
  // Only the exact name in fake.device is the device, opened at once for direct writes.
  if (path == fake.device) {
    target.kind = kTargetOther;
    target.direct = Open(fake.device, true);
    return 0;
  }
  // Any other name is looked up after one link step in the one directory; a found file also gives
  // its stamp and mode.
  target.directory = kDirectory;
  target.name = Resolve(path);
  const auto file = fake.files.find(target.name);
  target.kind = file == fake.files.end() ? kTargetMissing : kTargetFile;
  if (target.kind == kTargetFile) {
    target.stamp = StampOf(file->first, file->second);
    target.mode = file->second.mode;
  }
  return 0;
}

void SysReleaseTarget(SysTarget& target) {
  if (target.direct) CloseHandle(target.direct);
  target.direct = 0;
}

bool SysMayWrite(const SysTarget& target) {
  fake.calls.push_back("SysMayWrite");
  return fake.files[target.name].writable;
}

// how: 0 refused, 1 failed.
SysCreateResult SysCreateTemporary(const SysTarget& target, SysTemporary& temp) {
  // Temporary files may only be made with signals held (held == 1), not as found or let through.
  if (fake.held != 1) Misuse("a temporary file made while signals come through");
  if (Fails("SysCreateTemporary")) return fake.failure.how == 0 ? kCreateRefused : kCreateFailed;
  if (fake.createRefused) return kCreateRefused;
  // Names grow with nextTemp: for target out.rom the first is .out.rom.1, the next .out.rom.2,
  // until ResetFake.
  temp.name = "." + target.name + "." + std::to_string(nextTemp++);
  temp.directory = target.directory;
  fake.files[temp.name] = FakeFile{};
  // A new file replacing an existing one starts at 0600 until SysInherit gives it the target's
  // mode; a new name gets 0644.
  fake.files[temp.name].mode = target.kind == kTargetFile ? 0600 : 0644;
  temp.file = Open(temp.name);
  fake.tempRecorded = true;
  return kCreated;
}

int SysInherit(SysHandle file, const SysTarget& target) {
  if (Fails("SysInherit")) return 1;
  fake.files[handles[file].name].mode = target.mode;
  return 0;
}

long long SysWrite(SysHandle file, const unsigned char* data, std::size_t length) {
  // how: 0 an error (-1), 1 no room for any more (0 bytes).
  if (Fails("SysWrite")) return fake.failure.how == 0 ? -1 : 0;
  // Writes go at the handle's own position, growing the bytes with zeros as needed; a device
  // handle writes to deviceBytes.
  OpenFile& open = handles[file];
  Bytes& bytes = open.device ? fake.deviceBytes : fake.files[open.name].bytes;
  // At most 256 KiB a call, as a system may write less than asked.
  const std::size_t n = length < (1u << 18) ? length : 1u << 18;
  if (bytes.size() < open.position + n) bytes.resize(open.position + n);
  std::memcpy(bytes.data() + open.position, data, n);
  open.position += n;
  // Each write to a file bumps modified, so its stamp after the write differs from the one before.
  if (!open.device) fake.files[open.name].modified++;
  return static_cast<long long>(n);
}

void SysStartWriteback(SysHandle, std::uint64_t, std::uint64_t) {}

int SysFlush(SysHandle) { return Fails("SysFlush"); }

int SysClose(SysHandle file) {
  const bool failed = Fails("SysClose");
  CloseHandle(file);  // closed all the same
  return failed;
}

// how: 0 refused, 1 failed, 2 the target removed and the new file left.
SysPlaceResult SysPutInPlace(SysTemporary& temp, const SysTarget& target) {
  if (fake.held != 1) Misuse("a file put in place while signals come through");
  if (temp.name.empty() || !fake.files.count(temp.name)) Misuse("no new file to put in place");
  if (Fails("SysPutInPlace")) {
    // With how 2 an existing target is erased and the new file is left under its temporary name; a
    // missing target has nothing to erase and fails instead.
    if (fake.failure.how == 2) {
      if (target.kind == kTargetMissing) return kPlaceFailed;
      fake.files.erase(target.name);
    }
    return fake.failure.how == 0   ? kPlaceRefused
           : fake.failure.how == 1 ? kPlaceFailed
                                   : kPlaceTargetGone;
  }
  // placeRefused only stops a rename over an existing file; a missing target can still be placed,
  // unless a file of that name appeared since SysFindTarget.
  if (fake.placeRefused && target.kind == kTargetFile) return kPlaceRefused;
  if (target.kind == kTargetMissing && fake.files.count(target.name)) return kPlaceFailed;
  // Copies the new file over the target and drops its temporary name, clearing temp.name so that a
  // later SysDiscard erases nothing.
  fake.files[target.name] = fake.files[temp.name];
  fake.files.erase(temp.name);
  temp.name.clear();
  fake.tempRecorded = false;
  return kPlaced;
}

int SysSyncDirectory(const SysTarget&) { return Fails("SysSyncDirectory"); }

void SysDiscard(SysTemporary& temp) {
  fake.calls.push_back("SysDiscard");
  if (!temp.name.empty()) fake.files.erase(temp.name);
  temp.name.clear();
  fake.tempRecorded = false;
}

void SysKeep(SysTemporary& temp) {
  fake.calls.push_back("SysKeep");
  temp.name.clear();
  fake.tempRecorded = false;
}

SysHandle SysOpenInPlace(const SysTarget& target) {
  if (Fails("SysOpenInPlace")) return 0;
  // Opens the target itself, emptying its bytes first, so writes start over from position 0.
  FakeFile& file = fake.files[target.name];
  file.bytes.clear();
  return Open(target.name);
}

void SysHoldSignals() { fake.held = 1; }

void SysLetSignalsThrough() {
  if (fake.held != 1) Misuse("signals let through that were not held");
  fake.held = 2;
}

void SysRestoreSignals() {
  fake.held = 0;
  fake.tempRecorded = false;
}
