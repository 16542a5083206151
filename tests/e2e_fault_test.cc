// End to end: what the world can do to a run. Permissions, other programs
// changing the input meanwhile, unreadable pages, signals, a lost report,
// too little memory.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "report.h"
#include "rom_maker.h"
#include "run_tool.h"
#include "test_files.h"

namespace {

class FaultTest : public TempDirTest {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS_BUILD();
    TempDirTest::SetUp();
  }

  // Names in the test directory that start with prefix.
  std::vector<std::string> EntriesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    DIR* dir = opendir(dir_.c_str());
    while (const dirent* entry = dir ? readdir(dir) : nullptr) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    if (dir) closedir(dir);
    return names;
  }
};

// As root, the runs are made as nobody, from a directory and with a copy of
// romtest that nobody can reach (the build may sit in a private directory).
class UnprivilegedTest : public FaultTest {
 protected:
  void SetUp() override {
    SKIP_ON_WINDOWS_BUILD();
    program_ = RomtestPath();
    if (geteuid() != 0) return TempDirTest::SetUp();
    std::vector<std::string> bases = {TempBase(), "/tmp", "/var/tmp", "/dev/shm"};
    for (const std::string& base : bases) {
      if (!NobodyCanReach(base)) continue;
      MakeDirIn(base);
      ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
      program_ = Path(".romtest");
      std::filesystem::copy_file(RomtestPath(), program_);
      ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
      return;
    }
    GTEST_SKIP() << "no directory that nobody (uid 65534) can reach among $TMPDIR, /tmp, "
                    "/var/tmp, /dev/shm";
  }

  // Hands a file over to nobody, when the runs are made as nobody.
  void GiveAway(const std::string& path) {
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
    }
  }
  RunOptions Unprivileged() const {
    RunOptions options;
    options.unprivileged = true;
    options.program = program_;
    return options;
  }
  std::string program_;
};

TEST_F(UnprivilegedTest, UnreadableInput) {
  WriteBytes(Path("in.rom"), PassingChips(1));
  ASSERT_EQ(chmod(Path("in.rom").c_str(), 0), 0);
  // The same file, readable: the run does reach it.
  WriteBytes(Path("readable.rom"), PassingChips(1));
  EXPECT_EQ(RunRomtest({Path("readable.rom")}, Unprivileged()).out, Passed(true, 1));
  RunResult run = RunRomtest({Path("in.rom")}, Unprivileged());
  EXPECT_EQ(run.out, kBanner + CannotOpen(Path("in.rom")));
  EXPECT_EQ(run.status, 1);
}

TEST_F(UnprivilegedTest, ReadOnlyOutputIsRefused) {
  WriteBytes(Path("in.rom"), PassingChips(1));
  const Bytes old(10, 'x');
  WriteBytes(Path("out.rom"), old);
  ASSERT_EQ(chmod(Path("out.rom").c_str(), 0444), 0);
  GiveAway(Path("out.rom"));
  RunResult run = RunRomtest({Path("in.rom"), Path("out.rom")}, Unprivileged());
  EXPECT_EQ(run.out, Passed(true, 1) + CannotWrite(Path("out.rom")));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadBytes(Path("out.rom")), old);
}

