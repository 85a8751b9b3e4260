#include "link/direct.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/settings.h"
#include "link/address.h"
#include "link/net.h"
#include "link/retry.h"
#include "log/job_log.h"
#include "log/log_texts.h"

namespace {

const int kStabilityBuffer = 1024;

// A process started with a standard stream closed would get that descriptor for its socket, and
// the data stream (standard input) would then read from the connection. Moves such a socket up.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
  if (moved < 0) return fd;
  close(fd);
  return moved;
}

// Connects s to the server, waiting at most seconds for its answer (0: as long as the system
// tries). 0: connected; otherwise errno tells why, ETIMEDOUT with *no_answer set when the limit
// ran out. A signal that was handled and returned does not shorten the wait.
int connect_within(int s, const sockaddr *to, socklen_t len, int seconds, bool *no_answer) {
  *no_answer = false;
  if (seconds <= 0) return connect(s, to, len);
  const int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return connect(s, to, len);
  int r = connect(s, to, len);
  if (r != 0 && errno == EINPROGRESS) {
    if (!wait_ready(s, POLLOUT, seconds)) {
      *no_answer = true;
      errno = ETIMEDOUT;
      r = -1;
    } else {
      // Connected when the handshake came through, as a blocking connect would say: a reset
      // that follows it (a connection that is closed now, but whose handshake set its options or
      // measured its round trip) is the data path's to find, so its error is left pending.
      struct tcp_info info = {};
      socklen_t info_len = sizeof info;
      int err = 0;
      socklen_t err_len = sizeof err;
      const bool known = getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0;
      const bool handshake = known && info.tcpi_state != TCP_SYN_SENT &&
                             (info.tcpi_state != TCP_CLOSE || info.tcpi_options != 0 || info.tcpi_rtt != 0);
      if (!handshake && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
      // A reset comes only after the handshake: the connection was made, and the data path finds
      // it gone (as it does when the reset comes a moment later).
      if (err == ECONNRESET) err = 0;
      errno = err;
      r = err == 0 ? 0 : -1;
    }
  }
  const int saved = errno;
  fcntl(s, F_SETFL, flags);
  errno = saved;
  return r;
}

// The server as the log names it: its address and port.
void server_words(char *out, size_t size, const sockaddr_storage &server) {
  char text[sizeof settings.server_text] = "";
  if (server.ss_family == AF_INET6 && settings.server_text[0] != '\0') {
    std::snprintf(text, sizeof text, "%s", settings.server_text);
  } else if (server.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&server)->sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&server)->sin_addr, text, sizeof text);
  }
  std::snprintf(out, size, "%s port %d", text, ntohs(settings.tcp_port));
}

}  // namespace

int connect_direct() {
  // The address connected to, of either family.
  sockaddr_storage server;
  const socklen_t server_len = target_socket_address(&server, settings.tcp_port);

  if (settings.tcp_port == 0) {
    write_error("no TCP port specified");
    return -1;
  }

  for (;;) {
    use_data_socket(above_standard_streams(socket(server.ss_family, SOCK_STREAM, 0)));
    if (server_link.data_socket < 0) {
      int err = errno;
      if (server_link.failures < 2) {
        log_step("%s errno = %d.\n", kSocketFailed, err);
        write_error("No direct connect tcp socket");
      }
      if (tries_exhausted()) {
        write_error("tpfeed termination: cannot connect");
        return -1;
      }
      // The system is short of sockets or memory: give it the same pause as a refused connect.
      log_flush();
      idle_time(server_link.failures);
      continue;
    }

    set_socket_options(server_link.data_socket);

    bool no_answer = false;
    if (connect_within(server_link.data_socket, reinterpret_cast<const sockaddr *>(&server), server_len,
                       settings.connect_timeout, &no_answer) != 0) {
      if (no_answer) {
        char who[128];
        server_words(who, sizeof who, server);
        log_step("%s%s within %d s\n", kConnectNoAnswer, who, settings.connect_timeout);
      } else {
        log_step("%s errno = %d.\n", kConnectFailed, errno);
      }
    } else {
      if (settings.connect_delay <= 0) return 0;
      // Stability wait: the server must keep the connection for settings.connect_delay seconds.
      // Data (thrown away) and silence count as kept; a server that closes at once (a busy one
      // does) has not taken the job, and the attempt failed.
      char junk[kStabilityBuffer];
      int got = read_within(server_link.data_socket, junk, kStabilityBuffer, settings.connect_delay);
      if (got > 0 || (got < 0 && errno == EINTR)) return 0;
      if (got == 0) {
        log_step("%s\n", kClosedInStabilityWait);
      } else {
        log_step("%s errno = %d.\n", kStabilityReadFailed, errno);
      }
    }

    if (tries_exhausted()) {
      write_error("can't connect to the printer. retries exhausted");
      return -1;  // this last socket stays open until the process ends
    }
    log_flush();
    close_data_socket();
    idle_time(server_link.failures);
  }
}
