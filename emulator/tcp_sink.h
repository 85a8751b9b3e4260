// The TCP side of the print-server emulator: a loopback listening socket, the connections it
// accepts, the record of what each receives (one file, or a file per connection in a folder), the
// answer to a poll string and a summary line per connection. Relies only on the platform's sockets.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

struct SinkOptions {
  std::string out_file;  // all connections, one after the other, into this file ("" = none)
  std::string out_dir;   // one file "conn-N.bin" per connection in this folder ("" = none)
  std::string poll;      // poll string to answer ("" = answer nothing)
  std::string response;  // sent back each time the poll string has been received
};

class TcpSink {
 public:
  explicit TcpSink(const SinkOptions &opt) : opt_(opt) {}
  ~TcpSink();
  TcpSink(const TcpSink &) = delete;
  TcpSink &operator=(const TcpSink &) = delete;

  // Listens on 127.0.0.1:port (0 = a free port chosen by the system) and opens the output file.
  // Returns 0, or -1 with a message on standard error.
  int start(uint16_t port);
  uint16_t port() const { return port_; }

  // Adds the descriptors to watch (the listening socket and every open connection).
  void add_pollfds(std::vector<pollfd> &fds) const;
  // Handles one ready descriptor that add_pollfds gave.
  void handle(const pollfd &p);
  // Ends every open connection (with its summary line) and stops listening.
  void stop();
  // Connections that have ended so far.
  int finished() const { return finished_; }

 private:
  struct Conn {
    int fd = -1;
    int number = 0;
    int out_fd = -1;  // per-connection file, or -1
    std::string peer, out_name;
    long long bytes = 0;
    int polls = 0;
    std::string tail;  // last bytes received, for a poll string split over reads
    double start = 0;
  };
  void accept_one();
  void read_from(Conn &c);
  void record(Conn &c, const char *data, size_t n);
  void answer_polls(Conn &c, const char *data, size_t n);
  void finish(Conn &c);

  SinkOptions opt_;
  int listen_fd_ = -1;
  int file_fd_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
  int finished_ = 0;
  std::vector<Conn> conns_;
};