// Where no new file can take the target's place, the target is written in
// place, as a plain copy writes it.
TEST_F(UnprivilegedTest, WritableFilesThatCannotBeReplacedAreWrittenInPlace) {
  const Bytes packed = PassingChips(2);
  WriteBytes(Path("in.rom"), packed);
  // A directory that refuses new files, holding a file that may be written.
  ASSERT_EQ(mkdir(Path("locked").c_str(), 0755), 0);
  WriteBytes(Path("locked/out.rom"), Bytes(10, 'x'));
  GiveAway(Path("locked/out.rom"));
  // The input itself, there: the image is built in memory before the
  // file is written over.
  WriteBytes(Path("locked/self.rom"), packed);
  GiveAway(Path("locked/self.rom"));
  ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
  RunResult self = RunRomtest({Path("locked/self.rom"), Path("locked/self.rom")}, Unprivileged());
  EXPECT_EQ(self.out, Passed(true, 2));
  EXPECT_EQ(self.status, 0);
  EXPECT_EQ(ReadBytes(Path("locked/self.rom")), UnpackedForm(packed));
  std::vector<std::string> outs = {Path("locked/out.rom")};
  // Someone else's world-writable file in a sticky directory such as /tmp:
  // the rename over it is refused.
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(Path("sticky").c_str(), 0755), 0);
    ASSERT_EQ(chmod(Path("sticky").c_str(), 01777), 0);
    WriteBytes(Path("sticky/out.rom"), Bytes(10, 'x'));
    ASSERT_EQ(chmod(Path("sticky/out.rom").c_str(), 0666), 0);
    outs.push_back(Path("sticky/out.rom"));
  } else {
    std::printf("the sticky-directory case needs root, to own a file as another user\n");
  }
  for (const std::string& out : outs) {
    RunResult run = RunRomtest({Path("in.rom"), out}, Unprivileged());
    EXPECT_EQ(run.out, Passed(true, 2)) << out;
    EXPECT_EQ(run.status, 0) << out;
    EXPECT_EQ(ReadBytes(out), UnpackedForm(packed)) << out;
  }
  ASSERT_EQ(chmod(Path("locked").c_str(), 0755), 0);  // so that it can be listed and removed
  for (const std::string& out : outs) {               // nothing left beside the output
    const std::filesystem::path dir = std::filesystem::path(out).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_TRUE(entry.path().filename() == "out.rom" || entry.path().filename() == "self.rom")
          << entry.path();
    }
  }
}

// A sticky world-writable directory such as /tmp, where another user may
// put a link at the output's name at any moment. Root's run must never
// follow a link that another user owns there: it writes the named path or
// fails. The kernel protects the first lookup only where
// fs.protected_symlinks is 1, which these tests set for their duration.
class StickyDirectoryTest : public UnprivilegedTest {
 protected:
  void SetUp() override {
    UnprivilegedTest::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run romtest as root against nobody";
    const std::string now = ReadSetting();
    if (now.empty()) GTEST_SKIP() << "no " << kSetting << " on this system";
    if (now != "1") {
      if (!WriteSetting("1")) GTEST_SKIP() << kSetting << " is " << now << " and cannot be set";
      restore_ = now;
    }
    sticky_ = Path("sticky");
    ASSERT_EQ(mkdir(sticky_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky_.c_str(), 01777), 0);
    // Root's own file, out of nobody's reach: the attacker's prize.
    ASSERT_EQ(mkdir(Path("private").c_str(), 0700), 0);
    victim_ = Path("private/secret");
    WriteBytes(victim_, kSecret);
    ASSERT_EQ(chmod(victim_.c_str(), 0600), 0);
    ASSERT_EQ(stat(victim_.c_str(), &victimBefore_), 0);
  }

  void TearDown() override {
    if (attacker_ > 0) {
      kill(attacker_, SIGKILL);
      waitpid(attacker_, nullptr, 0);
    }
    if (!restore_.empty()) WriteSetting(restore_);
    UnprivilegedTest::TearDown();
  }

  // The victim as it was, and nothing new beside it.
  void ExpectVictimUntouched(const std::string& when) {
    struct stat st;
    ASSERT_EQ(stat(victim_.c_str(), &st), 0) << when;
    EXPECT_EQ(st.st_ino, victimBefore_.st_ino) << when << ": the victim was replaced";
    EXPECT_TRUE(ReadBytes(victim_) == kSecret) << when << ": the victim was written";
    EXPECT_EQ(std::filesystem::directory_iterator(Path("private"))->path(), victim_) << when;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("private")),
                            std::filesystem::directory_iterator()),
              1)
        << when;
  }

  static std::string ReadSetting() {
    const Bytes bytes = ReadBytes(kSetting);
    return std::string(bytes.begin(), bytes.end()).substr(0, bytes.empty() ? 0 : bytes.size() - 1);
  }
  static bool WriteSetting(const std::string& value) {
    FILE* file = std::fopen(kSetting, "w");
    if (!file) return false;
    const bool written = std::fputs(value.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written && ReadSetting() == value;
  }

  static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";
  const Bytes kSecret = Bytes{'r', 'o', 'o', 't', ' ', 'o', 'n', 'l', 'y', '\n'};
  std::string restore_;  // the setting to put back, when it was changed
  std::string sticky_;
  std::string victim_;
  struct stat victimBefore_ = {};
  pid_t attacker_ = -1;
};

