// The CUPS backend "tpfeed": puts tpfeed behind a spooler queue. Without arguments it prints its
// device-discovery line; with the spooler's five or six arguments it runs tpfeed once per copy
// (argument vector, no shell) for the queue's device URI, follows tpfeed's job log into the
// spooler's messages, passes a cancel (SIGTERM) on, and maps tpfeed's exit status to the backend's.
// Relies on device_uri (URI and command line) and job_report (messages and status codes).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/device_uri.h"
#include "backend/job_report.h"

// The tpfeed program that the backend runs; the build sets it to the installed program.
#ifndef TPFEED_BACKEND_PROGRAM
#define TPFEED_BACKEND_PROGRAM "/usr/local/sbin/tpfeed"
#endif

namespace {

// How often the backend looks at the job log and at its child while tpfeed runs; more often while
// it waits for tpfeed to read the end of the data.
const int kPollMs = 100;
const int kDrainPollMs = 5;
// Rounds that the end of the data waits for a log that cannot be found.
const int kUnseenRounds = 20;

volatile sig_atomic_t cancel_requested = 0;
volatile sig_atomic_t child_pid = 0;

void on_sigterm(int) {
  cancel_requested = 1;
  pid_t p = child_pid;
  if (p > 0) kill(p, SIGTERM);
}

void say(const std::string &text) {
  const char *p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void block_sigterm(bool block) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &s, nullptr);
}

