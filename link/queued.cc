#include "link/queued.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "link/net.h"
#include "link/retry.h"
#include "link/status.h"
#include "link/wire.h"
#include "log/job_log.h"
#include "util/clock.h"

QueueLink queue_link;

namespace {

const int kAcceptSeconds = 60;  // wait for the server to connect back
const int kStatusSeconds = 1;   // then wait this long for a status block
const int kAnswerSeconds = 10;  // the server answers a queue request within this time
const int kSocketPause = 10;    // pause after a failed datagram socket
const int kPortBase = 2048;     // first local port: (pid mod 1000) + kPortBase
const int kLastPort = 65534;
const int kLoggedFailures = 3;                               // socket failures of one call that are logged
const int kAddrLen = static_cast<int>(sizeof(sockaddr_in));  // 16

// Milliseconds that stand for one second of the three waits above (see set_queue_ms_per_second).
long long ms_per_second = 1000;

int ms_left(long long deadline) {
  long long left = deadline - monotonic_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits up to 60 seconds for the server's connection on the listening socket. A connection from
// any other address is closed at once and the wait goes on within the same 60 seconds. True with
// server_link.data_socket connected to the server.
bool accept_server() {
  const long long deadline = monotonic_ms() + kAcceptSeconds * ms_per_second;
  for (;;) {
    int left = ms_left(deadline);
    if (left == 0) return false;
    queue_link.peer_address = {};
    socklen_t len = kAddrLen;
    errno = 0;  // a time-out leaves errno alone, a failed accept sets it
    int s = accept_within(server_link.listen_socket, reinterpret_cast<sockaddr *>(&queue_link.peer_address), &len,
                          (left + 999) / 1000);
    if (s < 0) {
      // A connection that went away before it was accepted does not end the wait.
      if (errno == ECONNABORTED || errno == EPROTO || errno == EINTR) continue;
      return false;
    }
    if (queue_link.peer_address.sin_family == AF_INET &&
        queue_link.peer_address.sin_addr.s_addr == settings.server_address) {
      use_data_socket(s);
      return true;
    }
    close(s);
  }
}

}  // namespace

void set_queue_ms_per_second(int ms) { ms_per_second = ms > 0 ? ms : 1000; }

int connect_queued() {
  for (;;) {
    // Each pass binds a new port and sends a new request; the previous pass's sockets are done.
    if (server_link.listen_socket >= 0) {
      close(server_link.listen_socket);
      server_link.listen_socket = -1;
    }
    close_datagram_socket();
    if (tcp_open() == -1) std::exit(1);
    // Listening before the request goes out: a server may connect back the moment it answers.
    listen(server_link.listen_socket, 1);
    if (queue_print_job(settings.job_id != nullptr ? settings.job_id : "") < 0) std::exit(1);

    if (accept_server()) return 0;

    std::memset(queue_link.status_block, 0, sizeof queue_link.status_block);
    if (receive_datagram(server_link.datagram_socket, queue_link.status_block, wire::kStatusSize, kStatusSeconds) > 0) {
      switch (report_server_status(queue_link.status_block)) {
        case -1:
        case 0:
          write_error("connection failed, rejected");
          return -1;
        case -2:
          write_error("connection failed, operator deleted");
          return kOperatorDeleted;
        default:
          break;  // informational: a new pass
      }
    }
  }
}

int tcp_open() {
  const int entry = server_link.failures;
  queue_link.listen_address = {};
  queue_link.listen_address.sin_family = AF_INET;
  queue_link.listen_address.sin_addr.s_addr = htonl(INADDR_ANY);
  int port = static_cast<int>(getpid() % 1000) + kPortBase;

  for (;;) {
    server_link.listen_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (server_link.listen_socket >= 0) break;
    if (server_link.failures < entry + kLoggedFailures) write_error("no tcp socket");
    if (tries_exhausted()) {
      write_error("tpfeed error termination");
      return -1;
    }
    idle_time(server_link.failures);
  }

  set_socket_options(server_link.listen_socket);

  for (;;) {
    queue_link.listen_address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(server_link.listen_socket, reinterpret_cast<const sockaddr *>(&queue_link.listen_address), kAddrLen) ==
        0) {
      log_step("local tcp port = %d\n", port);
      return 0;
    }
    if (errno != EADDRINUSE && errno != EADDRNOTAVAIL) {
      write_error("bind failed");
      return -1;
    }
    if (port >= kLastPort) {
      write_error("all ports in use");
      return -1;
    }
    ++port;
  }
}