// nobody loops symlink(victim) / unlink at the output's name while root
// converts onto it, again and again: each run writes the named path as a
// plain file or fails, and the victim never changes.
TEST_F(StickyDirectoryTest, RacedLinkNeverRedirectsTheOutput) {
  const Bytes packed = PassingChips(1);
  WriteBytes(Path("in.rom"), packed);
  const std::string out = sticky_ + "/out.rom";
  attacker_ = fork();
  if (attacker_ == 0) {
    if (!BecomeNobody()) _exit(126);
    for (;;) {
      symlink(victim_.c_str(), out.c_str());
      unlink(out.c_str());
    }
  }
  ASSERT_GT(attacker_, 0);
  int written = 0, refused = 0, runs = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  while (runs < 1500 && std::chrono::steady_clock::now() < end && !HasFailure()) {
    ++runs;
    RunResult run = RunRomtest({Path("in.rom"), out});
    const std::string when = "run " + std::to_string(runs);
    ExpectVictimUntouched(when);
    struct stat st;
    const bool plain = lstat(out.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (run.status == 0) {
      ++written;
      EXPECT_EQ(run.out, Passed(true, 1)) << when;
      EXPECT_TRUE(plain) << when << ": status 0, but no plain file at " << out;
      EXPECT_TRUE(plain && ReadBytes(out) == UnpackedForm(packed)) << when;
    } else {
      ++refused;
      EXPECT_EQ(run.out, Passed(true, 1) + CannotWrite(out)) << when;
      EXPECT_EQ(run.status, 1) << when;
    }
    for (const auto& entry : std::filesystem::directory_iterator(sticky_))
      EXPECT_EQ(entry.path(), out) << when << ": left behind";
    // nobody cannot remove root's file here: clear the name for the next run.
    if (plain) unlink(out.c_str());
  }
  std::printf("%d runs against the attacker: %d wrote %s, %d refused\n", runs, written, out.c_str(),
              refused);
}

// Links that stand still: one that nobody owns is never followed by root,
// whether it leads to a file or to nothing yet; root's own link, or one of
// the directory's owner, is followed as an open follows it.
TEST_F(StickyDirectoryTest, OnlyLinksOfTheCallerOrTheDirectoryOwnerAreFollowed) {
  const Bytes packed = PassingChips(1);
  WriteBytes(Path("in.rom"), packed);
  struct Case {
    const char* name;
    uid_t owner;
    std::string to;
  };
  const Case refusedCases[] = {
      {"theirs-to-file", kNobody, victim_},
      {"theirs-dangling", kNobody, Path("private/new.rom")},
  };
  for (const Case& c : refusedCases) {
    const std::string link = sticky_ + "/" + c.name;
    ASSERT_EQ(symlink(c.to.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
    RunResult run = RunRomtest({Path("in.rom"), link});
    EXPECT_EQ(run.out, Passed(true, 1) + CannotWrite(link)) << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
    ExpectVictimUntouched(c.name);
    struct stat st;
    EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << c.name;
  }
  // Root's link in root's sticky directory, and nobody's link in a sticky
  // directory that nobody owns: both followed, and the links stay.
  const std::string theirs = Path("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 01777), 0);
  ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
  const Case followedCases[] = {
      {"sticky/mine", 0, Path("mine.rom")},
      {"theirs/owners", kNobody, Path("owners.rom")},
  };
  for (const Case& c : followedCases) {
    const std::string link = Path(c.name);
    WriteBytes(c.to, Bytes(10, 'x'));
    ASSERT_EQ(symlink(c.to.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
    RunResult run = RunRomtest({Path("in.rom"), link});
    EXPECT_EQ(run.out, Passed(true, 1)) << c.name;
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(ReadBytes(c.to), UnpackedForm(packed)) << c.name;
    struct stat st;
    EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << c.name;
  }
}

TEST_F(FaultTest, BindMountedFileIsWrittenInPlace) {
  const Bytes packed = PassingChips(1);
  WriteBytes(Path("in.rom"), packed);
  WriteBytes(Path("real.rom"), Bytes(10, 'x'));
  WriteBytes(Path("out.rom"), Bytes(3, 'y'));
  if (mount(Path("real.rom").c_str(), Path("out.rom").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
  }
  RunResult run = RunRomtest({Path("in.rom"), Path("out.rom")});
  umount(Path("out.rom").c_str());
  EXPECT_EQ(run.out, Passed(true, 1));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadBytes(Path("real.rom")), UnpackedForm(packed));
  EXPECT_TRUE(EntriesStartingWith(".").empty());
}

// Starts a shell command, as another program changing a file would.
pid_t StartShell(const std::string& command) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

void Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program failed";
}

// Where the run holds the file (device, inode) open: one of its descriptors
// leads to it.
bool HoldsOpen(pid_t pid, const struct stat& file) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  bool held = false;
  while (const dirent* entry = dir && !held ? readdir(dir) : nullptr) {
    struct stat st;
    held = entry->d_name[0] != '.' && stat((fds + "/" + entry->d_name).c_str(), &st) == 0 &&
           st.st_dev == file.st_dev && st.st_ino == file.st_ino;
  }
  if (dir) closedir(dir);
  return held;
}

enum Overlap { kCannotTrace, kClosedBefore, kWhileOpen };

// Another program's change made at a chosen point of a run, whatever the
// machine's load: the run, started stopped (RunOptions::startStopped), is
// followed one system call at a time (ptrace), and change is made while it
// is held at the step-th system-call stop (entries and exits alike) from the
// first one at which it holds the file open: step 0 is the end of the open.
// kWhileOpen: the change was made with the file still open, between the open
// and the end of the read. The run goes on untraced once change returns.
Overlap ChangeWhileOpen(pid_t pid, const struct stat& file, int step,
                        const std::function<void()>& change) {
  siginfo_t info = {};
  // WNOWAIT: the run's end is left for RunWithArgv to collect.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
      info.si_code != CLD_STOPPED) {
    return kCannotTrace;
  }
  // The exit stop lets go of a run that ends while traced, so that its end is
  // reported to RunWithArgv and not collected here.
  const long options =
      PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(options)) != 0) {
    kill(pid, SIGCONT);
    return kCannotTrace;
  }
  kill(pid, SIGCONT);
  Overlap overlap = kClosedBefore;
  int stops = -1;  // system-call stops since the open
  int status = 0;
  while (waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status)) {
    const int event = status >> 16;
    if (event == PTRACE_EVENT_EXIT) break;
    int signo = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      const bool open = HoldsOpen(pid, file);
      if (stops >= 0 || open) ++stops;
      if (stops >= 0 && !open) break;
      if (stops == step) {
        change();
        overlap = kWhileOpen;
        break;
      }
    } else if (event == 0) {
      signo = WSTOPSIG(status);  // a signal on its way: delivered as it was
    }
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signo)));
  }
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  return overlap;
}