// Where tpfeed's job log is, and what it has gained. tpfeed is told to move its log into a private
// folder ("log=DIR"), where the log of a failed job stays. While tpfeed runs, the log is also found
// through its open descriptors (the write-only regular file among them), which follows the log
// wherever the printcap renames it to, across file systems too. Either way the backend reads the
// log through a descriptor of its own, which stays valid after a rename or deletion.
class LogFollower {
 public:
  bool create() {
    char tmpl[] = "/tmp/tpfeed-backend.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    path_ = tmpl;
    dir_fd_ = open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) return false;
    notify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ >= 0 && inotify_add_watch(notify_fd_, tmpl, IN_CREATE | IN_MOVED_TO) < 0) {
      close(notify_fd_);
      notify_fd_ = -1;  // without notification the folder is looked at on every round
    }
    return true;
  }

  const std::string &path() const { return path_; }
  bool held() const { return log_fd_ >= 0; }
  // A descriptor that becomes readable when a file appears in the folder (-1: none needed).
  int notify_fd() const { return held() ? -1 : notify_fd_; }

  // Finds the log (child: tpfeed's pid while it runs, else 0) and reads what it has gained.
  void update(pid_t child, LogReport &report, std::string &out) {
    if (notify_fd_ >= 0) {
      char events[4096];
      while (read(notify_fd_, events, sizeof events) > 0) {
      }
    }
    int fd = child > 0 ? open_from_process(child) : -1;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
      if (held() && st.st_dev == dev_ && st.st_ino == ino_) {
        close(fd);
      } else {
        // A new file: the log was copied to another file system. It begins with everything
        // the old one holds, so reading goes on at the same offset.
        if (held()) {
          drain(report, out);
          close(log_fd_);
        } else {
          offset_ = 0;
        }
        lseek(fd, offset_, SEEK_SET);
        hold(fd, st);
      }
    } else if (fd >= 0) {
      close(fd);
    }
    if (!held()) {
      fd = open_from_folder();
      if (fd >= 0 && fstat(fd, &st) == 0) {
        offset_ = 0;
        hold(fd, st);
      } else if (fd >= 0) {
        close(fd);
      }
    }
    if (held()) drain(report, out);
  }

  // After a run: a log that tpfeed kept (a failed or cancelled job, or log disposal off) goes to
  // /tmp under its own name, where tpfeed leaves its logs when it runs on its own.
  void end_run(std::string &out) {
    if (log_fd_ >= 0) close(log_fd_);
    log_fd_ = -1;
    DIR *d = fdopendir(dup(dir_fd_));
    if (d == nullptr) return;
    rewinddir(d);
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string kept = "/tmp/" + name;
      if (linkat(dir_fd_, name.c_str(), AT_FDCWD, kept.c_str(), 0) == 0)
        out += "DEBUG: tpfeed's job log is kept as " + kept + "\n";
      unlinkat(dir_fd_, name.c_str(), 0);
    }
    closedir(d);
  }

  void remove() {
    if (log_fd_ >= 0) close(log_fd_);
    if (notify_fd_ >= 0) close(notify_fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
    log_fd_ = notify_fd_ = dir_fd_ = -1;
    if (!path_.empty() && rmdir(path_.c_str()) != 0)
      say("DEBUG: could not remove " + path_ + ": " + std::strerror(errno) + "\n");
  }

 private:
  void hold(int fd, const struct stat &st) {
    log_fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }

  void drain(LogReport &report, std::string &out) {
    char buf[8192];
    for (;;) {
      ssize_t n = read(log_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      offset_ += n;
      report.feed(buf, static_cast<size_t>(n), out);
    }
  }

  int open_from_folder() {
    int fd = -1;
    DIR *d = fdopendir(dup(dir_fd_));
    if (d == nullptr) return -1;
    rewinddir(d);
    while (struct dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      fd = openat(dir_fd_, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) break;
    }
    closedir(d);
    return fd;
  }

  // The file that the child writes its log to: its one write-only regular file beyond the
  // standard descriptors (the filter's temporary files are closed once made). -1 when there is
  // none yet, or the process table cannot be read.
  static int open_from_process(pid_t child) {
    std::string base = "/proc/" + std::to_string(child);
    DIR *d = opendir((base + "/fd").c_str());
    if (d == nullptr) return -1;
    int found = -1;
    while (struct dirent *e = readdir(d)) {
      int n = std::atoi(e->d_name);
      if (n < 3) continue;
      std::string info = base + "/fdinfo/" + e->d_name;
      int ifd = open(info.c_str(), O_RDONLY | O_CLOEXEC);
      if (ifd < 0) continue;
      char text[512];
      ssize_t len = read(ifd, text, sizeof text - 1);
      close(ifd);
      if (len <= 0) continue;
      text[len] = '\0';
      const char *flags = std::strstr(text, "flags:");
      if (flags == nullptr || (std::strtol(flags + 6, nullptr, 8) & O_ACCMODE) != O_WRONLY)
        continue;
      int fd = open((base + "/fd/" + e->d_name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        found = fd;
        break;
      }
      if (fd >= 0) close(fd);
    }
    closedir(d);
    return found;
  }

  std::string path_;
  int dir_fd_ = -1;
  int notify_fd_ = -1;
  int log_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
};

// Copies the job data into tpfeed's standard input through a pipe. The end of the data is held
// back until tpfeed has read everything before it: tpfeed reads its data only after the printcap
// lookup, where every rename of its log happens, so the backend then knows for certain where the
// log is. Not even the quickest job can delete its log unseen that way.
class Feeder {
 public:
  Feeder(int source, int pipe_w) : source_(source), pipe_(pipe_w) {}
  ~Feeder() { close_pipe(); }
  Feeder(const Feeder &) = delete;
  Feeder &operator=(const Feeder &) = delete;

  // The descriptor and events to wait for (fd -1: nothing to wait for).
  struct pollfd want() const {
    if (pipe_ < 0) return {-1, 0, 0};
    if (off_ < len_) return {pipe_, POLLOUT, 0};
    if (!source_end_) return {source_, POLLIN, 0};
    return {-1, 0, 0};
  }

  // All data is written and nothing waits for tpfeed to be read.
  bool drained() const {
    if (pipe_ < 0 || !source_end_ || off_ < len_) return false;
    int queued = 0;
    return ioctl(pipe_, FIONREAD, &queued) == 0 && queued == 0;
  }

  // All data is written; tpfeed has yet to read some of it.
  bool waiting() const { return pipe_ >= 0 && source_end_ && off_ == len_ && !drained(); }

  // Moves what can be moved now without waiting.
  void step() {
    while (pipe_ >= 0) {
      if (off_ == len_ && !source_end_) {
        struct pollfd p = {source_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        ssize_t n = read(source_, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          source_end_ = true;  // a read error ends the data, as the end of the input does
          return;
        }
        off_ = 0;
        len_ = static_cast<size_t>(n);
      }
      if (off_ == len_) return;
      ssize_t w = write(pipe_, buf_ + off_, len_ - off_);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) return;
      if (w <= 0) {  // tpfeed reads no more: it has ended or failed
        close_pipe();
        return;
      }
      off_ += static_cast<size_t>(w);
    }
  }

  void close_pipe() {
    if (pipe_ >= 0) close(pipe_);
    pipe_ = -1;
  }

 private:
  int source_;
  int pipe_;
  bool source_end_ = false;
  char buf_[65536];
  size_t off_ = 0, len_ = 0;
};

// Runs tpfeed once with the given arguments, its data read from source, reporting its log as it
// grows. Returns the wait status.
int run_tpfeed(const std::vector<std::string> &args, int source, LogFollower &follower) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  // data: the job data for tpfeed's standard input. clean: closed by the child once it holds the
  // standard descriptors only, so that nothing the backend inherited is taken for the log.
  int data[2], clean[2];
  if (pipe2(data, O_CLOEXEC) != 0) {
    say(std::string("ERROR: cannot make a pipe for tpfeed: ") + std::strerror(errno) + "\n");
    return 1 << 8;  // as an exit status of 1: the queue's error policy decides
  }
  if (pipe2(clean, O_CLOEXEC) != 0) {
    say(std::string("ERROR: cannot make a pipe for tpfeed: ") + std::strerror(errno) + "\n");
    close(data[0]);
    close(data[1]);
    return 1 << 8;
  }
  fcntl(data[1], F_SETFL, O_NONBLOCK);

  block_sigterm(true);  // child_pid is set before a cancel can look at it
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(data[0], STDIN_FILENO);
    // tpfeed gets the standard descriptors only (the spooler's back and side channels are not
    // its business), so its one write-only regular file is its log.
    if (close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    execv(argv[0], argv.data());
    say(std::string("ERROR: cannot run ") + argv[0] + ": " + std::strerror(errno) + "\n");
    _exit(2);
  }
  close(data[0]);
  close(clean[1]);
  if (pid < 0) {
    block_sigterm(false);
    close(data[1]);
    close(clean[0]);
    say(std::string("ERROR: cannot start tpfeed: ") + std::strerror(errno) + "\n");
    return 1 << 8;
  }
  child_pid = pid;
  block_sigterm(false);
  char byte;
  while (read(clean[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(clean[0]);

  // Readable when tpfeed ends, where the system offers it; otherwise the rounds notice the end.
  int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  Feeder feeder(source, data[1]);
  LogReport report;
  int status = 0;
  int unseen_rounds = 0;
  for (;;) {
    struct pollfd p[3] = {feeder.want(), {follower.notify_fd(), POLLIN, 0}, {exit_fd, POLLIN, 0}};
    poll(p, 3, feeder.waiting() ? kDrainPollMs : kPollMs);
    std::string out;
    follower.update(pid, report, out);
    feeder.step();
    if (feeder.drained()) {
      // tpfeed is past its printcap lookup: one more look finds the log where it stays.
      follower.update(pid, report, out);
      if (follower.held() || ++unseen_rounds > kUnseenRounds) feeder.close_pipe();
    }
    say(out);
    block_sigterm(true);  // the pid is never signalled once it has been reaped
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) child_pid = 0;
    block_sigterm(false);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      status = 1 << 8;
      break;
    }
  }
  if (exit_fd >= 0) close(exit_fd);
  feeder.close_pipe();
  std::string out;
  follower.update(0, report, out);
  report.finish(out);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0 && !report.saw_fatal() && !cancel_requested) {
    if (code > 0)
      out += "ERROR: tpfeed ended with status " + std::to_string(code) + "\n";
    else
      out += "ERROR: tpfeed was ended by signal " + std::to_string(WTERMSIG(status)) + "\n";
  }
  follower.end_run(out);
  say(out);
  return status;
}

// The copies argument: a positive number, else 1.
int copies_of(const char *s) {
  long n = 0;
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 1;
    n = n * 10 + (*p - '0');
    if (n > 100000) return 100000;
  }
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) {
    std::printf("network tpfeed \"Unknown\" \"tpfeed network print server\"\n");
    return 0;
  }
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return kBackendFailed;
  }

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const char *uri = std::getenv("DEVICE_URI");
  if (uri == nullptr || uri[0] == '\0') uri = argv[0];
  DeviceTarget target;
  std::string error;
  if (!parse_device_uri(uri, target, error)) {
    say("ERROR: " + error + "\n");
    return kBackendStop;
  }

  bool privileged = getuid() == 0 || geteuid() == 0;
  std::string program =
      choose_program(std::getenv("TPFEED_PROGRAM"), privileged, TPFEED_BACKEND_PROGRAM);

  LogFollower folder;
  if (!folder.create()) {
    say(std::string("ERROR: cannot make a folder for tpfeed's job log: ") + std::strerror(errno) +
        "\n");
    folder.remove();
    return kBackendFailed;
  }
  std::vector<std::string> args = tpfeed_arguments(program, target, argv[1], folder.path());
  std::string shown = "DEBUG: running";
  for (const std::string &a : args) shown += " " + a;
  say(printable(shown) + "\n");
  if (access(program.c_str(), X_OK) != 0) {
    say("ERROR: cannot run the tpfeed program " + program + ": " + std::strerror(errno) + "\n");
    folder.remove();
    return kBackendStop;
  }

  const char *file = argc == 7 ? argv[6] : nullptr;
  int copies = file != nullptr ? copies_of(argv[4]) : 1;
  int result = kBackendOk;
  for (int copy = 1; copy <= copies && result == kBackendOk; ++copy) {
    if (cancel_requested) {
      result = kBackendCancel;
      break;
    }
    int input = STDIN_FILENO;
    if (file != nullptr) {
      input = open(file, O_RDONLY | O_CLOEXEC);
      if (input < 0) {
        say(std::string("ERROR: cannot open ") + file + ": " + std::strerror(errno) + "\n");
        result = kBackendFailed;
        break;
      }
      if (copies > 1)
        say("DEBUG: copy " + std::to_string(copy) + " of " + std::to_string(copies) + "\n");
    }
    int status = run_tpfeed(args, input, folder);
    if (input != STDIN_FILENO) close(input);
    result = backend_exit_code(status, cancel_requested != 0);
  }
  folder.remove();
  return result;
}
