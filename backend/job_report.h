// What the backend tells the spooler about a tpfeed run: the job log's lines as ERROR:, INFO:,
// DEBUG: and STATE: messages, and tpfeed's exit status as the spooler's backend status code.
// Relies only on the layout of the job log's lines (stamp, fatal-error line) and on wait(2) status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The spooler's backend status codes that the backend uses.
enum BackendCode : int {
  kBackendOk = 0,      // job sent
  kBackendFailed = 1,  // the queue's error policy decides (retry, abort, stop)
  kBackendStop = 4,    // the queue stops until an administrator acts
  kBackendCancel = 5,  // the job is cancelled
};

// The backend's exit code for a tpfeed run that ended with the given wait status; cancelled says
// that the spooler asked for the job to be cancelled (SIGTERM) while it ran.
int backend_exit_code(int wait_status, bool cancelled);

// Turns the job log of one tpfeed run, as it grows, into the spooler's message lines.
class LogReport {
 public:
  // Bytes read from the log: every completed line becomes messages appended to out.
  void feed(const char *data, size_t len, std::string &out);
  // The run has ended: the unfinished last line, and the end of "connecting" if it was on.
  void finish(std::string &out);
  // One whole log line (no newline).
  void line(std::string_view text, std::string &out);
  bool saw_fatal() const { return saw_fatal_; }

 private:
  std::string partial_;
  bool connecting_ = false;
  bool saw_fatal_ = false;
};

// text made fit for a message line: at most 1000 characters, printable ASCII and tabs, every
// other byte shown as "?".
std::string printable(std::string_view text);

// The tpfeed program to run: override (the value of an environment variable) when it is an
// absolute path and the process is not privileged, otherwise built_in.
std::string choose_program(const char *override_value, bool privileged,
                           const std::string &built_in);
