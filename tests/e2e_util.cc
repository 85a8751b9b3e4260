/*
 * Starts programs and gathers what they do for the tests, with text, file and timing helpers
 * around that. A Child sets up pipes, spawns the program and hands the input to a feeder thread,
 * while the test's own thread collects output through read_some(), which both wait_for_err() and
 * wait() call, so text read early still reaches the final result. The fourth pipe, stop_feeding_,
 * is how the test's thread ends the feeder, which must be joined before that pipe is closed. Waits
 * on files, log text and forked bodies go through wait_until(), and deadlines are taken from the
 * monotonic clock in now_seconds().
 */
#include "tests/e2e_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "util/io.h"

std::string bin_path(const std::string &name) { return std::string(TPFEED_BIN_DIR) + "/" + name; }
std::string source_path(const std::string &rel) { return std::string(TPFEED_SOURCE_DIR) + "/" + rel; }

Env with_syscall_shim(const Env &more) {
  Env env = more;
  env.push_back("LD_PRELOAD=" + bin_path("libtpfeed_syscall_shim.so"));
  // The sanitizers' runtime would otherwise insist on being loaded first.
  const char *asan = std::getenv("ASAN_OPTIONS");
  // Child drops the inherited ASAN_OPTIONS in favour of this entry, so the old value has to be
  // carried along: "a=1" becomes "a=1:verify_asan_link_order=0".
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
  return env;
}

HeldOpen::HeldOpen(const TempDir &dir, const std::string &path)
    : path_(path), held_(dir.file(".held")), release_(dir.file(".release")) {}

Env HeldOpen::env(const Env &more) const {
  Env e = more;
  e.insert(e.end(), {"TPFEED_SHIM_HOLD_OPEN=" + path_, "TPFEED_SHIM_HELD=" + held_, "TPFEED_SHIM_RELEASE=" + release_});
  return with_syscall_shim(e);
}

bool HeldOpen::wait(double timeout_s) const { return wait_until([&] { return file_exists(held_); }, timeout_s); }

void HeldOpen::release() const { write_file(release_, ""); }

