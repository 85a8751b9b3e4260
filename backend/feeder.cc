#include "backend/feeder.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

struct pollfd Feeder::want() const {
  if (pipe_ < 0) return {-1, 0, 0};
  if (off_ < len_) return {pipe_, POLLOUT, 0};
  if (!source_end_) return {source_, POLLIN, 0};
  return {-1, 0, 0};
}

long long Feeder::taken() const {
  int queued = 0;
  if (pipe_ < 0 || ioctl(pipe_, FIONREAD, &queued) != 0) queued = 0;
  return written_ - queued;
}

bool Feeder::caught_up() const {
  if (pipe_ < 0 || source_end_) return true;
  if (off_ < len_) return false;
  struct pollfd p = {source_, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

void Feeder::source_ended() {
  // A file's next copy reads it again from its start; a stream that cannot go back has ended.
  if (--copies_left_ > 0 && lseek(source_, 0, SEEK_SET) == 0) return;
  source_end_ = true;
}

void Feeder::step() {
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
      if (n < 0) {
        source_end_ = true;  // a read error ends the data, as the end of the input does
        continue;
      }
      if (n == 0) {
        source_ended();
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

void Feeder::close_pipe() {
  if (pipe_ >= 0) close(pipe_);
  pipe_ = -1;
}
