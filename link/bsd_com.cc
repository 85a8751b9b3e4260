#include "link/bsd_com.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "config/jobstate.h"
#include "driver/filter.h"
#include "link/queue.h"
#include "link/retry.h"
#include "log/unixlog.h"
#include "util/clock.h"
#include "util/io.h"

namespace {

const int kLingerSeconds = 32767;
const int kStabilityBuffer = 1024;
// Keep-alive on an idle connection: the first probe after a minute of silence, then one every 10
// seconds; six unanswered probes end the connection. A printer that stops reading is not idle (its
// system still answers the window probes), so it keeps the job waiting however long it takes.
const int kKeepIdle = 60;
const int kKeepInterval = 10;
const int kKeepCount = 6;

// Waits at most seconds for fd to become ready for events; true when it did. A failed wait and
// the time limit count as not ready; a signal that was handled and returned (a cancel held off)
// does not shorten the wait.
bool wait_ready(int fd, short events, int seconds) {
  struct pollfd p = {fd, events, 0};
  const long long end = monotonic_ms() + static_cast<long long>(seconds) * 1000;
  for (;;) {
    long long left = end - monotonic_ms();
    if (left < 0) left = 0;
    struct timespec limit = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    int r = ppoll(&p, 1, &limit, nullptr);
    if (r >= 0 || errno != EINTR) return r > 0;
  }
}

// A process started with a standard stream closed would get that descriptor for its socket, and
// the data stream (standard input) would then read from the connection. Moves such a socket up.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  if (moved < 0) return fd;
  close(fd);
  return moved;
}

}  // namespace

int connect_bsd() {
  if (do_queue != 0) return connect_queued();
  return connect_direct();
}

int connect_direct() {
  zero_str(&serv_tmp_addr, static_cast<int>(sizeof serv_tmp_addr));
  serv_tmp_addr.sin_family = AF_INET;
  serv_tmp_addr.sin_addr.s_addr = target_address;
  serv_tmp_addr.sin_port = target_tport;  // network byte order already

  if (target_tport == 0) {
    write_error("no TCP port specified");
    return -1;
  }

  for (;;) {
    conskt = above_standard_streams(socket(AF_INET, SOCK_STREAM, 0));
    if (conskt < 0) {
      int err = errno;
      if (attempt_number < 2) {
        log_step("Socket failed. errno = %d.\n", err);
        write_error("No direct connect tcp socket");
      }
      if (tries_exhausted()) {
        write_error("tpfeed termination: cannot connect");
        return -1;
      }
      // The system is short of sockets or memory: give it the same pause as a refused connect.
      log_flush();
      idle_time(attempt_number);
      continue;
    }

    set_options(conskt);

    if (connect(conskt, reinterpret_cast<const sockaddr *>(&serv_tmp_addr), sizeof serv_tmp_addr) != 0) {
      log_step("Connect failed. errno = %d.\n", errno);
    } else {
      install_handler(SIGPIPE, sigpipe);
      if (connection_delay <= 0) return 0;
      // Stability wait: the server must keep the connection for connection_delay seconds. Data
      // (thrown away) and silence count as kept; a server that closes at once (a busy one does)
      // has not taken the job, and the attempt failed.
      char junk[kStabilityBuffer];
      int got = netread(conskt, junk, kStabilityBuffer, connection_delay);
      if (got > 0 || (got < 0 && errno == EINTR)) return 0;
      if (got == 0) {
        log_step("Server closed the connection during the stability wait.\n");
      } else {
        log_step("Stability read failed. errno = %d.\n", errno);
      }
    }

    if (tries_exhausted()) {
      write_error("can't connect to the printer. retries exhausted");
      return -1;  // this last socket stays open until the process ends
    }
    log_flush();
    close(conskt);
    conskt = -1;
    idle_time(attempt_number);
  }
}

int set_options(int s) {
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    log_printf("         Can't set keepalive option\n");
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

int netread(int fd, void *buf, int size, int seconds) {
  if (seconds <= 0) return 0;
  // Ordinary data only: with urgent data read inline there is nothing else a read could return.
  if (!wait_ready(fd, POLLIN, seconds)) {
    errno = EINTR;
    return -1;
  }
  return static_cast<int>(read(fd, buf, size > 0 ? static_cast<size_t>(size) : 0));
}

int l___accept(int s, sockaddr *addr, socklen_t *len, int seconds) {
  const int saved = errno;  // a time-out leaves errno as it was
  if (!wait_ready(s, POLLIN, seconds > 0 ? seconds : 0)) {
    errno = saved;
    return -1;
  }
  return accept(s, addr, len);
}

void sigpipe(int) {
  write_error_from_signal("circuit apparently dropped");
  remove_temporary_files();
  _exit(1);
}

void install_handler(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGHUP);
  sigaddset(&sa.sa_mask, SIGPIPE);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

int send_all(int fd, const void *data, size_t n) { return write_all(fd, data, n); }
