/*
 * Loops over write, read and pread until the data is done or a call fails, repeating calls cut off
 * by EINTR; copy_fd passes each chunk to write_all.
 */
#include "util/io.h"

#include <unistd.h>

#include <cerrno>

int write_all(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) return -1;  // no progress: the descriptor takes nothing more
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int copy_fd(int in, int out) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (write_all(out, buf, static_cast<size_t>(n)) != 0) return -1;
  }
}

off_t read_from_offset(int fd, off_t offset, std::string &text) {
  char buf[8192];
  off_t got = 0;
  for (;;) {
    // pread does not move the descriptor's position, so got must advance the offset: after 8192
    // bytes from offset 1, the next read starts at 8193.
    ssize_t n = pread(fd, buf, sizeof buf, offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    text.append(buf, static_cast<size_t>(n));
    got += n;
  }
}
