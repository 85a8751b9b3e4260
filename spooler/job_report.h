// What the backend tells the spooler about a tpfeed run: the job log's lines (read from the copy
// that tpfeed writes to a pipe) as DEBUG:, INFO:, WARNING: and STATE: messages, and at the end the
// run's outcome as the spooler's status code with the reason in words. Relies only on the layout
// of the job log's lines (stamp, summary, printcap and fatal-error lines) and on wait(2) status.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// The spooler's backend status codes that the backend uses.
enum BackendCode : int {
  kBackendOk = 0,      // job sent
  kBackendFailed = 1,  // the queue's error policy decides (retry, abort, stop)
  kBackendStop = 4,    // the queue stops until an administrator acts
  kBackendCancel = 5,  // the job is cancelled
};

// The status code and, for a failed run, the reason in words (empty when there is none to give).
struct Verdict {
  int code = kBackendOk;
  std::string reason;
};

// Turns the job log of one tpfeed run, as it grows, into the spooler's message lines, and
// remembers what the verdict needs: the server, the tries, the last fatal-error line.
class LogReport {
 public:
  // printcap: the file tpfeed reads when its log does not name it; printer: the queue's target.
  LogReport(std::string printcap = "", std::string printer = "")
      : printcap_(std::move(printcap)), printer_(std::move(printer)) {}
  // Bytes read from the log: every completed line becomes messages appended to out.
  void feed(const char *data, size_t len, std::string &out);
  // The run has ended: the unfinished last line, and the end of "connecting" if it was on.
  void finish(std::string &out);
  // One whole log line (no newline).
  void line(std::string_view text, std::string &out);

  // The outcome of the run that ended with wait_status; cancelled: the spooler asked for it.
  Verdict verdict(int wait_status, bool cancelled) const;

  // The line the backend adds to the kept log of a cancelled job: when in the job the spooler
  // cancelled it, and (killed_after >= 0) that tpfeed was killed that many seconds later.
  std::string cancel_line(int killed_after) const;
  // The words that tell a cancelled job's end: "job cancelled after N bytes" (the bytes tpfeed
  // had sent), or "job cancelled during the transfer" when its log did not get to say.
  std::string cancelled_words() const;

  bool saw_fatal() const { return !fatal_.empty(); }
  bool sending() const { return sending_; }
  // tpfeed has made its connection to the server.
  bool connected() const { return connected_; }
  // Where the printcap moved the log ("log file renamed to"), or "".
  const std::string &renamed_to() const { return renamed_to_; }
  // The server's host or address as the log names it ("Connecting to Server:"), or "".
  const std::string &server_host() const { return host_; }

 private:
  // A failed try whose words are in words_: counted, kept for the verdict, told as a WARNING:.
  void failed_try(std::string &out);
  // The server as messages name it (host or printer, and port), appended to s.
  void append_server(std::string &s) const;
  std::string server() const;

  std::string printcap_, printer_;
  std::string partial_;
  std::string host_, port_;   // from "Connecting to Server: A, Port: P"
  std::string fatal_;         // the last fatal-error message
  std::string last_failure_;  // the words of the last failed try
  std::string words_;         // the words of a failed try as they are made
  std::string filter_;        // the last "Filter:" command
  std::string renamed_to_;
  bool printcap_opened_ = false;
  long total_tries_ = -1;  // -1: not known, 0: unlimited
  long tries_ = 0;
  bool connecting_ = false;
  bool connected_ = false, sending_ = false, sent_ = false;
  long sent_bytes_ = -1;  // from "Transfer complete (N bytes" or "... job cut after N bytes"
};

// text made fit for a message line: at most 1000 characters, printable ASCII and tabs, every
// other byte shown as "?".
std::string printable(std::string_view text);

// The tpfeed program to run: override (the value of an environment variable) when it is an
// absolute path and the process is not privileged, otherwise built_in.
std::string choose_program(const char *override_value, bool privileged, const std::string &built_in);

// Why the program that a filter command starts with cannot be run (its first word, looked up in
// PATH when it has no "/"), or "" when it can.
std::string missing_program(std::string_view command);
