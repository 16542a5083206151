// End to end: writing the unpacked image to an output path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "report.h"
#include "rom_maker.h"
#include "run_tool.h"
#include "test_files.h"

namespace {

// The fixture adds only a listing of dir_, used after each run to show which names exist.
class OutputTest : public TempDirTest {
 protected:
  // Names in the test directory, to show that no stray file was left.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* dir = opendir(dir_.c_str());
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    // Sorted, so each check can compare against a sorted list whatever order readdir gives.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// One passing chip, packed, holding the byte 0xA5 at position 1.
Bytes PackedChipWithA5() {
  // Byte 1 is changed first and MakeChipPass is then applied to the chip; the conversion test
  // expects this chip to pass and its 0xA5 to show up in the unpacked image.
  Bytes chip = PassingChips(1);
  chip[1] = 0xA5;
  MakeChipPass(chip.data());
  return chip;
}

// True when each byte holds no more than a low nibble; an unpacked image is checked against this.
bool AllLowNibbles(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b <= 0x0F; });
}

// Keeps the permission, set-ID and sticky bits; gives 0 when stat fails, so a missing file fails
// any check for a real mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(OutputTest, ConvertsEitherFormToUnpacked) {
  const Bytes packed = PackedChipWithA5();
  const Bytes unpacked = UnpackedForm(PassingChips(2));
  WriteBytes(Path("packed.rom"), packed);
  WriteBytes(Path("unpacked.rom"), unpacked);
  // 100,000 bytes against a 0x8000-byte image: the size check below shows the old tail was not
  // kept.
  WriteBytes(Path("old.rom"), Bytes(100000, 'x'));  // longer than the image

  RunResult run = RunRomtest({Path("packed.rom"), Path("old.rom")});
  EXPECT_EQ(run.out, Passed(true, 1));
  EXPECT_EQ(run.status, 0);
  const Bytes out = ReadBytes(Path("old.rom"));
  EXPECT_EQ(out, UnpackedForm(packed));
  EXPECT_EQ(out.size(), 0x8000u);
  EXPECT_TRUE(AllLowNibbles(out));
  // Packed byte 1 (0xA5) unpacks into positions 2 and 3, low nibble first: 0x05 at 2, 0x0A at 3.
  EXPECT_EQ(out[2], 0x05);
  EXPECT_EQ(out[3], 0x0A);

  run = RunRomtest({Path("unpacked.rom"), Path("new.rom")});
  EXPECT_EQ(run.out, Passed(false, 2));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadBytes(Path("new.rom")), unpacked);
  // umask can only be read by setting it, so the old mask is read and put straight back.
  const mode_t mask = umask(0);
  umask(mask);
  if (!TestingWindowsBuild()) {
    // A new output gets 0666 under the umask; with 022 that is 0644.
    EXPECT_EQ(ModeOf(Path("new.rom")), 0666 & ~mask);
  }
  // Both the replaced and the new output leave no other name in the directory.
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"new.rom", "old.rom", "packed.rom", "unpacked.rom"}));
}

TEST_F(OutputTest, ConvertsInPlace) {
  const Bytes packed = PassingChips(2);
  WriteBytes(Path("in.rom"), packed);
  // Input and output are the same relative name, run from dir_; the result is the unpacked image
  // in place and nothing else.
  RunResult run = RunRomtest({"in.rom", "in.rom"}, InDir(dir_));
  EXPECT_EQ(run.out, Passed(true, 2));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadBytes(Path("in.rom")), UnpackedForm(packed));
  EXPECT_EQ(Entries(), std::vector<std::string>{"in.rom"});
}

