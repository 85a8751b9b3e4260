#include "driver/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/net.h"
#include "log/job_log.h"

namespace {

const size_t kChunk = 4096;

struct ChannelState {
  int fd = -1;
  bool passed_any = false;  // the log has said that the server's bytes are passed on
  bool full_noted = false;  // the log has said that a message was dropped
};
ChannelState channel;

// The descriptor that value names when it is an open message socket above 2; -1 otherwise.
int channel_fd_of(const char *value) {
  long n = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > 100000) return -1;
    n = n * 10 + (*p - '0');
  }
  if (n <= STDERR_FILENO || n > 100000) return -1;
  const int fd = static_cast<int>(n);
  struct stat st;
  int type = 0;
  socklen_t len = sizeof type;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_SEQPACKET)
    return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);  // the filter commands get no part of it
  return fd;
}

// Sends one message without waiting. False when it did not go (full, or the reader is gone, which
// ends the channel).
bool send_message(char kind, const char *body, size_t n) {
  if (channel.fd < 0) return false;
  char msg[1 + kChunk];
  msg[0] = kind;
  std::memcpy(msg + 1, body, n);
  for (;;) {
    if (send(channel.fd, msg, n + 1, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
      close(channel.fd);
      channel.fd = -1;
    }
    return false;
  }
}

}  // namespace

void open_channel() {
  const char *value = secure_getenv("TPFEED_CHANNEL_FD");
  if (value == nullptr || value[0] == '\0') return;
  channel.fd = channel_fd_of(value);
  if (channel.fd < 0) log_printf("TPFEED_CHANNEL_FD ignored: not an open message socket above 2\n");
}

bool channel_open() { return channel.fd >= 0; }

void pass_on(const char *bytes, size_t n) {
  if (channel.fd < 0 || n == 0) return;
  if (!channel.passed_any) {
    channel.passed_any = true;
    log_step("Server sent data during the job: passed on to the back channel\n");
  }
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t len = n - at < kChunk ? n - at : kChunk;
    if (send_message(kChannelServerBytes, bytes + at, len)) continue;
    if (!channel.full_noted && channel.fd >= 0) {
      channel.full_noted = true;
      log_step("Back channel full: %zu bytes the server sent were not passed on\n", len);
    }
  }
}

void report_sent(int64_t n) {
  char body[32];
  const int len = std::snprintf(body, sizeof body, "%lld", static_cast<long long>(n));
  send_message(kChannelSent, body, static_cast<size_t>(len));
}

WaitEnd wait_readable(int fd) {
  bool watch_server = true;
  for (;;) {
    const int server = channel.fd >= 0 && watch_server ? server_link.data_socket : -1;
    const WaitEnd w = wait_on(fd, POLLIN, -1, server);
    if (w != WaitEnd::kOther) return w;
    // A connection that failed or ended keeps its news for whoever writes or checks it next.
    struct pollfd p = {server, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      watch_server = false;
      continue;
    }
    char buf[kChunk];
    const ssize_t got = recv(server, buf, sizeof buf, MSG_DONTWAIT);
    if (got > 0) {
      pass_on(buf, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      watch_server = false;
    }
  }
}

void reset_channel() { channel = ChannelState{}; }