// A file that is missing or cannot be opened reads as "", which wait_for_text() and
// blocked_syscall() rely on.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inner scope closes the stream, and so flushes it, before the mode is set. Setting it with
// chmod keeps the umask out of it and also changes the mode of a file that was already there.
void write_file(const std::string &path, const std::string &data, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tpfeed-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload reports a failed removal through ec, which is ignored, instead of
  // throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Child::Child(const std::string &prog, const std::vector<std::string> &args, const std::string &input,
             const std::string &cwd, const Env &env, const Descriptors &fds, InputEnd input_end)
    : input_(input), input_end_(input_end) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec, so that a program another thread starts meanwhile does not keep them open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(stop_feeding_, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // argv and envp only point into prog, args, env and environ, which have to stay unchanged until
  // posix_spawn has returned.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(prog.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The test process's environment, each entry of env in place of one of the same name.
  std::vector<char *> envp;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    // The name keeps its '=', so that only whole names match: the entry "TP=1" gives "TP=", which
    // "TPX=2" does not begin with.
    const std::string name = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
    bool replaced = false;
    for (const std::string &x : env) replaced = replaced || x.compare(0, name.size(), name) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string &x : env) envp.push_back(const_cast<char *>(x.c_str()));
  envp.push_back(nullptr);
  // Spawned, not forked: the test process may be large and busy in other threads, and a fork
  // would copy its page tables and make every page it writes afterwards a copy.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // dup2 clears close-on-exec on the copy, so the program keeps descriptors 0, 1 and 2 while the
  // pipes' original descriptors close when it is executed.
  posix_spawn_file_actions_adddup2(&files, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&files, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&files, err_pipe[1], 2);
  // File actions run in the order they were added, so an entry for 0, 1 or 2 here replaces the
  // pipe put there above.
  for (const auto &[from, to] : fds) posix_spawn_file_actions_adddup2(&files, from, to);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&files, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. Resetting these two gives the program the default
  // action whatever the test process has set.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  start_ = now_seconds();
  // A program that cannot be started (or a folder that cannot be entered) ends as with status 127.
  if (posix_spawn(&pid_, prog.c_str(), &files, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  // The program's ends must be closed here. Otherwise the output pipes would never report their
  // end, and the feeder would not notice that the reader is gone.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Standard input is fed from a thread of its own, so that a child that reads slowly (or not at
  // all) never blocks the test.
  const int to_child = in_pipe[1];
  // Set before the thread starts and only borrowed: the feeder owns the descriptor and closes it
  // at the end of feed().
  if (input_end_ == InputEnd::kKeepOpen) to_child_ = to_child;
  feeder_ = std::thread([this, to_child] { feed(to_child); });
}

void Child::feed(int fd) {
  // A reader gone makes the write fail (EPIPE) instead of ending the test process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // The mask belongs to this thread alone, and a SIGPIPE raised by write goes to the thread that
  // wrote, so the other threads keep their own handling.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // POLLOUT promises room for some bytes, not for the whole rest. A blocking write could hang on a
  // full pipe, where the stop byte would not be seen.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t off = 0;
  while (off < input_.size()) {
    struct pollfd p[2] = {{fd, POLLOUT, 0}, {stop_feeding_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0 || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    ssize_t w = write(fd, input_.data() + off, input_.size() - off);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // A write may take only a part: 100000 bytes into an empty pipe of 65536 can leave off at
    // 65536, and the next round goes on from there.
    off += static_cast<size_t>(w);
  }
  input_written_ = off == input_.size();
  // Kept open: until the feed is stopped (the child has ended) or the reader is gone.
  while (off == input_.size() && input_end_ == InputEnd::kKeepOpen) {
    // No events are asked for on fd, but poll reports POLLERR regardless once the last reader has
    // closed its end.
    struct pollfd p[2] = {{fd, 0, 0}, {stop_feeding_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
}

// A child not yet waited for is killed and reaped, so that neither a running program nor a zombie
// is left. The feeder is joined before the stop pipe closes, because it may still be polling it.
Child::~Child() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  reap_feeder();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  close(stop_feeding_[0]);
  close(stop_feeding_[1]);
}

// Can be called twice, as by wait() and then the destructor: after the join the thread is no
// longer joinable. The byte is never read, so the pipe stays readable and a feeder that polls only
// later still sees it.
void Child::reap_feeder() {
  if (feeder_.joinable()) {
    char b = 's';
    (void)!write(stop_feeding_[1], &b, 1);
    feeder_.join();
  }
}

bool Child::input_taken() const {
  int unread = 0;
  // The count of a pipe's unread bytes is the same at either end.
  return input_written_ && to_child_ >= 0 && ioctl(to_child_, FIONREAD, &unread) == 0 && unread == 0;
}

void Child::signal(int sig) {
  // Once waited for, the process id may belong to another process, so nothing is sent to it any
  // more.
  if (pid_ > 0 && !waited_) kill(pid_, sig);
}

bool Child::read_some(int ms) {
  if (!open_[0] && !open_[1]) return false;
  // poll skips a negative descriptor and leaves its revents at 0, which is how a stream that has
  // closed drops out.
  struct pollfd p[2] = {{open_[0] ? out_fd_ : -1, POLLIN, 0}, {open_[1] ? err_fd_ : -1, POLLIN, 0}};
  int n = ::poll(p, 2, ms);
  // An interrupted wait counts as still open; the callers work out the time left and call again.
  if (n < 0 && errno == EINTR) return true;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    // A hang-up can come while data is still in the pipe, so it only leads to a read. The stream
    // counts as closed when read returns 0 or fails.
    if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = read(p[i].fd, buf, sizeof buf);
    if (got <= 0) {
      open_[i] = false;
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
    }
  }
  return open_[0] || open_[1];
}

bool Child::wait_for_err(const std::string &text, double timeout_s) {
  const double deadline = now_seconds() + timeout_s;
  for (;;) {
    if (err_.find(text) != std::string::npos) return true;
    const double left = deadline - now_seconds();
    // The added millisecond makes up for the cast rounding down: with 0.0004 seconds left the wait
    // is 1 ms, not a busy loop of 0 ms polls.
    if (left <= 0 || !read_some(static_cast<int>(left * 1000) + 1)) return err_.find(text) != std::string::npos;
  }
}

RunResult Child::wait(int timeout_s) {
  RunResult r;
  if (pid_ <= 0) {  // never started
    waited_ = true;
    reap_feeder();
    r.exit_status = 127;
    return r;
  }
  // The limit runs from the start of the program, not from this call: wait(30) called 10 seconds
  // after the start leaves 20.
  double deadline = start_ + timeout_s;
  // Output is read until both pipes close (a program's own children may keep them open, so the
  // time limit bounds this too).
  for (;;) {
    double left = deadline - now_seconds();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    if (!read_some(static_cast<int>(left * 1000) + 1)) break;
  }
  r.out = out_;
  r.err = err_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // From here on signal() and the destructor leave the process id alone.
  waited_ = true;
  r.seconds = now_seconds() - start_;
  if (WIFEXITED(status)) {
    r.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.term_signal = WTERMSIG(status);
  }
  reap_feeder();
  return r;
}

int in_child(const std::function<int()> &body, const std::string &err_path, double timeout_s) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!err_path.empty()) {
      int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
    }
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run and be flushed a second time.
    _exit(body());
  }
  int status = 0;
  // wait_until() stops at the first true result, so waitpid is not called again after it has
  // reaped the child and filled in status.
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

RunResult run(const std::string &prog, const std::vector<std::string> &args, const std::string &input,
              const std::string &cwd, int timeout_s, const Env &env) {
  Child c(prog, args, input, cwd, env);
  return c.wait(timeout_s);
}

JobRun run_queued(const TempDir &dir, std::vector<std::string> args, const std::string &input, int timeout_s) {
  args.push_back("-ld");
  args.push_back("lognm=" + dir.file("job.log"));
  JobRun j;
  Child c(bin_path("tpfeed_queued"), args, input, dir.path());
  j.pid = c.pid();
  j.res = c.wait(timeout_s);
  j.log_kept = file_exists(dir.file("job.log"));
  j.log = unstamp(read_file(dir.file("job.log")));
  return j;
}

// Empty lines are kept, and a last line without a newline counts: "a\n\nb" gives "a", "" and "b",
// while "a\n" gives just "a".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string unstamp(const std::string &log) {
  static const std::regex stamp("(^|\n)-?[0-9]+:-?[0-9]+:-?[0-9]+ ");
  // The transfer's time is the difference of two clock readings in whole seconds: a transfer of a
  // moment reads 1 when a second boundary falls between them.
  static const std::regex moment("(\nTT Transfer complete \\([0-9]+ bytes in )1 seconds\\)");
  // The stamps go first, since the second pattern looks for "TT ". In "$010 seconds)" the
  // reference is the two-digit $01, followed by a literal 0; "$10" would name group 10.
  return std::regex_replace(std::regex_replace(log, stamp, "$1TT "), moment, "$010 seconds)");
}

std::string filter_output_file(const std::string &log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("> (/tmp/tpfd[A-Za-z0-9]+\\.tmp)\n"))) return "";
  return m[1].str();
}

