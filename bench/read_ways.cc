// read_ways: one way of reading a file whole and scanning it as a check
// does, to time against another on a file just dropped from the page cache.
//   read_ways WAY FILE [MIB]
// WAY is one of:
//   populate           mmap, MADV_POPULATE_READ on the whole file, scan
//   seq-populate       madvise(MADV_SEQUENTIAL) first, then as populate
//   willneed-populate  madvise(MADV_WILLNEED) on the whole file first
//   fadvise-populate   posix_fadvise(POSIX_FADV_SEQUENTIAL) first
//   pieces             MADV_POPULATE_READ and scan MIB at a time
//   willneed-pieces    as pieces, with MADV_WILLNEED on the next piece
//                      before the current one is brought in
//   seq-pieces         madvise(MADV_SEQUENTIAL) first, then as pieces
//   fadvise-pieces     posix_fadvise(POSIX_FADV_SEQUENTIAL) first, then as
//                      pieces
//   fault              mmap and scan: the pages fault in as they are read
//   read               read() MIB at a time into a buffer, scan each
// Prints the OR of the bytes and the total of the even- and odd-placed
// bytes, so that every way is seen to read the same.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/kernels.h"

namespace {

struct Totals {
  unsigned long long even, odd;
  unsigned bits;
};

// Scans n bytes (a whole number of blocks, but for the file's last piece).
void Scan(const unsigned char* src, std::size_t n, std::vector<BlockSums>& blocks, Totals& totals) {
  blocks.resize((n + kBlockBytes - 1) / kBlockBytes);
  ScanBlocks(src, n, blocks.data());
  for (const BlockSums& b : blocks) {
    totals.even += b.even;
    totals.odd += b.odd;
    totals.bits |= b.bits;
  }
}

int Advise(void* at, std::size_t n, int advice, const char* name) {
  if (madvise(at, n, advice) == 0) return 0;
  std::fprintf(stderr, "read_ways: madvise(%s): %s\n", name, std::strerror(errno));
  return 1;
}

int Populate(void* at, std::size_t n) {
#ifdef MADV_POPULATE_READ
  return Advise(at, n, MADV_POPULATE_READ, "MADV_POPULATE_READ");
#else
  (void)at;
  (void)n;
  return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: read_ways WAY FILE [MIB]\n");
    return 2;
  }
  const char* way = argv[1];
  const std::size_t piece = (argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 4) << 20;
  const int fd = open(argv[2], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 || piece == 0 || piece % kBlockBytes) {
    std::fprintf(stderr, "read_ways: cannot read %s in pieces of %zu bytes\n", argv[2], piece);
    return 1;
  }
  const std::size_t n = static_cast<std::size_t>(st.st_size);
  std::vector<BlockSums> blocks;
  Totals totals = {0, 0, 0};

  if (std::strcmp(way, "read") == 0) {
    std::vector<unsigned char> buffer(piece);
    for (;;) {
      std::size_t got = 0;
      while (got < piece) {
        const ssize_t r = read(fd, buffer.data() + got, piece - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          std::perror("read_ways: read");
          return 1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
      }
      if (got == 0) break;
      Scan(buffer.data(), got, blocks, totals);
    }
  } else {
    const bool fadvise =
        std::strcmp(way, "fadvise-populate") == 0 || std::strcmp(way, "fadvise-pieces") == 0;
    if (fadvise && posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) != 0) {
      std::perror("read_ways: posix_fadvise");
      return 1;
    }
    void* view = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      std::perror("read_ways: mmap");
      return 1;
    }
    unsigned char* bytes = static_cast<unsigned char*>(view);
    if (std::strcmp(way, "populate") == 0 || std::strcmp(way, "fadvise-populate") == 0) {
      if (Populate(view, n)) return 1;
      Scan(bytes, n, blocks, totals);
    } else if (std::strcmp(way, "seq-populate") == 0) {
      if (Advise(view, n, MADV_SEQUENTIAL, "MADV_SEQUENTIAL") || Populate(view, n)) return 1;
      Scan(bytes, n, blocks, totals);
    } else if (std::strcmp(way, "willneed-populate") == 0) {
      if (Advise(view, n, MADV_WILLNEED, "MADV_WILLNEED") || Populate(view, n)) return 1;
      Scan(bytes, n, blocks, totals);
    } else if (std::strcmp(way, "pieces") == 0 || std::strcmp(way, "willneed-pieces") == 0 ||
               std::strcmp(way, "seq-pieces") == 0 || std::strcmp(way, "fadvise-pieces") == 0) {
      const bool ahead = std::strcmp(way, "willneed-pieces") == 0;
      if (std::strcmp(way, "seq-pieces") == 0 &&
          Advise(view, n, MADV_SEQUENTIAL, "MADV_SEQUENTIAL")) {
        return 1;
      }
      for (std::size_t at = 0; at < n; at += piece) {
        const std::size_t len = n - at < piece ? n - at : piece;
        if (ahead && at + len < n) {
          const std::size_t next = n - at - len < piece ? n - at - len : piece;
          if (Advise(bytes + at + len, next, MADV_WILLNEED, "MADV_WILLNEED")) return 1;
        }
        if (Populate(bytes + at, len)) return 1;
        Scan(bytes + at, len, blocks, totals);
      }
    } else if (std::strcmp(way, "fault") == 0) {
      Scan(bytes, n, blocks, totals);
    } else {
      std::fprintf(stderr, "read_ways: no way '%s'\n", way);
      return 2;
    }
  }
  std::printf("bits %02X, even %llu, odd %llu\n", totals.bits, totals.even, totals.odd);
  return 0;
}