// Through a link to it, or by its name: the input is the target either way.
TEST_F(OutputTest, ConvertsInPlaceThroughALink) {
  SKIP_ON_WINDOWS_BUILD();
  const Bytes packed = PassingChips(3);
  WriteBytes(Path("in.rom"), packed);
  // A relative link beside the input; the run must rewrite in.rom itself and leave link.rom as it
  // is.
  ASSERT_EQ(symlink("in.rom", Path("link.rom").c_str()), 0);
  RunResult run = RunRomtest({"in.rom", "link.rom"}, InDir(dir_));
  EXPECT_EQ(run.out, Passed(true, 3));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadBytes(Path("in.rom")), UnpackedForm(packed));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.rom", "link.rom"}));
}

// The image is read from the input again as it is written: an input that
// changes meanwhile fails the output step, and the target stays as it was.
TEST_F(OutputTest, AnInputChangedDuringTheWriteFailsTheOutputStep) {
  SKIP_ON_WINDOWS_BUILD();
  // 16384 chips of 0x4000 bytes each make 256 MiB packed, so the write lasts long enough for the
  // watcher to act during it.
  const Bytes packed = PassingChips(16384);  // 256 MiB, written as 512 MiB
  WriteBytes(Path("in.rom"), packed);
  const Bytes old(10, 'x');
  WriteBytes(Path("out.rom"), old);
  bool overlapped = false;
  RunOptions options = InDir(dir_);
  options.timeoutSeconds = 300;
  // Polls every 200 microseconds, up to 100000 times, for a name beginning ".out.rom.", which the
  // test takes as the new file being written. It then sets the input's times to now and checks
  // that such a name still exists, proving the touch fell inside the write.
  options.whileRunning = [&](pid_t) {
    // Once the new file is being written, the input is touched; the run
    // overlapped it if the new file was still there after that.
    for (int wait = 0; wait < 100000 && !overlapped; ++wait) {
      std::vector<std::string> names = Entries();
      const bool writing = std::any_of(names.begin(), names.end(), [](const std::string& n) {
        return n.rfind(".out.rom.", 0) == 0;
      });
      if (writing) {
        const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
        utimensat(AT_FDCWD, Path("in.rom").c_str(), now, 0);
        names = Entries();
        overlapped = std::any_of(names.begin(), names.end(),
                                 [](const std::string& n) { return n.rfind(".out.rom.", 0) == 0; });
        return;
      }
      usleep(200);
    }
  };
  RunResult run = RunRomtest({"in.rom", "out.rom"}, options);
  // If the touch came too late, nothing about the failure can be judged, so the test is skipped.
  if (!overlapped) GTEST_SKIP() << "the write ended before the input could be touched";
  EXPECT_EQ(run.out, Passed(true, 16384) + CannotWrite("out.rom"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadBytes(Path("out.rom")), old);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.rom", "out.rom"}));
}

TEST_F(OutputTest, AFailedCheckNeverTouchesTheOutput) {
  // Failing: bit 0x40 flipped in the first byte of chip 2. Illegal: one byte more than a single
  // packed chip. Either way the run ends with status 1, the old file keeps its bytes and an absent
  // output is never created.
  Bytes failing = PassingChips(2);
  failing[0x4000] ^= 0x40;
  const Bytes illegal(0x4000 + 1, 0x11);
  const Bytes old(10, 'x');
  for (const Bytes& in : {failing, illegal}) {
    WriteBytes(Path("in.rom"), in);
    WriteBytes(Path("old.rom"), old);
    EXPECT_EQ(RunRomtest({Path("in.rom"), Path("old.rom")}).status, 1);
    EXPECT_EQ(ReadBytes(Path("old.rom")), old);
    EXPECT_EQ(RunRomtest({Path("in.rom"), Path("absent.rom")}).status, 1);
    EXPECT_FALSE(Exists(Path("absent.rom")));
  }
}

TEST_F(OutputTest, LostReportWritesNothing) {
  SKIP_ON_WINDOWS_BUILD();
  WriteBytes(Path("in.rom"), PassingChips(1));
  RunOptions full;
  // Writing the report to /dev/full fails, and that failure alone must stop the output from being
  // written.
  full.stdoutPath = "/dev/full";
  EXPECT_EQ(RunRomtest({Path("in.rom"), Path("out.rom")}, full).status, 1);
  EXPECT_FALSE(Exists(Path("out.rom")));
}

TEST_F(OutputTest, PathsThatCannotBeWritten) {
  WriteBytes(Path("in.rom"), PassingChips(1));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  // A missing parent directory, a directory, a directory with a trailing slash and, off Windows,
  // /dev/full, where every write fails; none may create anything in dir_.
  std::vector<std::string> outs = {Path("missing/out.rom"), Path("dir"), Path("dir/")};
  if (!TestingWindowsBuild()) outs.push_back("/dev/full");
  for (const std::string& out : outs) {
    RunResult run = RunRomtest({Path("in.rom"), out});
    EXPECT_EQ(run.out, Passed(true, 1) + CannotWrite(out)) << out;
    EXPECT_EQ(run.status, 1) << out;
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"dir", "in.rom"}));
}

