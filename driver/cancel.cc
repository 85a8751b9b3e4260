#include "driver/cancel.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <initializer_list>

#include "config/settings.h"
#include "driver/filter.h"
#include "log/job_log.h"
#include "util/clock.h"
#include "util/signals.h"

namespace {

// How long a cancel that cancel=finish holds waits for the server to take a byte, and how much
// of the second after the cut the end of the stream gets (the rest is the exit's).
const long long kFinishHoldMs = 10000;
const long long kCutEndMs = 800;

// The handler's state: the phase, the signal that came in phase kCancelCutsJob (0: none) and when,
// in milliseconds since the handler was installed (a sig_atomic_t holds that for weeks).
volatile sig_atomic_t cancel_phase = kCancelEndsJob;
volatile sig_atomic_t cut_signal = 0;
volatile sig_atomic_t cut_signal_at = 0;
long long clock_base = 0;

// The main flow's view of the cancel: when the server last took a byte after it (cancel=finish),
// and once the job is cut, when that happened. -1: not yet.
long long progress_at = -1;
long long cut_at = -1;
bool hold_noted = false;

// The signal's name in the log's words ("SIGTERM"); the handled signals only.
const char *signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "SIGTERM";
  }
}

// "Received <name> signal<rest>" into out (of size bytes), NUL-terminated, cut to fit.
// Async-signal-safe.
void received_line(char *out, size_t size, int sig, const char *rest) {
  size_t n = 0;
  for (const char *part : {"Received ", signal_name(sig), " signal", rest})
    for (const char *s = part; *s != '\0' && n + 1 < size; ++s) out[n++] = *s;
  out[n] = '\0';
}

void sigpipe(int) {
  write_error_from_signal("circuit apparently dropped");
  remove_temporary_files();
  _exit(1);
}

// The monotonic clock in milliseconds since the handler was installed. Async-signal-safe.
long long since_base_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 - clock_base;
}

// The cancel signals, which every wait of the data path lets in only while it waits.
const int kCancelSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
sigset_t cancel_signals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kCancelSignals) sigaddset(&s, sig);
  return s;
}

// When a cancel that cancel=finish holds cuts the job: 10 seconds after the cancel or after the
// server last took a byte; -1 while no cancel is held.
long long hold_due_ms() {
  if (cut_signal == 0 || settings.cancel_finish != 1) return -1;
  const long long signal_at = clock_base + cut_signal_at;
  return (progress_at > signal_at ? progress_at : signal_at) + kFinishHoldMs;
}

}  // namespace

