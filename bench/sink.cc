// The discarding loopback sink of the transfer benchmark: listens on 127.0.0.1 at the given port,
// takes every connection and throws its bytes away as they come, without copying them out of the
// kernel (a receive with MSG_TRUNC, which TCP takes as "discard"), and closes a connection when
// its sender has ended it. So the sink costs every sender the same and as little as it can: what a
// run measures is the sender and the loopback. Prints its port's number once it listens; ends on
// SIGTERM or SIGINT.
//   sink PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sink PORT\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port <= 0 || port > 65535 || bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
      listen(listener, 64) != 0) {
    std::perror("sink");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::vector<pollfd> fds = {{listener, POLLIN, 0}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("sink");
      return 1;
    }
    for (size_t i = fds.size(); i-- > 1;) {
      if (fds[i].revents == 0) continue;
      // MSG_TRUNC with a null buffer: the bytes are dropped where they are, up to this many a call.
      const ssize_t got = recv(fds[i].fd, nullptr, size_t{1} << 30, MSG_TRUNC | MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      close(fds[i].fd);
      fds.erase(fds.begin() + static_cast<long>(i));
    }
    if (fds[0].revents != 0) {
      const int c = accept(listener, nullptr, nullptr);
      if (c >= 0) fds.push_back({c, POLLIN, 0});
    }
  }
}