TEST_F(OutputTest, DevicesAreWrittenNotReplaced) {
  SKIP_ON_WINDOWS_BUILD();
  WriteBytes(Path("in.rom"), PassingChips(1));
  // /dev/null must still be a character device after the run, so the output was written to it, not
  // renamed over it.
  RunResult run = RunRomtest({Path("in.rom"), "/dev/null"});
  EXPECT_EQ(run.out, Passed(true, 1));
  EXPECT_EQ(run.status, 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(OutputTest, WriteFailingPartWayLeavesEveryPathAsItWas) {
  SKIP_ON_WINDOWS_BUILD();
  const Bytes packed = PassingChips(2);  // 32 KiB in, 64 KiB out
  const Bytes old(1000, 'x');
  RunOptions limited = InDir(dir_);
  // The 32 KiB input fits under 40000 bytes, but the 64 KiB image does not, so every write stops
  // partway.
  limited.fileSizeLimit = 40000;
  WriteBytes(Path("in.rom"), packed);
  WriteBytes(Path("old.rom"), old);
  ASSERT_EQ(symlink("old.rom", Path("link.rom").c_str()), 0);

  struct Case {
    const char* out;
    const char* file;  // what the path leads to
    Bytes before;      // empty: no file there
  };
  // Each case names the path given and the file it leads to; link.rom leads to old.rom, and
  // new.rom has nothing before.
  const Case cases[] = {
      {"old.rom", "old.rom", old},
      {"in.rom", "in.rom", packed},  // in place
      {"link.rom", "old.rom", old},
      {"new.rom", "new.rom", {}},
  };
  for (const Case& c : cases) {
    RunResult run = RunRomtest({"in.rom", c.out}, limited);
    EXPECT_EQ(run.out, Passed(true, 2) + CannotWrite(c.out)) << c.out;
    EXPECT_EQ(run.status, 1) << c.out;
    if (c.before.empty()) {
      EXPECT_FALSE(Exists(Path(c.file))) << c.out;
    } else {
      EXPECT_EQ(ReadBytes(Path(c.file)), c.before) << c.out;
    }
    // After each case the listing shows no partial or temporary file, and no new.rom.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"in.rom", "link.rom", "old.rom"})) << c.out;
  }
}

TEST_F(OutputTest, ALinkIsFollowedAndModesAreKept) {
  SKIP_ON_WINDOWS_BUILD();
  const Bytes packed = PassingChips(1);
  WriteBytes(Path("in.rom"), packed);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  WriteBytes(Path("sub/target.rom"), Bytes(5, 'x'));
  ASSERT_EQ(chmod(Path("sub/target.rom").c_str(), 0640), 0);
  ASSERT_EQ(symlink("sub/target.rom", Path("link.rom").c_str()), 0);
  ASSERT_EQ(symlink("sub/later.rom", Path("dangling.rom").c_str()), 0);

  // link.rom must still be a symbolic link afterwards, with the new content and the 0640 mode on
  // sub/target.rom.
  EXPECT_EQ(RunRomtest({Path("in.rom"), Path("link.rom")}).status, 0);
  struct stat st;
  ASSERT_EQ(lstat(Path("link.rom").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadBytes(Path("sub/target.rom")), UnpackedForm(packed));
  EXPECT_EQ(ModeOf(Path("sub/target.rom")), 0640u);

  // A dangling link gets its target created, as an ordinary open would.
  EXPECT_EQ(RunRomtest({Path("in.rom"), Path("dangling.rom")}).status, 0);
  EXPECT_EQ(ReadBytes(Path("sub/later.rom")), UnpackedForm(packed));
  ASSERT_EQ(lstat(Path("dangling.rom").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Runs a shell command; true when it succeeded.
bool Shell(const std::string& command) {
  // Unlike Quietly-style helpers, standard output is kept; only standard error is dropped.
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

TEST_F(OutputTest, AReplacedFileKeepsItsAccessListAndAttributesButNoSetIdBits) {
  SKIP_ON_WINDOWS_BUILD();
  const Bytes packed = PassingChips(1);
  WriteBytes(Path("in.rom"), packed);
  const std::string out = Path("out.rom");
  WriteBytes(out, Bytes(5, 'x'));
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);
  // Gives nobody rw- and the owning group nothing, so the run must keep an entry that the mode
  // bits alone cannot show.
  if (!Shell("setfacl -m u:nobody:rw-,g::--- " + out)) {
    GTEST_SKIP() << "setfacl (package acl) missing, or no ACLs on " << dir_;
  }
  if (!Shell("setfattr -n user.origin -v dump-1 " + out)) {
    GTEST_SKIP() << "setfattr (package attr) missing, or no user attributes on " << dir_;
  }
  const std::string acl = ShellOutput("getfacl -cp " + out);
  const std::string attrs = ShellOutput("getfattr -d " + out);
  ASSERT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;

  RunResult run = RunRomtest({Path("in.rom"), out});
  EXPECT_EQ(run.out, Passed(true, 1));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadBytes(out), UnpackedForm(packed));
  EXPECT_EQ(ShellOutput("getfacl -cp " + out), acl);  // group::--- too: no wider access
  EXPECT_EQ(ShellOutput("getfattr -d " + out), attrs);
  // Only owner and other bits are compared, because with an access list the group bits show the
  // mask.
  EXPECT_EQ(ModeOf(out) & 0707, 0600u);

  // Set-user-ID and set-group-ID belong to the old content, not the new.
  WriteBytes(Path("setid.rom"), Bytes(5, 'x'));
  // 06755 has both set-ID bits; after the run only 0755 may remain.
  ASSERT_EQ(chmod(Path("setid.rom").c_str(), 06755), 0);
  EXPECT_EQ(RunRomtest({Path("in.rom"), Path("setid.rom")}).status, 0);
  EXPECT_EQ(ModeOf(Path("setid.rom")), 0755u);
}

// Makes path as `: > path` makes it, under umask mask: 0 on success.
int CreateAsAShellWould(const std::string& path, int mask) {
  // The child alone changes its umask, so the test process keeps its own. The result is the
  // child's exit status (0 when open succeeded), or -1 when fork or waitpid fails or the child
  // does not exit normally.
  const pid_t pid = fork();
  if (pid == 0) {
    umask(static_cast<mode_t>(mask));
    _exit(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666) >= 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a new output gets (mode, access control list, owner and group) is
// what `: > file` gets in the same directory under the same umask, also where
// a default access control list makes the kernel ignore the umask, and in a
// set-group-ID directory of another group.
TEST_F(OutputTest, ANewFileGetsWhatAPlainCreateGetsThere) {
  SKIP_ON_WINDOWS_BUILD();
  WriteBytes(Path("in.rom"), PassingChips(1));
  struct Case {
    const char* name;
    const char* defaultAcl;  // null: none
    bool setGroupId;
  };
  // A plain directory, two default access lists (one with a named user and a mask) and a
  // set-group-ID directory, each run under umasks 022, 077 and 0.
  const Case cases[] = {
      {"plain", nullptr, false},
      {"default-acl", "u::rw,g::rw,o::r", false},
      {"default-acl-named-user", "u::rw,u:nobody:rw,g::r,m::rw,o::r", false},
      {"setgid", nullptr, true},
  };
  for (int mask : {022, 077, 0}) {
    for (const Case& c : cases) {
      char octal[8];
      // Three octal digits, so umask 022 gives a directory such as "plain-022" and a message
      // "umask 022".
      std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
      const std::string dir = Path(std::string(c.name) + "-" + octal);
      const std::string where = dir + ", umask " + octal;
      ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
      if (c.defaultAcl && !Shell("setfacl -d -m " + std::string(c.defaultAcl) + " " + dir)) {
        GTEST_SKIP() << "setfacl (package acl) missing, or no ACLs on " << dir_;
      }
      if (c.setGroupId) {
        // Without root the set-group-ID case is left out for this umask rather than failing.
        if (geteuid() != 0) continue;  // a group of another's needs root
        // Root as owner and kNobody as group, with 02777, so new files there take the directory's
        // group instead of the creator's.
        ASSERT_EQ(chown(dir.c_str(), 0, kNobody), 0);
        ASSERT_EQ(chmod(dir.c_str(), 02777), 0);
      }
      RunOptions options;
      options.umask = mask;
      RunResult run = RunRomtest({Path("in.rom"), dir + "/out.rom"}, options);
      EXPECT_EQ(run.status, 0) << where;
      ASSERT_EQ(CreateAsAShellWould(dir + "/plain", mask), 0);
      struct stat out, plain;
      ASSERT_EQ(stat((dir + "/out.rom").c_str(), &out), 0) << where;
      ASSERT_EQ(stat((dir + "/plain").c_str(), &plain), 0) << where;
      // The whole st_mode, file type included, must match the plain create, and so must owner,
      // group and access list.
      EXPECT_EQ(out.st_mode, plain.st_mode) << where << ": " << std::oct << (out.st_mode & 07777)
                                            << " against " << (plain.st_mode & 07777);
      EXPECT_EQ(out.st_uid, plain.st_uid) << where;
      EXPECT_EQ(out.st_gid, plain.st_gid) << where;
      EXPECT_EQ(ShellOutput("getfacl -c " + dir + "/out.rom"),
                ShellOutput("getfacl -c " + dir + "/plain"))
          << where;
    }
  }
}

// A file with several hard links is replaced by a new file: the other
// links keep the old content.
TEST_F(OutputTest, AReplacedFileWithOtherLinksLeavesThemTheOldContent) {
  SKIP_ON_WINDOWS_BUILD();
  const Bytes packed = PassingChips(1);
  const Bytes old(100, 'x');
  WriteBytes(Path("in.rom"), packed);
  WriteBytes(Path("out.rom"), old);
  // Two more hard links make the old inode's link count 3 before the run.
  ASSERT_EQ(link(Path("out.rom").c_str(), Path("other.rom").c_str()), 0);
  ASSERT_EQ(link(Path("out.rom").c_str(), Path("third.rom").c_str()), 0);
  RunResult run = RunRomtest({Path("in.rom"), Path("out.rom")});
  EXPECT_EQ(run.out, Passed(true, 1));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadBytes(Path("out.rom")), UnpackedForm(packed));
  EXPECT_EQ(ReadBytes(Path("other.rom")), old);
  EXPECT_EQ(ReadBytes(Path("third.rom")), old);
  struct stat out, other;
  ASSERT_EQ(stat(Path("out.rom").c_str(), &out), 0);
  ASSERT_EQ(stat(Path("other.rom").c_str(), &other), 0);
  // The output gets a new inode with one link, and the two other names keep the old one, now with
  // 2 links.
  EXPECT_NE(out.st_ino, other.st_ino);
  EXPECT_EQ(out.st_nlink, 1u);
  EXPECT_EQ(other.st_nlink, 2u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"in.rom", "other.rom", "out.rom", "third.rom"}));
}

TEST_F(OutputTest, PipesSocketsAndStandardOutputAreWrittenDirectly) {
  SKIP_ON_WINDOWS_BUILD();
  const Bytes packed = PassingChips(2);
  WriteBytes(Path("in.rom"), packed);
  const Bytes image = UnpackedForm(packed);
  const std::string want = Passed(true, 2) + std::string(image.begin(), image.end());
  // Standard output is first a pipe, then a socket; each path naming it must get the report
  // followed by the raw image bytes.
  RunOptions socket;
  socket.socketStdout = true;
  for (const RunOptions& options : {RunOptions(), socket}) {
    for (const char* out : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
      RunResult run = RunRomtest({Path("in.rom"), out}, options);
      EXPECT_TRUE(run.out == want) << out << (options.socketStdout ? " on a socket" : " on a pipe")
                                   << ": " << run.out.substr(0, 120);
      EXPECT_EQ(run.status, 0) << out;
    }
  }
  // None of the three paths may leave a file in dir_.
  EXPECT_EQ(Entries(), std::vector<std::string>{"in.rom"});
}

TEST_F(OutputTest, EveryPathAnOrdinaryCreateAcceptsAndNoEmptyOne) {
  SKIP_ON_WINDOWS_BUILD();
  const Bytes packed = PassingChips(1);
  WriteBytes(Path("in.rom"), packed);
  // Sixteen directories of 250 characters, then names that bring the whole
  // relative path to 4,088 and 4,095 bytes, the longest that open takes.
  std::string deep;
  for (int i = 0; i < 16; ++i) {
    deep += std::string(250, 'a' + i) + "/";
    ASSERT_EQ(mkdir(Path(deep).c_str(), 0755), 0);
  }
  for (std::size_t length : {4088u, 4095u}) {
    // deep is 16 × 251 = 4016 bytes, so the file names are 72 and 79 bytes long.
    const std::string out = deep + std::string(length - deep.size(), 'z');
    ASSERT_EQ(out.size(), length);
    for (int run = 0; run < 2; ++run) {  // a new file, then one replaced
      RunResult result = RunRomtest({Path("in.rom"), out}, InDir(dir_));
      EXPECT_EQ(result.out, Passed(true, 1)) << length;
      EXPECT_EQ(result.status, 0) << length;
    }
    // The whole path from / is too long to open: read it from its directory.
    const int dir = open(Path(deep).c_str(), O_RDONLY | O_DIRECTORY);
    const int fd = openat(dir, out.substr(deep.size()).c_str(), O_RDONLY);
    // One byte more than the image, so a read returning exactly 0x8000 also shows the file is no
    // longer than the image.
    Bytes written(0x8000 + 1);
    EXPECT_EQ(read(fd, written.data(), written.size()), 0x8000) << length;
    written.pop_back();
    EXPECT_EQ(written, UnpackedForm(packed)) << length;
    close(fd);
    close(dir);
  }

  // An empty output path must be refused after a passing check, with status 1.
  RunResult empty = RunRomtest({"in.rom", ""}, InDir(dir_));
  EXPECT_EQ(empty.out, Passed(true, 1) + CannotWrite(""));
  EXPECT_EQ(empty.status, 1);
  // Only the first of the deep directories and the input remain at the top; nothing was made for
  // the empty path.
  EXPECT_EQ(Entries(), (std::vector<std::string>{std::string(250, 'a'), "in.rom"}));
}

}  // namespace