void install_handler(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  job_signal_set(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void install_sigpipe_handler() { install_handler(SIGPIPE, sigpipe); }

void install_cancel_handler(CancelPhase phase) {
  cancel_phase = phase;
  clock_base = monotonic_ms();
  for (int sig : kCancelSignals) install_handler(sig, cancel_signal);
}

void set_cancel_phase(CancelPhase phase) { cancel_phase = phase; }

// Only async-signal-safe calls. The data connection, if any, is closed by _exit with every other
// descriptor.
void cancel_signal(int sig) {
  char line[128];
  switch (cancel_phase) {
    case kCancelCutsJob:
      // The data path sees it at its next block or wait, which the signal has just ended.
      if (cut_signal == 0) {
        cut_signal_at = static_cast<sig_atomic_t>(since_base_ms());
        cut_signal = sig;
      }
      return;
    case kCancelEndsCheck:
      received_line(line, sizeof line, sig, " during the completion check: check ended, job sent");
      write_line_from_signal(line, false);
      write_line_from_signal("Remote print complete", true);
      if (settings.remove_log != 0) remove_own_log();  // lstat and unlink only
      _exit(0);
    default:
      received_line(line, sizeof line, sig, ".");
      write_error_from_signal(line);
      stop_filter_child();
      remove_temporary_files();
      _exit(2);
  }
}

const char *cancel_signal_name() { return cut_signal != 0 ? signal_name(cut_signal) : nullptr; }

bool job_cut() {
  if (cut_at >= 0) return true;
  if (cut_signal == 0) return false;
  long long due = clock_base + cut_signal_at;
  if (settings.cancel_finish == 1) {
    if (!hold_noted) {
      hold_noted = true;
      log_step("Received %s signal: the job goes on while the server takes data (cancel=finish)\n",
               cancel_signal_name());
    }
    due = hold_due_ms();
    if (monotonic_ms() < due) return false;
  }
  cut_at = due;
  return true;
}

void note_progress() {
  if (cut_signal != 0) progress_at = monotonic_ms();
}

long long cut_end_ms() { return cut_at + kCutEndMs; }

WaitEnd wait_on(int fd, short events, long long until_ms, int other) {
  // The cancel signals are let in only inside ppoll: one that comes before it is held until then
  // and ends it at once, so no cancel is missed between the look at the state and the wait.
  const sigset_t cancels = cancel_signals();
  sigset_t before, during;
  sigprocmask(SIG_BLOCK, &cancels, &before);
  during = before;
  for (int sig : kCancelSignals) sigdelset(&during, sig);
  WaitEnd end;
  for (;;) {
    if (cut_at < 0 && job_cut()) {
      end = WaitEnd::kCut;
      break;
    }
    // The wait ends at until_ms, at the end of a cut job, or when a held cancel falls due.
    long long wake = until_ms;
    const long long bound = cut_at >= 0 ? cut_end_ms() : hold_due_ms();
    if (bound >= 0 && (wake < 0 || bound < wake)) wake = bound;
    struct timespec limit = {0, 0};
    if (wake >= 0) {
      const long long now = monotonic_ms();
      if (now >= wake) {
        if ((until_ms >= 0 && now >= until_ms) || cut_at >= 0) {
          end = WaitEnd::kTimeUp;
          break;
        }
        continue;  // the held cancel is due: the job is cut
      }
      const long long left = wake - now;
      limit = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    }
    struct pollfd p[2] = {{fd, events, 0}, {other, POLLIN, 0}};  // a descriptor of -1 is not watched
    const int r = ppoll(p, 2, wake >= 0 ? &limit : nullptr, &during);
    if (r > 0) {
      end = p[0].revents != 0 ? WaitEnd::kReady : WaitEnd::kOther;
      break;
    }
    if (r < 0 && errno != EINTR) {
      end = WaitEnd::kFailed;
      break;
    }
  }
  const int saved = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return end;
}

int read_unless_cut(int fd, void *buf, int size, int seconds) {
  if (seconds <= 0) return 0;
  switch (wait_on(fd, POLLIN, monotonic_ms() + static_cast<long long>(seconds) * 1000)) {
    case WaitEnd::kReady:
      return static_cast<int>(read(fd, buf, size > 0 ? static_cast<size_t>(size) : 0));
    case WaitEnd::kCut:
      return kReadCut;
    default:
      errno = EINTR;
      return -1;
  }
}

bool pause_unless_cut(int seconds) {
  if (seconds <= 0) return !job_cut();
  return wait_on(-1, 0, monotonic_ms() + static_cast<long long>(seconds) * 1000) == WaitEnd::kTimeUp && !job_cut();
}

SendEnd send_on(int fd, const char *p, size_t n, size_t *sent) {
  *sent = 0;
  while (*sent < n) {
    const bool cut = cut_at >= 0;
    if (!cut && job_cut()) return SendEnd::kCut;
    // After the cut a connection that has gone only ends the stream's end early.
    const ssize_t w = send(fd, p + *sent, n - *sent, MSG_DONTWAIT | (cut ? MSG_NOSIGNAL : 0));
    if (w > 0) {
      *sent += static_cast<size_t>(w);
      note_progress();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      if (w == 0) errno = EPIPE;
      return SendEnd::kFailed;
    }
    switch (wait_on(fd, POLLOUT, -1)) {
      case WaitEnd::kReady:
      case WaitEnd::kOther:  // not asked for
        break;
      case WaitEnd::kCut:
        return SendEnd::kCut;
      case WaitEnd::kTimeUp:
        return SendEnd::kTimeUp;
      case WaitEnd::kFailed:
        return SendEnd::kFailed;
    }
  }
  return SendEnd::kSent;
}

SendEnd send_whole(int fd, const char *p, size_t n) {
  for (;;) {
    size_t sent = 0;
    const SendEnd end = send_on(fd, p, n, &sent);
    if (end != SendEnd::kCut) return end;
    p += sent;
    n -= sent;
  }
}