// What a run reports on a packed image of passing chips but one, whose sum
// is sum.
std::string FailedAt(unsigned chips, unsigned failing, const char* sum) {
  std::string out = kBanner + kUnpacking;
  for (unsigned chip = 1; chip <= chips; ++chip)
    out += ChipLine(chip, chip == failing ? sum : "01", chip != failing);
  return out + kError;
}

// Another program rewrites the input while romtest reads it. Every state the
// file passes through is empty, a run of passing chips, perhaps with part of
// a chip at its end, or (one byte changed) the image with chip 101 failing:
// whatever the moment, the run gives the verdict on one of those states or
// refuses the read. The other program starts at a different point of the
// read in each round, and either ends while the run waits or works while
// the run goes on.
TEST_F(FaultTest, InputRewrittenWhileReadNeverGivesAFalseVerdict) {
  const Bytes image = PassingChips(1024, 1);  // 16 MiB packed
  WriteBytes(Path("same.rom"), image);
  WriteBytes(Path("other.rom"), PassingChips(1024, 2));
  WriteBytes(Path("half.rom"), Bytes(image.begin(), image.begin() + image.size() / 2));
  // One byte of chip 101 one higher: its sum becomes 02.
  std::size_t changed = 100 * 0x4000 + 1;
  while (image[changed] == 0xFF)
    ++changed;
  WriteBytes(Path("byte"), Bytes{static_cast<unsigned char>(image[changed] + 1)});
  const std::string x = Path("x.rom");
  struct Case {
    const char* name;
    std::string command;
  };
  const Case cases[] = {
      {"cp of the same bytes", "cp " + Path("same.rom") + " " + x},
      {"cp of another image", "cp " + Path("other.rom") + " " + x},
      {"truncated, then written back", ": >" + x + " && cat " + Path("same.rom") + " >" + x},
      {"appended to", "cat " + Path("half.rom") + " >>" + x},
      {"one byte changed", "dd status=none conv=notrunc bs=1 seek=" + std::to_string(changed) +
                               " if=" + Path("byte") + " of=" + x},
  };
  const std::vector<std::string> refusals = {kBanner + CannotOpen(x),
                                             kBanner + kUnpacking + CannotOpen(x)};
  const std::string flipped = FailedAt(1024, 101, "02");
  constexpr int kRounds = 16;
  std::string missed;
  for (const Case& c : cases) {
    int refused = 0, whole = 0, overlapped = 0;
    for (int round = 0; round < kRounds; ++round) {
      WriteBytes(x, image);
      struct stat file;
      ASSERT_EQ(stat(x.c_str(), &file), 0);
      Overlap overlap = kCannotTrace;
      RunOptions options;
      options.startStopped = true;
      const bool meanwhile = round % 2;
      options.whileRunning = [&](pid_t pid) {
        pid_t other = -1;
        overlap = ChangeWhileOpen(pid, file, round / 2, [&] {
          other = StartShell(c.command);
          if (!meanwhile) Wait(other);
        });
        if (meanwhile && other > 0) Wait(other);
      };
      RunResult run = RunRomtest({x}, options);
      if (overlap == kCannotTrace) GTEST_SKIP() << "cannot follow a run with ptrace here";
      overlapped += overlap == kWhileOpen;
      unsigned chips = 0;
      for (std::size_t at = run.out.find("ROM Chip "); at != std::string::npos;
           at = run.out.find("ROM Chip ", at + 1))
        ++chips;
      const bool passed = chips > 0 && run.out == Passed(true, chips);
      const bool illegal = run.out == kBanner + kUnpacking + kIllegalSize;
      const bool refusal = run.out == refusals[0] || run.out == refusals[1];
      const bool failed = c.command.rfind("dd ", 0) == 0 && run.out == flipped;
      refused += refusal;
      whole += passed && (chips == 1024 || chips == 1536);
      EXPECT_TRUE(passed || illegal || refusal || failed)
          << c.name << ", round " << round << ": " << run.out.substr(0, 300);
      EXPECT_EQ(run.status, passed ? 0 : 1) << c.name << ", round " << round;
      EXPECT_TRUE(failed || run.out.find("Fail") == std::string::npos)
          << c.name << ", round " << round;
    }
    std::printf(
        "%s: %d of %d runs held the input open when the change began (half of them "
        "until it ended); %d refused the read, %d gave the verdict on a whole image\n",
        c.name, overlapped, kRounds, refused, whole);
    if (!overlapped) missed += std::string(missed.empty() ? "" : ", ") + c.name;
  }
  if (!missed.empty()) GTEST_SKIP() << "no run was seen holding the input open: " << missed;
}

