// The files and the pipe around one tpfeed run of the backend: the private folder where tpfeed
// keeps its log, and the feeder that copies the job data into tpfeed's standard input. Relies on
// the system calls alone.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// The private folder where tpfeed keeps its log ("log=DIR"). A log that tpfeed kept (a failed or
// cancelled job, or log disposal off) is moved from there to a fresh name of its own in /tmp.
class LogFolder {
 public:
  bool create() {
    char tmpl[] = "/tmp/tpfeed-backend.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    path_ = tmpl;
    dir_fd_ = open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return dir_fd_ >= 0;
  }
  const std::string &path() const { return path_; }
  int fd() const { return dir_fd_; }

  // The name of the log in the folder, or "" when tpfeed left none there.
  std::string log_name() const {
    std::string found;
    DIR *d = fdopendir(dup(dir_fd_));
    if (d == nullptr) return "";
    rewinddir(d);
    while (struct dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) found = e->d_name;
    closedir(d);
    return found;
  }

  // Moves the log to a name created for it alone ("/tmp/tpfdXXXXXX.log"); the log leaves the
  // folder only by that one rename. Returns where the log is now ("" when there is none).
  std::string keep() {
    std::string name = log_name();
    if (name.empty()) return "";
    char kept[] = "/tmp/tpfdXXXXXX.log";
    int fd = mkstemps(kept, 4);  // exclusive, mode 0600: nothing planted there is touched
    if (fd >= 0) {
      close(fd);
      if (renameat(dir_fd_, name.c_str(), AT_FDCWD, kept) == 0) return kept;
      unlink(kept);
    }
    return path_ + "/" + name;  // it stays in the folder, which is then not removed
  }

  void remove() {
    if (dir_fd_ >= 0) close(dir_fd_);
    dir_fd_ = -1;
    if (!path_.empty()) rmdir(path_.c_str());
  }

 private:
  std::string path_;
  int dir_fd_ = -1;
};

// Copies the job data into tpfeed's standard input through a pipe, as fast as tpfeed reads it.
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

  // The bytes that tpfeed has read so far.
  long long taken() const {
    int queued = 0;
    if (pipe_ < 0 || ioctl(pipe_, FIONREAD, &queued) != 0) queued = 0;
    return written_ - queued;
  }

  // Moves what can be moved now without waiting; the end of the data closes the pipe.
  void step() {
    while (pipe_ >= 0) {
      if (off_ == len_) {
        if (source_end_) {
          close_pipe();
          return;
        }
        struct pollfd p = {source_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        ssize_t n = read(source_, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          source_end_ = true;  // a read error ends the data, as the end of the input does
          continue;
        }
        off_ = 0;
        len_ = static_cast<size_t>(n);
      }
      ssize_t w = write(pipe_, buf_ + off_, len_ - off_);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) return;
      if (w <= 0) {  // tpfeed reads no more: it has ended or failed
        close_pipe();
        return;
      }
      off_ += static_cast<size_t>(w);
      written_ += w;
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
  long long written_ = 0;
};
