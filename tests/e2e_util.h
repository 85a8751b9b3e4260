// Helpers for the end-to-end tests: run a tpfeed program (or any program) with arguments, standard
// input and a working directory, with a time limit; temporary folders; file reading.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Path of a program built next to the tests (tpfeed, tpfeed_t, tpfeed_queued, tpfemu, ...).
std::string bin_path(const std::string &name);
std::string source_path(const std::string &rel);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data, int mode = 0644);
bool file_exists(const std::string &path);

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int exit_status = -1;  // exit status, or -1 when the process was killed by a signal
  int term_signal = 0;   // the signal that killed it, if any
  bool timed_out = false;
  std::string out, err;
  double seconds = 0;    // wall time
};

// A started child process: standard input is fed from a string (then closed), output captured.
class Child {
 public:
  Child(const std::string &prog, const std::vector<std::string> &args, const std::string &input,
        const std::string &cwd = "");
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits at most timeout_s seconds (then kills it and reports timed_out).
  RunResult wait(int timeout_s = 120);

 private:
  void reap_feeder();
  pid_t pid_ = -1;
  pid_t feeder_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string input_;
  bool waited_ = false;
  double start_ = 0;
};

// Runs prog to its end. argv[0] is prog itself.
RunResult run(const std::string &prog, const std::vector<std::string> &args, const std::string &input = "",
              const std::string &cwd = "", int timeout_s = 120);

// Lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string &text);
// The text with every leading "HH:MM:SS " stamp replaced by "TT " (for comparing whole logs), and
// a transfer of a moment that a second boundary made "1 seconds" shown as "0 seconds".
std::string unstamp(const std::string &log);
double now_seconds();
// What the server receives for input: in text mode each LF followed by CR, and the stream ends
// with the mode's end-of-job byte (form feed, or 0x04 in binary mode) unless it ends with one.
std::string wire_form(const std::string &input, bool binary);
inline std::string wire_form_text(const std::string &input) { return wire_form(input, false); }
inline std::string wire_form_binary(const std::string &input) { return wire_form(input, true); }
// n reproducible random bytes.
std::string random_bytes(size_t n, unsigned seed);
// Checks cond every 10 ms until it holds or timeout_s seconds have passed; its last value.
bool wait_until(const std::function<bool()> &cond, double timeout_s = 20);
// Waits (at most timeout_s) until the file at path contains text.
bool wait_for_text(const std::string &path, const std::string &text, double timeout_s = 20);
// How often what occurs in text.
int count_of(const std::string &text, const std::string &what);
// The hex dump lines the job log shows for bytes (16 a line, the last one padded).
std::string dump_of(const std::string &bytes);
