#include "link/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "log/job_log.h"
#include "util/clock.h"

ServerLink server_link;

namespace {

void close_and_forget(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

const int kLingerSeconds = 32767;
// Keep-alive on an idle connection: the first probe after a minute of silence, then one every 10
// seconds; six unanswered probes end the connection. A printer that stops reading is not idle (its
// system still answers the window probes), so it keeps the job waiting however long it takes.
const int kKeepIdle = 60;
const int kKeepInterval = 10;
const int kKeepCount = 6;

}  // namespace

bool wait_ready(int fd, short events, int seconds) {
  return wait_ready_until(fd, events, monotonic_ms() + static_cast<long long>(seconds) * 1000);
}

bool wait_ready_until(int fd, short events, long long deadline_ms) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    long long left = deadline_ms - monotonic_ms();
    if (left < 0) left = 0;
    struct timespec limit = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    int r = ppoll(&p, 1, &limit, nullptr);
    if (r >= 0 || errno != EINTR) return r > 0;
  }
}

void use_data_socket(int fd) { server_link.data_socket = fd; }
void close_data_socket() { close_and_forget(server_link.data_socket); }
void use_datagram_socket(int fd) { server_link.datagram_socket = fd; }
void close_datagram_socket() { close_and_forget(server_link.datagram_socket); }

int set_socket_options(int s) {
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) log_printf("         Can't set keepalive option\n");
  struct linger lg;
  lg.l_onoff = 1;
  lg.l_linger = kLingerSeconds;
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    log_printf("         Can't set socket linger option\n");
  // Urgent data from the server (telnet-speaking ports send it) is read as ordinary data, so it can
  // never leave a wait that saw it pending in front of a read with nothing to give.
  setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
  // How soon keep-alive notices a silent peer that has gone away (see kKeepIdle). Best effort.
  setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval);
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  return 0;
}

void abort_on_close(int s) {
  struct linger abort_now = {1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
}

int read_within(int fd, void *buf, int size, int seconds) {
  if (seconds <= 0) return 0;
  // Ordinary data only: with urgent data read inline there is nothing else a read could return.
  if (!wait_ready(fd, POLLIN, seconds)) {
    errno = EINTR;
    return -1;
  }
  return static_cast<int>(read(fd, buf, size > 0 ? static_cast<size_t>(size) : 0));
}

int accept_within(int s, sockaddr *addr, socklen_t *len, int seconds) {
  const int saved = errno;  // a time-out leaves errno as it was
  if (!wait_ready(s, POLLIN, seconds > 0 ? seconds : 0)) {
    errno = saved;
    return -1;
  }
  return accept(s, addr, len);
}
