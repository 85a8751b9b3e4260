#include "link/direct.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

    if (connect(server_link.data_socket, reinterpret_cast<const sockaddr *>(&server), server_len) != 0) {
      log_step("%s errno = %d.\n", kConnectFailed, errno);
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
