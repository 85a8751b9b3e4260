#include "log/job_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/log_copy.h"
#include "util/io.h"
#include "util/signals.h"

// The log writer keeps its lines in one buffer and hands them to write(2). The signals whose
// handlers log (util/signals: SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE) are blocked while the
// buffer changes, so a handler always finds the buffer whole: it writes the completed lines and
// then its own line, and nothing is garbled.
struct LogStream {
  int fd = -1;
  bool is_stderr = false;
  // The log file's identity, kept after the close: the end of the job removes the log's name only
  // while that name still is this file.
  bool has_file = false;
  bool fell_back = false;  // no name of its own could be made: the log is always kept
  dev_t dev = 0;
  ino_t ino = 0;
  size_t used = 0;
  bool stamped_open = false;  // a stamp was written and its line is not complete yet
  char buf[8192];
};

JobLogState job_log;

namespace {

LogStream the_log;
std::vector<std::string> *error_sink = nullptr;

// Whether lines written now reach a file: with the log closed there is nothing to format, and
// nothing to block the signals for (a handler may close the log, never open it).
bool log_open() { return the_log.fd >= 0; }
char unique_base_text[kJobPathSize];
bool atexit_done = false;
using SignalGuard = JobSignalsBlocked;

void write_both(int fd, const char *p, size_t n) {
  log_copy_note(fd);
  write_all(fd, p, n);  // a full disk loses log lines and nothing else
  log_copy_write(p, n);
}

void flush_locked() {
  if (the_log.fd >= 0 && the_log.used > 0) write_both(the_log.fd, the_log.buf, the_log.used);
  the_log.used = 0;
}

void append_locked(const char *data, size_t len) {
  if (the_log.fd < 0) return;
  if (len > sizeof the_log.buf - the_log.used) flush_locked();
  if (len > sizeof the_log.buf) {
    write_both(the_log.fd, data, len);
    return;
  }
  std::memcpy(the_log.buf + the_log.used, data, len);
  the_log.used += len;
  // A stamped line is a step of the job: whoever follows the log sees it as soon as it is whole.
  if (the_log.stamped_open && std::memchr(data, '\n', len) != nullptr) {
    the_log.stamped_open = false;
    flush_locked();
  }
}

// "%02lld" without stdio (used from signal handlers too): at least two characters, zero-filled
// when not negative; a negative value prints its minus sign and digits ("-5").
int put2(char *out, long long v) {
  char tmp[24];
  int n = 0;
  bool neg = v < 0;
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  int len = 0;
  if (neg) {
    out[len++] = '-';
  } else if (n < 2) {
    out[len++] = '0';
  }
  while (n > 0) out[len++] = tmp[--n];
  return len;
}

long long elapsed_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) - static_cast<long long>(job_log.start);
}

void flush_at_exit() {
  SignalGuard g;
  flush_locked();
  log_copy_note_at_end(the_log.fd);
}

// Fills the trailing X characters of name with random letters and digits.
void fill_unique(char *name) {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  size_t len = std::strlen(name);
  unsigned char rnd[16];
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    unsigned long seed = static_cast<unsigned long>(time(nullptr)) ^ (static_cast<unsigned long>(getpid()) << 16);
    for (unsigned char &c : rnd) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<unsigned char>(seed >> 33);
    }
  }
  size_t k = 0;
  for (size_t i = len; i > 0 && name[i - 1] == 'X' && k < sizeof rnd; --i, ++k)
    name[i - 1] = chars[rnd[k] % (sizeof chars - 1)];
}

// Opens the shared fallback path: never through a symbolic link, and only a plain file of our own
// with a single name, so a file planted there by another user is left alone. The open does not
// wait: a FIFO planted there would otherwise hold the job until someone read from it.
int open_fallback(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid() ||
      ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A standard descriptor that the process was started without would be the first one handed out:
// the log would take it, and standard input or error (or a later socket) would then be the log.
// Each closed one is filled with /dev/null first.
void fill_standard_descriptors() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      close(fd);
      return;
    }
  }
}

