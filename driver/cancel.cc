#include "driver/cancel.h"

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

#include "config/settings.h"
#include "driver/filter.h"
#include "log/job_log.h"
#include "util/signals.h"

namespace {

volatile sig_atomic_t cancel_phase = kCancelEndsJob;
volatile sig_atomic_t held_off_noted = 0;

// The signal's name in the log's words ("SIGTERM"); the three handled signals only.
const char *signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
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
  install_handler(SIGTERM, cancel_signal);
  install_handler(SIGINT, cancel_signal);
  install_handler(SIGHUP, cancel_signal);
}

void set_cancel_phase(CancelPhase phase) { cancel_phase = phase; }

// Only async-signal-safe calls. The data connection, if any, is closed by _exit with every other
// descriptor.
void cancel_signal(int sig) {
  char line[128];
  switch (cancel_phase) {
    case kCancelHeldOff:
      if (held_off_noted == 0) {
        held_off_noted = 1;
        received_line(line, sizeof line, sig, " after the data started: cancel held off");
        write_line_from_signal(line, false);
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
