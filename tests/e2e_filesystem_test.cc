// End to end: the output on file systems that refuse what the output step
// usually does: an append-only directory, a disk too full for the replaced
// file's attributes. They are made here: an ext4 file system in a file,
// mounted on a loop device, where this machine allows it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report.h"
#include "rom_maker.h"
#include "run_tool.h"
#include "test_files.h"

namespace {

// Runs a shell command, its output discarded; true when it succeeded.
bool Quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> EntriesOf(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  while (const dirent* entry = dir ? readdir(dir) : nullptr) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "lost+found") names.push_back(name);
  }
  if (dir) closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class FileSystemTest : public TempDirTest {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS_BUILD();
    TempDirTest::SetUp();
  }

  void TearDown() override {
    for (const std::string& dir : appendOnly_)
      Quietly("chattr -a " + dir);
    if (!mnt_.empty()) {
      EXPECT_TRUE(Quietly("umount " + mnt_)) << mnt_;
    }
    TempDirTest::TearDown();
  }

  // Makes an ext4 file system of megabytes MiB with mkfs.ext4's options and
  // mounts it at mnt_ on a loop device; the reason when it cannot be done.
  std::string MountExt4(int megabytes, const std::string& options) {
    if (geteuid() != 0) return "mounting a file system needs root";
    const std::string image = Path("ext4.img"), mnt = Path("mnt");
    WriteSparse(image, static_cast<std::uint64_t>(megabytes) << 20);
    if (!Quietly("mkfs.ext4 -q -F " + options + " " + image)) {
      return "mkfs.ext4 (package e2fsprogs) is missing or refused: mkfs.ext4 " + options;
    }
    if (mkdir(mnt.c_str(), 0755) != 0) return "cannot make " + mnt;
    if (!Quietly("mount -o loop " + image + " " + mnt)) {
      return "cannot mount a file on a loop device here (mount -o loop)";
    }
    mnt_ = mnt;
    return "";
  }

  // Makes dir append-only (chattr +a), until the test ends.
  bool MakeAppendOnly(const std::string& dir) {
    if (!Quietly("chattr +a " + dir)) return false;
    appendOnly_.push_back(dir);
    return true;
  }

  std::string mnt_;
  std::vector<std::string> appendOnly_;
};

// An append-only directory takes new files but lets none be renamed or
// removed. The image goes straight into the target, an existing or a new one
// (no temporary file could be removed there), and nothing else appears.
TEST_F(FileSystemTest, AppendOnlyDirectoryGetsTheImageInPlaceAndNothingElse) {
  const Bytes packed = PassingChips(2);
  WriteBytes(Path("in.rom"), packed);
  // The test's own directory where its file system takes the flag; else an
  // ext4 file system of the test's own (tmpfs, for one, does not).
  std::string dir = Path("log");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  WriteBytes(dir + "/out.rom", Bytes(100, 'x'));
  if (!MakeAppendOnly(dir)) {
    const std::string why = MountExt4(4, "");
    if (!why.empty()) {
      GTEST_SKIP() << "chattr +a is refused in " << dir_ << " and " << why;
    }
    dir = mnt_ + "/log";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteBytes(dir + "/out.rom", Bytes(100, 'x'));
    if (!MakeAppendOnly(dir)) GTEST_SKIP() << "chattr +a is refused on ext4 here";
  }
  // The case holds: a new file may be made, but not removed.
  WriteBytes(dir + "/probe", {});
  ASSERT_NE(unlink((dir + "/probe").c_str()), 0) << "the directory is not append-only";
  const mode_t mask = umask(0);
  umask(mask);

  for (const char* name : {"out.rom", "new.rom"}) {
    const std::string out = dir + "/" + name;
    RunResult run = RunRomtest({Path("in.rom"), out});
    EXPECT_EQ(run.out, Passed(true, 2)) << name;
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_TRUE(ReadBytes(out) == UnpackedForm(packed)) << name << ": not the image";
  }
  EXPECT_EQ(EntriesOf(dir), (std::vector<std::string>{"new.rom", "out.rom", "probe"}));
  struct stat st;
  ASSERT_EQ(stat((dir + "/new.rom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

// A user attribute of the replaced file that the disk has no room for on the
// new file: the output step fails, rather than drop it, and leaves the old
// file as it was, attributes and all, and no temporary file. The file
// system: 1 KiB blocks and inodes too small to hold attributes, so that the
// new file's attributes need a block of their own; then filled until
// exactly the image fits, but not one block more.
TEST_F(FileSystemTest, AttributesThatDoNotFitFailTheOutputAndKeepTheOldFile) {
  const std::string why = MountExt4(4, "-b 1024 -I 128 -m 0 -N 64 -O ^has_journal");
  if (!why.empty()) GTEST_SKIP() << why;
  const Bytes packed = PassingChips(1);  // 32 KiB unpacked
  WriteBytes(Path("in.rom"), packed);
  const std::string out = mnt_ + "/out.rom";
  const Bytes old(100, 'x');
  WriteBytes(out, old);
  // Two attributes: the first alone makes a block unlike the old file's,
  // which the file system could otherwise share.
  const std::string big(800, 'a');
  ASSERT_EQ(setxattr(out.c_str(), "user.big", big.data(), big.size(), 0), 0)
      << "no user attributes on ext4 here: " << std::strerror(errno);
  ASSERT_EQ(setxattr(out.c_str(), "user.small", "b", 1, 0), 0);
  const std::string attrs = ShellOutput("getfattr -d " + out);
  ASSERT_NE(attrs.find("user.big"), std::string::npos) << "getfattr (package attr) missing";

  // Fill the disk, then give back a block at a time until a file of the
  // image's size can be written and flushed.
  const std::string filler = mnt_ + "/filler", probe = mnt_ + "/probe";
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(1024, 'f');
  off_t size = 0;
  while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()))
    size += 1024;
  fsync(fd);
  const Bytes image = UnpackedForm(packed);
  bool fits = false, attributeFits = true;
  while (!fits && size > 0) {
    size -= 1024;
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(fsync(fd), 0);
    const int p = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(p, 0);
    fits =
        write(p, image.data(), image.size()) == static_cast<ssize_t>(image.size()) && fsync(p) == 0;
    if (fits) {
      attributeFits = fsetxattr(p, "user.big", big.data(), big.size(), 0) == 0;
      ASSERT_TRUE(attributeFits || errno == ENOSPC) << std::strerror(errno);
    }
    close(p);
    ASSERT_EQ(unlink(probe.c_str()), 0);
    syncfs(fd);
  }
  close(fd);
  ASSERT_TRUE(fits) << "the image does not fit even on the empty disk";
  if (attributeFits)
    GTEST_SKIP() << "could not fill the disk so that the image fits and its "
                    "attribute does not";

  RunResult run = RunRomtest({Path("in.rom"), out});
  EXPECT_EQ(run.out, Passed(true, 1) + CannotWrite(out));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(ReadBytes(out) == old) << "the old file was replaced";
  const std::string after = ShellOutput("getfattr -d " + out);
  EXPECT_TRUE(after == attrs) << "its attributes are now:\n" << after.substr(0, 200);
  EXPECT_EQ(EntriesOf(mnt_), (std::vector<std::string>{"filler", "out.rom"}));
}

}  // namespace