// The input loses its name, or gets one more, while it is read, but its
// content does not change: the run gives the verdict on the file it opened,
// as if nothing had happened, at whichever point of the read. A rename that
// leaves the link count as it was moves the change time alone, as a rewrite
// that put the modification time back would: that read is refused.
TEST_F(FaultTest, InputRenamedOverUnlinkedOrLinkedWhileReadGetsItsVerdict) {
  // x.rom is made anew for each run as one more link to the image.
  WriteBytes(Path("image.rom"), PassingChips(1024, 1));  // 16 MiB packed
  const Bytes replacement = PassingChips(1, 2);
  const std::string x = Path("x.rom"), y = Path("y.rom");
  struct Case {
    const char* name;
    std::function<int()> change;
    bool linksChange;
  };
  const Case cases[] = {
      {"renamed over", [&] { return rename(Path("next.rom").c_str(), x.c_str()); }, true},
      {"converted onto by romtest",
       [&] {
         return RunRomtest({Path("next.rom"), x}).status == 0 ? 0 : -1;
       },
       true},
      {"renamed away", [&] { return rename(x.c_str(), y.c_str()); }, false},
      {"unlinked", [&] { return unlink(x.c_str()); }, true},
      {"linked", [&] { return link(x.c_str(), y.c_str()); }, true},
  };
  constexpr int kRounds = 8;
  std::string missed;
  for (const Case& c : cases) {
    int overlapped = 0;
    for (int round = 0; round < kRounds; ++round) {
      unlink(x.c_str());
      unlink(y.c_str());
      ASSERT_EQ(link(Path("image.rom").c_str(), x.c_str()), 0);
      WriteBytes(Path("next.rom"), replacement);
      struct stat file;
      ASSERT_EQ(stat(x.c_str(), &file), 0);
      Overlap overlap = kCannotTrace;
      RunOptions options;
      options.startStopped = true;
      options.whileRunning = [&](pid_t pid) {
        overlap = ChangeWhileOpen(pid, file, round, [&] {
          EXPECT_EQ(c.change(), 0) << c.name << ": " << std::strerror(errno);
        });
      };
      RunResult run = RunRomtest({x}, options);
      if (overlap == kCannotTrace) GTEST_SKIP() << "cannot follow a run with ptrace here";
      overlapped += overlap == kWhileOpen;
      const bool refused = run.out == kBanner + kUnpacking + CannotOpen(x);
      EXPECT_TRUE(run.out == Passed(true, 1024) || (!c.linksChange && refused))
          << c.name << ", at stop " << round << " after the open: " << run.out.substr(0, 200);
      EXPECT_EQ(run.status, refused ? 1 : 0)
          << c.name << ", at stop " << round << " after the open";
    }
    std::printf("%s: %d of %d runs changed while the input was open\n", c.name, overlapped,
                kRounds);
    if (!overlapped) missed += std::string(missed.empty() ? "" : ", ") + c.name;
  }
  if (!missed.empty()) GTEST_SKIP() << "no run was seen holding the input open: " << missed;
}

