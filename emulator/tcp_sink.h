// The TCP side of the print-server emulator: a loopback listening socket, the connections it accepts
// or is handed (connections back), the record of what each receives (one file, or a file each in a
// folder), the answer to a poll string and a summary line per connection. Relies only on sockets.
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

  // Listens on address:port (address in network byte order, port 0 = a free port chosen by the
  // system) and opens the output file. Returns 0, or -1 with a message on standard error.
  int start(uint32_t address, uint16_t port);
  uint16_t port() const { return port_; }

  // Takes over a connected socket as one more connection (numbered, recorded and summed up like an
  // accepted one); its summary line says "back to PEER".
  void adopt(int fd, const std::string &peer);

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
    bool back = false;  // made by the emulator (a connection back), not accepted
    long long bytes = 0;
    int polls = 0;
    std::string tail;  // last bytes received, for a poll string split over reads
    double start = 0;
  };
  void accept_one();
  void add_conn(int fd, const std::string &peer, bool back);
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
