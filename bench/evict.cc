// evict: drops files from the page cache, so that the next read of them
// comes from the disk.
//   evict FILE...
// Each file is flushed first (dirty pages cannot be dropped), then dropped
// with posix_fadvise(POSIX_FADV_DONTNEED); the run fails when more than 1% of
// a file's pages are still in memory afterwards, as where another process
// holds them mapped, because a benchmark of a cold read would then time a
// warm one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// Pages of the file still in the page cache, or -1 when that cannot be told.
long ResidentPages(int fd, std::size_t size) {
  void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return -1;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  long count = -1;
  if (mincore(view, size, resident.data()) == 0) {
    count = 0;
    for (unsigned char r : resident)
      count += r & 1;
  }
  munmap(view, size);
  return count;
}

int Evict(const char* path) {
  const int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(path);
    return 1;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  int status = 0;
  if (fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
    std::perror(path);
    status = 1;
  } else if (size > 0) {
    const long pages =
        (static_cast<long>(size) + sysconf(_SC_PAGESIZE) - 1) / sysconf(_SC_PAGESIZE);
    const long left = ResidentPages(fd, size);
    if (left < 0 || left * 100 > pages) {
      std::fprintf(stderr, "evict: %s: %ld of %ld pages still in memory\n", path, left, pages);
      status = 1;
    }
  }
  close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: evict FILE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i)
    status |= Evict(argv[i]);
  return status;
}
