// The TCP side of the print-server emulator: a loopback listening socket, the connections it accepts
// or is handed (connections back), the record of what each receives (one file, or a file each in a
// folder), the answer to a poll string, the faults played on them, and a summary line per
// connection. Relies only on sockets.
#pragma once

#include <poll.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// What the emulator does wrong on one connection.
struct Fault {
  enum Kind {
    kNone,        // ok: reads everything and closes at the job's end
    kGreet,       // greet:TEXT: sends TEXT at once, then as ok
    kCloseNow,    // close: closes at once
    kResetNow,    // reset: resets at once
    kResetAfter,  // reset:N: reads N bytes, then resets
    kCloseAfter,  // close:N: reads N bytes, then closes (the system resets when bytes are unread)
    kPollClose,   // pollclose: closes when the poll string has come in
    kUrgent,      // urgent: sends one urgent byte at once, then as ok
    kStall,       // stall:N[:S]: reads N bytes, then stops reading for good or for S seconds
    kNoClose,     // noclose: reads everything, and keeps the connection open after the job's end
  } kind = kNone;
  long bytes = 0;    // N
  int seconds = 0;   // S (0: for good)
  std::string text;  // TEXT
  std::string word;  // as given, for the summary line
};

// The items of a comma-separated list, each read by parse(item, &value) (false refuses the list);
// *out is set only when every item was taken. An empty text is one empty item.
template <class T, class Parse>
bool parse_list(const std::string &text, Parse parse, std::vector<T> *out) {
  std::vector<T> items;
  for (size_t from = 0;;) {
    const size_t comma = text.find(',', from);
    T item;
    if (!parse(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from), &item)) return false;
    items.push_back(item);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  *out = std::move(items);
  return true;
}

// A word that stands alone in a list (one that takes no argument): the value that table gives it in
// *out. False when the table has no such word.
template <class T>
bool plain_word(const std::string &word, std::initializer_list<std::pair<const char *, T>> table, T *out) {
  for (const auto &[name, value] : table) {
    if (word == name) {
      *out = value;
      return true;
    }
  }
  return false;
}

// Reads s as a decimal number from lo to hi: digits only (no sign, no blanks). false otherwise.
bool parse_count(const std::string &s, long lo, long hi, long *out);

// Binds fd to address (network byte order) and port (0: any free one); the port it got in *bound.
// 0, or -1 with errno set.
int bind_to(int fd, uint32_t address, uint16_t port, uint16_t *bound);

// Parses "ok", "greet:TEXT", "close", "reset", "reset:N", "close:N", "pollclose", "urgent",
// "stall:N", "stall:N:S" or "noclose", or several of them separated by commas: the first applies
// to the first connection, the next to the next one, and connections after the last are ok.
bool parse_faults(const char *text, std::vector<Fault> *faults);

struct SinkOptions {
  std::string out_file;       // all connections, one after the other, into this file ("" = none)
  std::string out_dir;        // one file "conn-N.bin" per connection in this folder ("" = none)
  std::string poll;           // poll string to answer ("" = answer nothing)
  std::string response;       // sent back each time the poll string has been received
  std::vector<Fault> faults;  // faults[i] for connection i + 1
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
    Fault fault;
    bool held = false;         // noclose: the job has ended, the connection stays open
    double stalled_until = 0;  // stall: not read before this time (-1: never again)
  };
  // True when the connection is not to be read now.
  static bool resting(const Conn &c);
  void accept_one();
  void add_conn(int fd, const std::string &peer, bool back);
  void read_from(Conn &c);
  void record(Conn &c, const char *data, size_t n);
  void answer_polls(Conn &c, const char *data, size_t n);
  void finish(Conn &c, const char *how = nullptr);
  void reset(Conn &c);

  SinkOptions opt_;
  int listen_fd_ = -1;
  int file_fd_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
  int finished_ = 0;
  std::vector<Conn> conns_;
};
