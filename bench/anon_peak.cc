// anon_peak: runs a command and prints the most anonymous memory it held
// (RssAnon: not the pages of files it maps), sampled every millisecond.
//   anon_peak COMMAND...
// Standard output goes to /dev/null; the command's exit status is passed on.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// RssAnon of the process in KiB, or -1 once it is gone.
long AnonKiB(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* status = std::fopen(path, "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "RssAnon:", 8) == 0) kib = std::strtol(line + 8, nullptr, 10);
  }
  std::fclose(status);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: anon_peak COMMAND...\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) _exit(126);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  long peak = 0;
  int status = 0;
  const timespec tick = {0, 1000000};
  while (waitpid(pid, &status, WNOHANG) == 0) {
    const long kib = AnonKiB(pid);
    if (kib > peak) peak = kib;
    nanosleep(&tick, nullptr);
  }
  std::printf("%.1f MiB anonymous at most, status %d\n", static_cast<double>(peak) / 1024,
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
