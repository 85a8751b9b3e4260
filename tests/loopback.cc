/*
 * Wraps IPv4 socket calls for the tests. A server side binds, by default to port 0, and
 * getsockname then tells which port the kernel picked, for a client to connect to. Calling listen
 * between binding and accepting is left to the caller, who also closes each descriptor returned.
 */
#include "tests/loopback.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

sockaddr_in address_of(const std::string &ip, int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int bound_socket(int type, const std::string &ip, int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // For malformed text inet_pton returns 0 and leaves errno alone, so EINVAL is set by hand.
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    // close may overwrite errno, so bind's reason is kept across it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int bound_loopback_socket(int *port) {
  int fd = bound_socket(SOCK_STREAM);
  if (fd < 0) throw std::runtime_error("bind");
  *port = local_port(fd);
  return fd;
}

sockaddr_in local_address(int fd) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return a;
}

int local_port(int fd) { return ntohs(local_address(fd).sin_port); }

int connect_to(const std::string &ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = address_of(ip, port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int accept_within_ms(int fd, int ms, sockaddr_in *peer) {
  pollfd p = {fd, POLLIN, 0};
  // A timeout gives 0 and an interrupted poll -1; both end the wait without a retry.
  if (poll(&p, 1, ms) != 1) return -1;
  sockaddr_in from = {};
  socklen_t len = sizeof from;
  int c = accept4(fd, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
  if (c >= 0 && peer != nullptr) *peer = from;
  return c;
}

bool send_all(int fd, const std::string &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // send may take only part: if 4 of 10 bytes go, the next call starts at offset 4 with 6 left.
    off += static_cast<size_t>(w);
  }
  return true;
}
