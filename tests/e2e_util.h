// Helpers for the end-to-end tests: run a tpfeed program (or any program) with arguments, standard
// input, a working directory and more environment, with a time limit, or watch it while it runs;
// a body of test code in a child process; waits on a condition; temporary folders; file reading.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Path of a program built next to the tests (tpfeed, tpfeed_t, tpfeed_queued, tpfemu, ...).
std::string bin_path(const std::string &name);
std::string source_path(const std::string &rel);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data, int mode = 0644);
bool file_exists(const std::string &path);

// The base of every helper that owns a folder, a process, a descriptor or a thread: it is neither
// copied nor assigned, so that exactly one object cleans up what it owns.
class NoCopy {
 public:
  NoCopy(const NoCopy &) = delete;
  NoCopy &operator=(const NoCopy &) = delete;

 protected:
  NoCopy() = default;
  ~NoCopy() = default;
};

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir : NoCopy {
 public:
  TempDir();
  ~TempDir();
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

// More environment for a program: "NAME=VALUE" entries set over the test process's own.
using Env = std::vector<std::string>;

// Descriptors a program gets besides the standard ones: {the test's descriptor, its number in the
// program}. The test's descriptor must not be one of the numbers given.
using Descriptors = std::vector<std::pair<int, int>>;
// What a child's standard input does once the input string is written: it closes, or it stays open
// (with nothing more to read) until the child has ended.
enum class InputEnd { kClose, kKeepOpen };

// A started child process: standard input is fed from a string (then closed), output captured.
// A descriptor given as the program's 0 takes the place of that input.
class Child : NoCopy {
 public:
  Child(const std::string &prog, const std::vector<std::string> &args, const std::string &input,
        const std::string &cwd = "", const Env &env = {}, const Descriptors &fds = {},
        InputEnd input_end = InputEnd::kClose);
  ~Child();
  pid_t pid() const { return pid_; }
  // With InputEnd::kKeepOpen: the whole input is written and the child has read it all.
  bool input_taken() const;
  void signal(int sig);
  // Waits at most timeout_s seconds (then kills it and reports timed_out).
  RunResult wait(int timeout_s = 120);
  // Reads its output while it runs until text has appeared on its standard error; false when that
  // did not happen within timeout_s seconds. What was read stays part of the result of wait().
  bool wait_for_err(const std::string &text, double timeout_s = 20);

 private:
  // Reads what the pipes hold, waiting at most ms milliseconds for something; false once both
  // have closed.
  bool read_some(int ms);
  // Writes input_ to fd until it is all written, the reader is gone or the feed is stopped.
  void feed(int fd);
  void reap_feeder();
  pid_t pid_ = -1;
  std::thread feeder_;
  int stop_feeding_[2] = {-1, -1};
  int out_fd_ = -1, err_fd_ = -1;
  bool open_[2] = {true, true};
  std::string out_, err_;
  std::string input_;
  InputEnd input_end_ = InputEnd::kClose;
  int to_child_ = -1;                   // the feeder's end of standard input while it is kept open
  std::atomic<bool> input_written_{false};
  bool waited_ = false;
  double start_ = 0;
};

// Runs body in a child process (standard error going to err_path when one is given) and returns
// the status it exits with: body's result, or -1 when it still ran after timeout_s seconds (then
// it is killed), -2 when a signal ended it.
int in_child(const std::function<int()> &body, const std::string &err_path = "", double timeout_s = 10);

// The environment that preloads the tests' system-call shim (tests/syscall_shim.cc) into a program,
// with the shim's settings more ("TPFEED_SHIM_...=..."); a sanitized program accepts it too.
Env with_syscall_shim(const Env &more);
// A program held in its first open of a path until the test lets it go, through the shim: start
// the program with env(), wait(), then release().
class HeldOpen : NoCopy {
 public:
  HeldOpen(const TempDir &dir, const std::string &path);
  Env env(const Env &more = {}) const;
  // Waits (at most timeout_s) until the program is held; false when it never got there.
  bool wait(double timeout_s = 20) const;
  void release() const;

 private:
  std::string path_, held_, release_;
};

// Runs prog to its end. argv[0] is prog itself.
RunResult run(const std::string &prog, const std::vector<std::string> &args, const std::string &input = "",
              const std::string &cwd = "", int timeout_s = 120, const Env &env = {});

// One job's run: its result, process id and log.
struct JobRun {
  RunResult res;
  pid_t pid = 0;
  std::string log;        // the job log ("" when it was not kept)
  bool log_kept = false;  // the log file was still there after the run
};
// Runs tpfeed_queued (the queued variant, with the protocol's waits scaled down) in dir with args,
// then "-ld lognm=<dir>/job.log", input on standard input; the log with its stamps as "TT ".
JobRun run_queued(const TempDir &dir, std::vector<std::string> args, const std::string &input, int timeout_s = 60);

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
// A thread that writes data to fd in pieces of 1 to max_piece bytes of reproducible random sizes
// (so that the reader's reads end anywhere), then closes fd. data must outlive the thread; a
// reader that closes its end early stops it with a failed write.
std::thread write_in_pieces(int fd, const std::string &data, size_t max_piece);
// Checks cond every 10 ms until it holds or timeout_s seconds have passed; its last value.
bool wait_until(const std::function<bool()> &cond, double timeout_s = 20);
// Waits (at most timeout_s) until the file at path contains text.
bool wait_for_text(const std::string &path, const std::string &text, double timeout_s = 20);
// The temporary file that the job log's "Filter:" line sends the filter's output to ("" when none).
std::string filter_output_file(const std::string &log);
// The system call a process is blocked in (-1 when it runs or is gone).
long blocked_syscall(pid_t pid);
// How often what occurs in text.
int count_of(const std::string &text, const std::string &what);
// The hex dump lines the job log shows for bytes (16 a line, the last one padded).
std::string dump_of(const std::string &bytes);