int queue_print_job(const char *id) {
  const int entry = server_link.failures;
  if (id == nullptr) id = "";

  // The system's host name; the request carries its first 16 characters.
  char host[256];
  if (gethostname(host, sizeof host) != 0) host[0] = '\0';
  host[sizeof host - 1] = '\0';

  wire::QueueRequest req;
  req.host = host;
  req.job_id = id;
  req.service = settings.service;
  req.local_port = ntohs(queue_link.listen_address.sin_port);
  req.phy_port = ntohs(settings.physical_port);
  req.tcp_port = ntohs(settings.tcp_port);
  std::memset(queue_link.request, 0, sizeof queue_link.request);
  wire::encode_queue_request(req, queue_link.request);

  log_step("Job request id = %s\n", id);

  if (settings.dump_datagrams != 0) {
    log_printf("Queue Request:\n");
    dumphex(queue_link.request, wire::kRequestSize);
  }

  queue_link.server_queue_address = {};
  queue_link.server_queue_address.sin_family = AF_INET;
  queue_link.server_queue_address.sin_addr.s_addr = settings.server_address;
  queue_link.server_queue_address.sin_port = htons(wire::kQueuePort);

  for (;;) {
    server_link.datagram_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (server_link.datagram_socket >= 0) break;
    if (server_link.failures < entry + kLoggedFailures) write_error("no socket available");
    if (tries_exhausted()) return -1;
    sleep_fully(kSocketPause);
  }
  log_flush();

  for (;;) {
    if (send_datagram(server_link.datagram_socket, queue_link.request, wire::kRequestSize) < 0) {
      close_datagram_socket();
      write_error("write failed on UDP socket");
      return -1;
    }
    int answer = process_server_response();
    if (answer == wire::kQueued) {
      log_step("Job queued successfully\n");
      return 0;
    }
    int final_reason = print_reject_message(answer);
    int exhausted = tries_exhausted();  // counted in every case
    if (final_reason != 0 || exhausted != 0) {
      write_error("unable to queue job");
      return -1;
    }
    idle_time(server_link.failures);
  }
}

int process_server_response() {
  std::memset(queue_link.status_block, 0, sizeof queue_link.status_block);
  if (receive_datagram(server_link.datagram_socket, queue_link.status_block, wire::kStatusSize, kAnswerSeconds) == -1) {
    if (errno == EINTR) return -2;
    write_error("error on receive from UDP socket");
    return -1;
  }
  unsigned type = queue_link.status_block[wire::kStType];
  unsigned reason = queue_link.status_block[wire::kStReason];
  if (type == wire::kQueued) return wire::kQueued;
  log_step("Rpt Type: %x, Reject Reason: %x\n", type, reason);
  return static_cast<int>(reason);
}

int send_datagram(int s, const void *dg, int len) {
  return static_cast<int>(sendto(s, dg, len > 0 ? static_cast<size_t>(len) : 0, 0,
                                 reinterpret_cast<const sockaddr *>(&queue_link.server_queue_address), kAddrLen));
}

int receive_datagram(int s, void *buf, int size, int seconds) {
  const long long deadline = monotonic_ms() + (seconds > 0 ? seconds : 0) * ms_per_second;
  const size_t cap = size > 0 ? static_cast<size_t>(size) : 0;
  for (;;) {
    if (!wait_ready_until(s, POLLIN | POLLPRI, deadline)) {
      errno = EINTR;
      return -1;
    }
    // Look at the sender first: a datagram from anyone but the server is dropped unseen, and
    // the caller's buffer only ever receives the server's bytes.
    unsigned char first;
    socklen_t len = kAddrLen;
    queue_link.datagram_sender = {};
    if (recvfrom(s, &first, 1, MSG_PEEK, reinterpret_cast<sockaddr *>(&queue_link.datagram_sender), &len) < 0)
      return -1;
    if (queue_link.datagram_sender.sin_family != AF_INET ||
        queue_link.datagram_sender.sin_addr.s_addr != settings.server_address) {
      recv(s, &first, 1, 0);
      continue;
    }
    len = kAddrLen;
    ssize_t n = recvfrom(s, buf, cap, 0, reinterpret_cast<sockaddr *>(&queue_link.datagram_sender), &len);
    if (n < 0) return -1;
    int got = static_cast<int>(n);
    if (settings.dump_datagrams != 0) {
      log_printf("DG (%d bytes) Received:\n", got);
      dumphex(buf, got);
      log_printf("From:\n");
      dumphex(&queue_link.datagram_sender, static_cast<int>(len));
    }
    // An empty datagram answers nothing: the wait goes on for the rest of its time, so an early
    // re-send cannot get the job queued twice.
    if (got == 0) continue;
    return got;
  }
}