// Takes the identity of the file open on fd as the log's own.
void remember_file(int fd) {
  struct stat st;
  the_log.has_file = fd >= 0 && fd != STDERR_FILENO && fstat(fd, &st) == 0;
  if (the_log.has_file) {
    the_log.dev = st.st_dev;
    the_log.ino = st.st_ino;
  }
}

}  // namespace

void set_job_start(time_t at) { job_log.start = at; }

int init_log_at(const char *tmpl, const char *fallback) {
  fill_standard_descriptors();
  bool copy_refused = false;
  open_log_copy(secure_getenv("TPFEED_LOG_FD"), &copy_refused);
  if (!atexit_done) {
    std::atexit(flush_at_exit);
    atexit_done = true;
  }
  the_log.fd = -1;
  the_log.is_stderr = false;
  the_log.has_file = false;
  the_log.fell_back = false;
  the_log.used = 0;

  std::snprintf(unique_base_text, sizeof unique_base_text, "%s", tmpl);
  job_log.unique_base = unique_base_text;
  char template_copy[kJobPathSize];
  std::snprintf(template_copy, sizeof template_copy, "%s", tmpl);

  int fd = -1;
  for (int tries = 0; tries < 100; ++tries) {
    std::memcpy(unique_base_text, template_copy, sizeof unique_base_text);
    fill_unique(unique_base_text);
    int n = std::snprintf(job_log.path, sizeof job_log.path, "%s.log", unique_base_text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof job_log.path) break;
    fd = open(job_log.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd >= 0) {
    fchmod(fd, 0600);
    the_log.fd = fd;
    if (copy_refused) log_printf("TPFEED_LOG_FD ignored: not an open pipe or file above 2\n");
    remember_file(fd);
    return 0;
  }

  char failed[kJobPathSize];
  std::memcpy(failed, job_log.path, sizeof failed);
  the_log.fell_back = true;
  std::snprintf(job_log.path, sizeof job_log.path, "%s", fallback);
  fd = open_fallback(job_log.path);
  if (fd >= 0) {
    fchmod(fd, 0600);
    the_log.fd = fd;
    remember_file(fd);
  } else {
    the_log.fd = STDERR_FILENO;
    the_log.is_stderr = true;
  }
  log_printf("could not open file %s\n", failed);
  if (copy_refused) log_printf("TPFEED_LOG_FD ignored: not an open pipe or file above 2\n");
  return 0;
}

int init_log() { return init_log_at("/tmp/tpfdXXXXXX", "/tmp/tpfdlog"); }

int format_stamp(char *out, long long d) {
  long long hours = d / 3600;
  long long rest = d - 3600 * hours;
  long long minutes = rest / 60;
  long long seconds = rest - 60 * minutes;
  int n = put2(out, hours);
  out[n++] = ':';
  n += put2(out + n, minutes);
  out[n++] = ':';
  n += put2(out + n, seconds);
  out[n++] = ' ';
  out[n] = '\0';
  return n;
}

void logtime() {
  if (!log_open()) return;
  char stamp[80];
  int n = format_stamp(stamp, elapsed_now());
  SignalGuard g;
  append_locked(stamp, static_cast<size_t>(n));
  the_log.stamped_open = true;
}

void log_write(const char *data, size_t len) {
  if (!log_open()) return;
  SignalGuard g;
  append_locked(data, len);
}

std::string escaped_text(const char *text) {
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (*p >= 0x20 && *p <= 0x7E) {
      out += static_cast<char>(*p);
    } else {
      char esc[5] = {'\\', static_cast<char>('0' + (*p >> 6)), static_cast<char>('0' + ((*p >> 3) & 7)),
                     static_cast<char>('0' + (*p & 7)), '\0'};
      out += esc;
    }
  }
  return out;
}

