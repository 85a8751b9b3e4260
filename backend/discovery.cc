#include "backend/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "spooler/job_report.h"

std::string discovery_printcap(const std::string &path, std::string *message) {
  std::string text;
  message->clear();
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // The spooler logs what discovery says; without a printcap there is nothing to list but the
  // generic line, which is worth a warning only when the file is there and cannot be read.
  if (fd < 0 && errno == ENOENT) {
    *message = "DEBUG: no printcap " + printable(path) + ": no tpfeed printers to list\n";
  } else if (fd < 0) {
    *message = "WARNING: cannot read the printcap " + printable(path) + ": " + std::strerror(errno) +
               "; its printers are not listed (the spooler's user must be able to read it)\n";
  } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *message = "WARNING: the printcap " + printable(path) + " is not a plain file; its printers are not listed\n";
  } else {
    char buf[65536];
    ssize_t n;
    while (text.size() < (1 << 20) && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) close(fd);
  return text;
}