TEST_F(FaultTest, InputCutShortWhileMapped) {
  const Bytes image = PassingChips(2048);  // 32 MiB packed
  const std::string x = Path("x.rom");
  const std::vector<std::string> allowed = {
      Passed(true, 2048), kBanner + CannotOpen(x), kBanner + kUnpacking + CannotOpen(x),
      kBanner + kUnpacking + kIllegalSize,  // cut before the open
  };
  for (int round = 0; round < 10; ++round) {
    WriteBytes(x, image);
    RunOptions options;
    options.whileRunning = [&](pid_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(1500 * round));
      EXPECT_EQ(truncate(x.c_str(), 1000), 0);
    };
    RunResult run = RunRomtest({x}, options);
    EXPECT_EQ(run.signal, 0) << round;
    bool known = false;
    for (const std::string& out : allowed)
      known = known || run.out == out;
    EXPECT_TRUE(known) << round << ": " << run.out.substr(0, 200);
    EXPECT_EQ(run.status, run.out == allowed[0] ? 0 : 1) << round;
  }
}

// eio_fs, the tests' own file system of one file, image.rom: 64 passing
// chips (the bytes of PassingChips(64, kEioFsSeed)) with a page at bad that
// cannot be read; with directIo, served so that it can be read but not
// mapped.
constexpr int kEioFsChips = 64;
constexpr std::uint64_t kEioFsSeed = 6172;

class EioFsTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    if (IsSkipped()) return;
    if (!*ROMTEST_EIO_FS)
      GTEST_SKIP() << "eio_fs was not built (no libfuse3-dev, or a cross build)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse here";
    mnt_ = Path("mnt");
    image_ = mnt_ + "/image.rom";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
  }
  void TearDown() override {
    Unmount();
    FaultTest::TearDown();
  }

  // False when no FUSE file system can be mounted here.
  bool Mount(unsigned long long bad, bool directIo) {
    server_ = fork();
    if (server_ == 0) {
      const char* fs = ROMTEST_EIO_FS;
      const std::string chips = std::to_string(kEioFsChips), at = std::to_string(bad);
      execl(fs, fs, mnt_.c_str(), chips.c_str(), at.c_str(), directIo ? "direct_io" : nullptr,
            nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (Exists(image_)) return true;
    }
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    server_ = -1;
    return false;
  }
  void Unmount() {
    if (server_ < 0) return;
    if (umount2(mnt_.c_str(), MNT_DETACH) != 0) {
      EXPECT_EQ(std::system(("fusermount3 -u " + mnt_).c_str()), 0);
    }
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }

  std::string mnt_, image_;
  pid_t server_ = -1;
};

