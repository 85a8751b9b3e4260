#include "tests/e2e_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

std::string bin_path(const std::string &name) { return std::string(TPFEED_BIN_DIR) + "/" + name; }
std::string source_path(const std::string &rel) { return std::string(TPFEED_SOURCE_DIR) + "/" + rel; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &data, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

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
  std::filesystem::remove_all(path_, ec);
}

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Child::Child(const std::string &prog, const std::vector<std::string> &args, const std::string &input,
             const std::string &cwd)
    : input_(input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec, so that a program another thread starts meanwhile does not keep them open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // Made before the fork: a child of a process with other threads must not allocate (another
  // thread may have held the allocator's lock when it forked).
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(prog.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  start_ = now_seconds();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Feed standard input from a writer process so that a child that reads slowly (or not at
  // all) never blocks the test.
  pid_t feeder = fork();
  if (feeder == 0) {
    // Only the pipe stays open: a connection the test's server threads accepted meanwhile would
    // otherwise stay open in here after the server closed it, and hold the job up.
    const int to_child = dup2(in_pipe[1], 3);
    close_range(4, ~0U, 0);
    in_pipe[1] = to_child;
    ::signal(SIGPIPE, SIG_IGN);
    const char *p = input_.data();
    size_t n = input_.size();
    while (n > 0) {
      ssize_t w = write(in_pipe[1], p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    _exit(0);
  }
  close(in_pipe[1]);
  feeder_ = feeder;
}

Child::~Child() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  reap_feeder();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Child::reap_feeder() {
  if (feeder_ > 0) {
    kill(feeder_, SIGKILL);
    waitpid(feeder_, nullptr, 0);
    feeder_ = -1;
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !waited_) kill(pid_, sig);
}

RunResult Child::wait(int timeout_s) {
  RunResult r;
  double deadline = start_ + timeout_s;
  bool open_[2] = {true, true};
  char buf[65536];
  // Output is read until both pipes close (a program's own children may keep them open, so the
  // time limit bounds this too).
  while (open_[0] || open_[1]) {
    double left = deadline - now_seconds();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    struct pollfd p[2] = {{open_[0] ? out_fd_ : -1, POLLIN, 0}, {open_[1] ? err_fd_ : -1, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left * 1000) + 1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got <= 0) {
        open_[i] = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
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

RunResult run(const std::string &prog, const std::vector<std::string> &args, const std::string &input,
              const std::string &cwd, int timeout_s) {
  Child c(prog, args, input, cwd);
  return c.wait(timeout_s);
}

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
  return std::regex_replace(std::regex_replace(log, stamp, "$1TT "), moment, "$010 seconds)");
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string dump_of(const std::string &bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    std::string hex, text;
    char g[8];
    for (size_t i = at; i < at + 16; ++i) {
      if (i < bytes.size()) {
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
  out.reserve(input.size() + input.size() / 8 + 1);
  for (char c : input) {
    out += c;
    if (!binary && c == '\n') out += '\r';
  }
  const char eoj = binary ? '\x04' : '\f';
  if (!out.empty() && out.back() != eoj) out += eoj;
  return out;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

bool wait_until(const std::function<bool()> &cond, double timeout_s) {
  double end = now_seconds() + timeout_s;
  while (now_seconds() < end) {
    if (cond()) return true;
    usleep(10000);
  }
  return cond();
}

bool wait_for_text(const std::string &path, const std::string &text, double timeout_s) {
  return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, timeout_s);
}
