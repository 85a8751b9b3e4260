/*
 * Opens the path first and then judges the open descriptor with fstat, so the checks and the later
 * reads concern the same file even if the path is replaced meanwhile. read_plain_file builds on
 * open_plain_file and applies the limit again to the bytes it really gets.
 */
#include "util/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int open_plain_file(const char *path, off_t limit, bool follow_link) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (!follow_link && errno == ELOOP) errno = kNotPlainFile;  // the link itself
    return -1;
  }
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : 0;
  if (err == 0) {
    if (S_ISDIR(st.st_mode))
      err = EISDIR;
    else if (!S_ISREG(st.st_mode))
      err = kNotPlainFile;
    else if (st.st_size > limit)
      err = EFBIG;
  }
  if (err == 0 && fcntl(fd, F_SETFL, 0) != 0) err = errno;  // reads block again from here on
  // close may change errno, so the error is kept in err and set again afterwards.
  if (err != 0) {
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool read_plain_file(const char *path, off_t limit, std::string *text, int *err, bool follow_link) {
  const int fd = open_plain_file(path, limit, follow_link);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  // A failed open leaves *text untouched; a later failure leaves in it the part read so far, which
  // for EFBIG is already over the limit.
  text->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (static_cast<off_t>(text->size()) > limit) {  // it grew while being read
      *err = EFBIG;
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

std::string plain_file_error(int err) {
  if (err == kNotPlainFile) return "not a regular file";
  return std::strerror(err);
}
