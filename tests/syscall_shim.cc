// A library the end-to-end tests preload (LD_PRELOAD) into a program they start, to make the
// system do what it seldom does, each when its variable is set:
//   TPFEED_SHIM_NO_SIOCOUTQ=1           ioctl(SIOCOUTQ) fails (ENOTTY): the system cannot tell how
//                                       many bytes the peer has acknowledged;
//   TPFEED_SHIM_SIGNAL_IN_MKOSTEMPS=N   signal N is raised inside the first mkostemps, right after
//                                       it made its file, and TPFEED_SHIM_MADE=PATH gets the name;
//   TPFEED_SHIM_HOLD_OPEN=PATH          the first open of PATH (as the program names it) waits until
//                                       the file TPFEED_SHIM_RELEASE names exists (60 s at most);
//                                       meanwhile the file TPFEED_SHIM_HELD names exists.
// Everything else goes to the system's own functions.
#include <asm/ioctls.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  if (request == TIOCOUTQ && std::getenv("TPFEED_SHIM_NO_SIOCOUTQ") != nullptr) {  // SIOCOUTQ is TIOCOUTQ
    errno = ENOTTY;
    return -1;
  }
  using Ioctl = int (*)(int, unsigned long, ...);
  static const Ioctl real = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return real(fd, request, arg);
}

extern "C" int mkostemps(char *name, int suffix_len, int flags) {
  using Mkostemps = int (*)(char *, int, int);
  static const Mkostemps real = reinterpret_cast<Mkostemps>(dlsym(RTLD_NEXT, "mkostemps"));
  static bool raised = false;
  const int fd = real(name, suffix_len, flags);
  const char *sig = std::getenv("TPFEED_SHIM_SIGNAL_IN_MKOSTEMPS");
  if (fd >= 0 && sig != nullptr && !raised) {
    raised = true;
    const char *made = std::getenv("TPFEED_SHIM_MADE");
    const int out = made != nullptr ? open(made, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    if (out >= 0) {
      (void)!write(out, name, std::strlen(name));
      close(out);
    }
    raise(std::atoi(sig));
  }
  return fd;
}

namespace {

using Open = int (*)(const char *, int, ...);

// Holds the first open of the path TPFEED_SHIM_HOLD_OPEN names (see above).
void hold_at(Open real, const char *path) {
  static bool held = false;
  const char *hold = std::getenv("TPFEED_SHIM_HOLD_OPEN");
  if (held || hold == nullptr || std::strcmp(hold, path) != 0) return;
  held = true;
  const char *mark = std::getenv("TPFEED_SHIM_HELD");
  const char *release = std::getenv("TPFEED_SHIM_RELEASE");
  if (mark != nullptr) close(real(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  for (int i = 0; i < 6000 && release != nullptr && access(release, F_OK) != 0; ++i) usleep(10000);
}

// The system's open (symbol) of path, after the hold; ap holds the mode when flags create a file.
int held_open(const char *symbol, const char *path, int flags, va_list ap) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, symbol));
  hold_at(real, path);
  return real(path, flags, mode);
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = held_open("open", path, flags, ap);
  va_end(ap);
  return fd;
}

extern "C" int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = held_open("open64", path, flags, ap);
  va_end(ap);
  return fd;
}
