#include "log/log_copy.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "log/job_log.h"
#include "util/io.h"

namespace {

// The caller's copy of every log line: the descriptor named by TPFEED_LOG_FD, -1 when none.
int caller_fd = -1;

// A copy on a pipe is written without ever waiting for its reader: a reader that stops reading
// must not hold the job (nor its cancel). A piece of at most PIPE_BUF bytes is written only when
// poll says there is room, so the write neither blocks nor is cut (the pipe's open file
// description, which the reader's side may share, keeps its flags). While the pipe is full, lines
// are dropped; once it has room again, the first thing it gets is a line saying how many, which
// the log file gets too. The log file itself keeps every line.
struct CopyState {
  bool pipe = false;           // caller_fd is a pipe (otherwise a regular file, written whole)
  bool dropping = false;       // the pipe was full: what comes is dropped until it is noted
  unsigned long dropped = 0;   // lines dropped since the last note
  bool source_at_line = true;  // the last byte handed to the copy ended a line
  bool pipe_mid_line = false;  // the pipe holds the start of a line whose end was dropped
};
CopyState copy_state;

void end_copy() {
  close(caller_fd);
  caller_fd = -1;
}

// The pipe takes a piece of PIPE_BUF bytes now (or its reader has gone, which the write then
// tells).
bool copy_has_room() {
  struct pollfd p = {caller_fd, POLLOUT, 0};
  int r;
  while ((r = poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return r == 1 && (p.revents & (POLLOUT | POLLERR)) != 0;
}

// Writes a piece of at most PIPE_BUF bytes to the copy's pipe. A caller that has gone away (EPIPE)
// ends the copy; its SIGPIPE is taken here while blocked, so that it is never read as a dropped
// server connection. false when nothing was written.
bool write_piece(const char *p, size_t n) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t w;
  while ((w = write(caller_fd, p, n)) < 0 && errno == EINTR) {
  }
  if (w < 0 && errno == EPIPE) {
    struct timespec none = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &none);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (w < 0 && errno != EAGAIN) end_copy();
  return w > 0;
}

// Digits of v into out; their number. Async-signal-safe.
size_t put_count(char *out, unsigned long v) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Seconds since the job's start, as the stamps count them.
long long elapsed() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) - static_cast<long long>(job_log.start);
}

// The stamped line that tells how many lines the copy dropped, into out (at least 160 bytes),
// with a newline first when the pipe holds a line cut short. Its length.
size_t drop_note(char *out, bool end_cut_line) {
  static const char kText[] = " lines dropped while its reader was not reading\n";
  size_t n = 0;
  if (end_cut_line) out[n++] = '\n';
  n += static_cast<size_t>(format_stamp(out + n, elapsed()));
  static const char kHead[] = "Log copy: ";
  for (const char *s = kHead; *s; ++s) out[n++] = *s;
  n += put_count(out + n, copy_state.dropped);
  for (const char *s = kText; *s; ++s) out[n++] = *s;
  return n;
}

}  // namespace

void log_copy_note(int file_fd) {
  if (!copy_state.dropping || !copy_state.source_at_line || caller_fd < 0 || !copy_has_room()) return;
  char note[160];
  const size_t n = drop_note(note, copy_state.pipe_mid_line);
  if (!write_piece(note, n)) return;
  const size_t skip = copy_state.pipe_mid_line ? 1 : 0;  // the log file has no line cut short
  if (file_fd >= 0) write_all(file_fd, note + skip, n - skip);
  copy_state = CopyState{true, false, 0, true, false};
}

void log_copy_note_at_end(int file_fd) {
  log_copy_note(file_fd);
  if (!copy_state.dropping) return;
  char note[160];
  const size_t n = drop_note(note, false);
  if (file_fd >= 0) write_all(file_fd, note, n);
  copy_state.dropping = false;
  copy_state.dropped = 0;
}

void log_copy_write(const char *p, size_t n) {
  if (caller_fd < 0 || n == 0) return;
  if (!copy_state.pipe) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_only, &old);
    if (write_all(caller_fd, p, n) != 0) end_copy();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  while (n > 0 && caller_fd >= 0) {
    size_t len = n < PIPE_BUF ? n : PIPE_BUF;
    const void *nl = std::memchr(p, '\n', len);
    if (nl != nullptr) len = static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
    const bool ends_line = p[len - 1] == '\n';
    if (!copy_state.dropping && !(copy_has_room() && write_piece(p, len))) {
      if (caller_fd < 0) return;
      copy_state.dropping = true;
      copy_state.pipe_mid_line = !copy_state.source_at_line;
    }
    if (copy_state.dropping && ends_line) ++copy_state.dropped;
    copy_state.source_at_line = ends_line;
    p += len;
    n -= len;
  }
}

namespace {

// The descriptor named by value when it is an open pipe or regular file above the standard ones,
// open for writing; -1 otherwise.
int caller_copy_fd(const char *value, bool *refused) {
  *refused = false;
  if (value == nullptr || value[0] == '\0') return -1;
  *refused = true;
  long n = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > 100000) return -1;
    n = n * 10 + (*p - '0');
  }
  if (n <= STDERR_FILENO || n > 100000) return -1;
  int fd = static_cast<int>(n);
  struct stat st;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0 ||
      (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode)))
    return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);  // the filter commands get no copy of it
  copy_state = CopyState{};
  copy_state.pipe = S_ISFIFO(st.st_mode);
  *refused = false;
  return fd;
}

}  // namespace

void open_log_copy(const char *value, bool *refused) { caller_fd = caller_copy_fd(value, refused); }