// A page that cannot be read, in a file that can be mapped and in one that
// can only be read: the run must end, and refuse the read.
TEST_F(EioFsTest, UnreadablePageIsReportedNeverReadAsZerosOrHungOn) {
  struct Case {
    unsigned long long bad;
    std::string out;
  };
  // First a file whose bad page lies past its end: the file system works.
  const Case cases[] = {
      {1ULL << 40, Passed(true, kEioFsChips)},
      {300000, kBanner + CannotOpen(image_)},
      {0, kBanner + CannotOpen(image_)},
  };
  for (bool directIo : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = std::to_string(c.bad) + (directIo ? ", direct_io" : ", mapped");
      if (!Mount(c.bad, directIo)) GTEST_SKIP() << "cannot mount a FUSE file system here";
      RunOptions options;
      options.timeoutSeconds = 60;
      RunResult run = RunRomtest({image_}, options);
      EXPECT_EQ(run.signal, 0) << name << ": a run that hangs ends by SIGALRM (14)";
      // qemu-user answers MADV_POPULATE_READ with success and does nothing,
      // so under it the bad page of a mapped file is met in the pass, once
      // "Unpacking data..." is out: the same refusal, a line later.
      const bool metInThePass = UnderEmulator() && !directIo && c.out != cases[0].out &&
                                run.out == kBanner + kUnpacking + CannotOpen(image_);
      EXPECT_TRUE(run.out == c.out || metInThePass) << name << ": " << run.out.substr(0, 200);
      EXPECT_EQ(run.status, c.out == cases[0].out ? 0 : 1) << name;
      Unmount();
    }
  }
}

// A file that the system refuses to map but lets read() read, as FUSE file
// systems with direct_io and many network file systems serve them, gets the
// same report as a copy of it, and converts to the same bytes.
TEST_F(EioFsTest, InputThatCannotBeMappedIsReadLikeACopy) {
  if (!Mount(1ULL << 40, true)) GTEST_SKIP() << "cannot mount a FUSE file system here";
  const Bytes packed = PassingChips(kEioFsChips, kEioFsSeed);
  ASSERT_TRUE(ReadBytes(image_) == packed) << "eio_fs serves other bytes than expected";
  const int fd = open(image_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* view = mmap(nullptr, packed.size(), PROT_READ, MAP_SHARED, fd, 0);
  const int mapError = errno;
  close(fd);
  if (view != MAP_FAILED) munmap(view, packed.size());
  ASSERT_EQ(view, MAP_FAILED) << "a direct_io file could be mapped: the case is not set up";
  std::printf("mmap of the direct_io file: %s\n", std::strerror(mapError));

  WriteBytes(Path("copy.rom"), packed);
  RunResult copy = RunRomtest({Path("copy.rom")});
  ASSERT_EQ(copy.out, Passed(true, kEioFsChips));
  RunOptions options;
  options.timeoutSeconds = 60;
  RunResult run = RunRomtest({image_}, options);
  EXPECT_TRUE(run.out == copy.out) << run.out.substr(0, 200);
  EXPECT_EQ(run.status, 0);
  run = RunRomtest({image_, Path("out.rom")}, options);
  EXPECT_TRUE(run.out == copy.out) << run.out.substr(0, 200);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(ReadBytes(Path("out.rom")) == UnpackedForm(packed)) << "the converted bytes differ";
}

// Files under /sys are regular files that mostly cannot be mapped: each
// gets the report its copy gets.
TEST_F(FaultTest, SystemFilesGetTheReportOfTheirCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to read the files under /sys";
  // Files whose length stat gives is the length a read gives: their copy is
  // the file itself. The first that this system has is tested.
  const char* candidates[] = {
      "/sys/kernel/notes",
      "/sys/firmware/dmi/tables/DMI",
      "/sys/firmware/dmi/tables/smbios_entry_point",
      "/sys/firmware/acpi/tables/DSDT",
      "/sys/firmware/acpi/tables/FACP",
      "/sys/kernel/btf/vmlinux",
  };
  int tested = 0;
  for (const char* path : candidates) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    const Bytes bytes = ReadBytes(path);
    if (bytes.size() != static_cast<std::size_t>(st.st_size)) continue;
    WriteBytes(Path("copy.rom"), bytes);
    RunResult copy = RunRomtest({Path("copy.rom")});
    RunResult run = RunRomtest({path});
    EXPECT_EQ(run.out, copy.out) << path << " (" << bytes.size() << " bytes)";
    EXPECT_EQ(run.status, copy.status) << path;
    std::printf("%s, %zu bytes: %s", path, bytes.size(),
                copy.out.substr(copy.out.rfind('\n', copy.out.size() - 2) + 1).c_str());
    ++tested;
  }
  if (!tested) GTEST_SKIP() << "no file under /sys here whose stat gives the length a read gives";
}