long blocked_syscall(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/syscall");
  if (s.empty() || s.compare(0, 7, "running") == 0) return -1;
  try {
    // stol reads the leading number and ignores the arguments after it, so "0 0x3 ..." gives 0.
    // Text that does not start with a number throws and becomes -1.
    return std::stol(s);
  } catch (...) {
    return -1;
  }
}

// Occurrences do not overlap: "aa" is found twice in "aaaa". The search moves on by the size of
// what, which therefore must not be empty.
int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Each line has 48 columns of hex, two spaces, 16 characters and a newline. For 18 bytes the
// second line shows two of them and pads the other 14 places, so the text column stays aligned.
std::string dump_of(const std::string &bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    std::string hex, text;
    char g[8];
    for (size_t i = at; i < at + 16; ++i) {
      if (i < bytes.size()) {
        // Without the unsigned cast a byte such as 0xE9 could be sign-extended and print as
        // ffffffe9.
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        std::snprintf(g, sizeof g, "%02x ", b);
        hex += g;
        text += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
      } else {
        hex += "   ";
        text += ' ';
      }
    }
    out += hex + "  " + text + "\n";
  }
  return out;
}

std::string wire_form(const std::string &input, bool binary) {
  std::string out;
  if (binary) {
    out = input;
  } else {
    out.reserve(input.size() + input.size() / 8 + 1);
    for (size_t at = 0; at < input.size();) {
      size_t nl = input.find('\n', at);
      if (nl == std::string::npos) {
        out.append(input, at, std::string::npos);
        break;
      }
      out.append(input, at, nl + 1 - at);
      out += '\r';
      at = nl + 1;
    }
  }
  const char eoj = binary ? '\x04' : '\f';
  // Empty input stays empty. In text mode "a\nb" becomes "a\n\rb\f", while "a\f" is left as it is.
  if (!out.empty() && out.back() != eoj) out += eoj;
  return out;
}

std::thread write_in_pieces(int fd, const std::string &data, size_t max_piece) {
  return std::thread([fd, &data, max_piece] {
    // Seeded by the size alone, so data of the same length is cut at the same places in every run.
    std::mt19937 rng(static_cast<unsigned>(data.size()));
    for (size_t at = 0; at < data.size();) {
      // The remainder plus 1 gives 1 to max_piece, which must not be 0; the last piece is cut to
      // what is left.
      size_t n = std::min(data.size() - at, static_cast<size_t>(1 + rng() % max_piece));
      if (write_all(fd, data.data() + at, n) < 0) break;
      at += n;
    }
    close(fd);
  });
}

std::string random_bytes(size_t n, unsigned seed) {
  // Eight bytes a step (splitmix64): a job of many megabytes is made at once also in the
  // unoptimised sanitizer build.
  uint64_t state = seed;
  std::string s(n, '\0');
  for (size_t at = 0; at < n; at += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The last step copies only what fits: for n = 10 the steps write 8 and then 2 bytes. A
    // shorter string from the same seed is thus a prefix of a longer one.
    std::memcpy(&s[at], &z, std::min<size_t>(8, n - at));
  }
  return s;
}

bool wait_until(const std::function<bool()> &cond, double timeout_s) {
  double end = now_seconds() + timeout_s;
  while (now_seconds() < end) {
    if (cond()) return true;
    usleep(10000);
  }
  // One more check after the deadline catches a condition that came true during the last sleep,
  // and makes a timeout of 0 still test once.
  return cond();
}

bool wait_for_text(const std::string &path, const std::string &text, double timeout_s) {
  return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, timeout_s);
}