namespace {

// The format checks of log_printf's callers cover this one too.
__attribute__((format(printf, 1, 0))) void log_vprintf(const char *fmt, va_list ap) {
  char small[1024];
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    log_write(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    log_write(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

void log_printf(const char *fmt, ...) {
  if (!log_open()) return;
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(fmt, ap);
  va_end(ap);
}

void log_step(const char *fmt, ...) {
  if (!log_open()) return;
  logtime();
  va_list ap;
  va_start(ap, fmt);
  log_vprintf(fmt, ap);
  va_end(ap);
}

void log_flush() {
  if (!log_open()) return;
  SignalGuard g;
  flush_locked();
}

void log_close() {
  SignalGuard g;
  flush_locked();
  log_copy_note_at_end(the_log.fd);
  if (the_log.fd >= 0 && !the_log.is_stderr) close(the_log.fd);
  the_log.fd = -1;
}

void log_switch_fd(int fd) {
  SignalGuard g;
  flush_locked();
  if (the_log.fd >= 0 && !the_log.is_stderr) close(the_log.fd);
  the_log.fd = fd;
  the_log.is_stderr = (fd == STDERR_FILENO);
  remember_file(fd);
}

int log_fd() { return the_log.fd; }

bool log_on_stderr() { return the_log.fd >= 0 && the_log.is_stderr; }

bool log_has_file() { return the_log.has_file; }

bool log_must_be_kept() { return the_log.fell_back; }

bool is_log_file(const struct stat &st) {
  return the_log.has_file && st.st_dev == the_log.dev && st.st_ino == the_log.ino;
}

void remove_own_log() {
  struct stat st;
  if (lstat(job_log.path, &st) == 0 && is_log_file(st)) unlink(job_log.path);
}

void log_errors_into(std::vector<std::string> *sink) { error_sink = sink; }

void write_error(const char *msg) {
  if (error_sink != nullptr) error_sink->emplace_back(msg);
  if (!log_open()) return;
  char stamp[80];
  format_stamp(stamp, elapsed_now());
  log_printf("%s%s %s\n", stamp, kErrorHeader, msg);
  log_flush();
}

void exit_with_error(const char *msg, int status) {
  write_error(msg);
  std::exit(status);
}

void dumphex(const void *data, int len) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  long long total = ((static_cast<long long>(len) + 15) >> 4) << 4;
  char line[80];
  char text[17];
  int col = 0;
  int pos = 0;
  for (long long j = 0; j < total; ++j) {
    if (j < len) {
      unsigned b = p[j];
      pos += std::snprintf(line + pos, sizeof line - static_cast<size_t>(pos), "%02x ", b);
      text[col] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
    } else {
      pos += std::snprintf(line + pos, sizeof line - static_cast<size_t>(pos), "   ");
      text[col] = ' ';
    }
    if (++col == 16) {
      text[16] = '\0';
      pos += std::snprintf(line + pos, sizeof line - static_cast<size_t>(pos), "  %s\n", text);
      log_write(line, static_cast<size_t>(pos));
      col = 0;
      pos = 0;
    }
  }
  log_flush();
}

namespace {

// The signal handlers' writer: the completed lines of the buffer, then one stamped line of its own
// ("head text", or "text" when head is null). With close_after the log is closed behind it;
// otherwise a half-built line stays in the buffer for the main flow to finish. Signals are not
// blocked here; the handler's own signal is, and the main flow never holds the buffer half changed
// while the handled signals can arrive. Async-signal-safe.
void line_from_signal(const char *head, const char *text, bool close_after) {
  int fd = the_log.fd;
  if (fd < 0) return;
  size_t keep = the_log.used;
  while (keep > 0 && the_log.buf[keep - 1] != '\n') --keep;
  write_both(fd, the_log.buf, keep);
  if (close_after) {
    the_log.used = 0;
  } else {
    std::memmove(the_log.buf, the_log.buf + keep, the_log.used - keep);
    the_log.used -= keep;
  }

  char line[512];
  size_t n = static_cast<size_t>(format_stamp(line, elapsed_now()));
  if (head != nullptr) {
    for (const char *s = head; *s && n < sizeof line - 2; ++s) line[n++] = *s;
    line[n++] = ' ';
  }
  for (const char *s = text; *s && n < sizeof line - 1; ++s) line[n++] = *s;
  line[n++] = '\n';
  write_both(fd, line, n);
  if (close_after) {
    log_copy_note_at_end(fd);
    if (!the_log.is_stderr) close(fd);
    the_log.fd = -1;
  }
}

}  // namespace

void write_error_from_signal(const char *msg) { line_from_signal(kErrorHeader, msg, true); }

void write_line_from_signal(const char *text, bool close_after) { line_from_signal(nullptr, text, close_after); }