// Ctrl-C, a kill or a dropped session while the image is written: the
// temporary file goes, the target stays as it was, and the run ends by the
// signal as the shell expects.
TEST_F(FaultTest, SignalsDuringTheWriteLeaveNothingBehind) {
  const Bytes packed = PassingChips(8192);  // 128 MiB in, 256 MiB out
  WriteBytes(Path("in.rom"), packed);
  const Bytes old(10, 'x');
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    WriteBytes(Path("out.rom"), old);
    bool sent = false;
    RunOptions options = InDir(dir_);
    options.whileRunning = [&](pid_t pid) {
      for (int i = 0; i < 2000 && !sent; ++i) {
        if (!EntriesStartingWith(".out.rom.").empty()) {
          kill(pid, signo);
          sent = true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    };
    RunResult run = RunRomtest({"in.rom", "out.rom"}, options);
    if (!sent) {
      ADD_FAILURE() << "the temporary file never appeared; signal " << signo;
      continue;
    }
    EXPECT_EQ(run.signal, signo) << "status " << run.status;
    EXPECT_EQ(ReadBytes(Path("out.rom")), old) << signo;
    EXPECT_TRUE(EntriesStartingWith(".").empty()) << signo;
  }
}

TEST_F(FaultTest, LostReportInEveryForm) {
  WriteBytes(Path("in.rom"), PassingChips(1));
  RunOptions full, closed, broken;
  full.stdoutPath = "/dev/full";
  closed.closeStdout = true;
  broken.brokenPipe = true;
  for (const RunOptions& options : {full, closed, broken}) {
    RunResult run = RunRomtest({Path("in.rom"), Path("out.rom")}, options);
    // A broken pipe may end the run by SIGPIPE, as it ends other tools.
    EXPECT_TRUE(run.status == 1 || (options.brokenPipe && run.signal == SIGPIPE))
        << run.status << " " << run.signal;
    EXPECT_FALSE(Exists(Path("out.rom")));
  }
}

// A check and a conversion alike need the file's mapping and little more:
// a conversion unpacks a piece at a time as it writes. Without room for the
// whole mapping, the file is mapped a piece at a time; without room even
// for that, the run ends as a run without memory ends.
TEST_F(FaultTest, AddressSpaceLimits) {
#if defined(ROMTEST_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
#endif
  const Bytes chips = PassingChips(4096);  // 64 MiB packed, 128 MiB unpacked
  WriteBytes(Path("packed.rom"), chips);
  WriteBytes(Path("unpacked.rom"),
             UnpackedForm(Bytes(chips.begin(), chips.begin() + chips.size() / 2)));
  RunOptions tooTight;  // the program itself, and not one piece of the file
  tooTight.addressSpaceLimit = 6LL << 20;
  RunResult packed = RunRomtest({Path("packed.rom"), Path("out.rom")}, tooTight);
  EXPECT_EQ(packed.out, kBanner);
  EXPECT_EQ(packed.status, 1);
  EXPECT_FALSE(Exists(Path("out.rom")));

  RunOptions tight;
  tight.addressSpaceLimit = (64LL + 32) << 20;
  packed = RunRomtest({Path("packed.rom"), Path("out.rom")}, tight);
  EXPECT_EQ(packed.out, Passed(true, 4096));
  EXPECT_EQ(packed.status, 0);
  EXPECT_TRUE(ReadBytes(Path("out.rom")) == UnpackedForm(chips));
  RunResult unpacked = RunRomtest({Path("unpacked.rom"), Path("out2.rom")}, tight);
  EXPECT_EQ(unpacked.out, Passed(false, 2048));
  EXPECT_EQ(unpacked.status, 0);
  EXPECT_TRUE(ReadBytes(Path("out2.rom")) == ReadBytes(Path("unpacked.rom")));

  RunOptions justAbove;
  justAbove.addressSpaceLimit = (128LL + 96) << 20;
  RunResult check = RunRomtest({Path("unpacked.rom")}, justAbove);
  EXPECT_EQ(check.out, Passed(false, 2048));
  EXPECT_EQ(check.status, 0);
  // One byte past a whole chip, in a file as long as the largest image: the
  // size rule needs no room beyond the mapping.
  WriteSparse(Path("big.rom"), 0xFFFF8001ULL);
  RunOptions big;
  big.addressSpaceLimit = static_cast<long long>(0xFFFF8001ULL) + (96LL << 20);
  RunResult illegal = RunRomtest({Path("big.rom"), Path("out.rom")}, big);
  EXPECT_EQ(illegal.out, kBanner + kIllegalSize);
  EXPECT_EQ(illegal.status, 1);
}

}  // namespace
