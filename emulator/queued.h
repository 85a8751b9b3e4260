// The queued side of the print-server emulator: queue requests on a UDP port of its loopback address,
// answered by a script of status blocks, and connections back to the port a request names, handed
// to the TCP sink to be recorded. Relies on link/wire for the datagram layouts and on tcp_sink.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "emulator/tcp_sink.h"
#include "link/wire.h"

// How one queue request is answered.
struct QueueStep {
  enum Kind {
    kQueued,   // queued (0x40), then a connection back at once
    kReject,   // rejected (0x80) with a reason
    kInfo,     // queued, then an informational block and no connection back (the job asks again)
    kDeleted,  // queued, then "deleted by an operator" (0xC0) and no connection back
    kSilent,   // no answer
    kOnce,     // queued, then one try to connect back at once, none again if it is refused
  } kind = kQueued;
  int reason = 0;  // for kReject: 0 to 255
};

// Parses a script: "queued", "once", "reject:N", "info", "deleted" or "silent", or several of them separated
// by commas. The first step answers a job's first request, the second its next one, and so on; the
// last step answers every later request, except "info", after which the job is queued. False (with
// the script left alone) for anything else.
bool parse_queue_script(const char *text, std::vector<QueueStep> *script);

class QueueServer {
 public:
  // save_dir: when not empty, every request and every block sent is written into it
  // (request-N.bin, answer-N.bin, report-N.bin for request N).
  QueueServer(std::vector<QueueStep> script, TcpSink &sink, std::string save_dir);
  ~QueueServer();
  QueueServer(const QueueServer &) = delete;
  QueueServer &operator=(const QueueServer &) = delete;

  // Binds the UDP socket to address:port (address in network byte order, port 0 = a free port).
  // Returns 0, or -1 with a message on standard error.
  int start(uint32_t address, uint16_t port);
  uint16_t port() const { return port_; }

  // Adds the descriptors to watch: the UDP socket and every connection back still being made.
  void add_pollfds(std::vector<pollfd> &fds) const;
  // Handles one ready descriptor that add_pollfds gave.
  void handle(const pollfd &p);
  // Milliseconds until a connection back is due to be tried (again); -1 when none is waiting.
  int due_in_ms() const;
  // Tries the connections back that are due.
  void run_due();
  // Gives up the connections back still being made and closes the UDP socket.
  void stop();

 private:
  // A connection back being made: tried every little while until it is accepted or the time is up.
  struct Back {
    int fd = -1;           // the connect in progress, or -1 between tries
    uint32_t to_addr = 0;  // network byte order
    uint16_t to_port = 0;  // host order
    int request = 0;       // the request it answers
    double next_try = 0;
    double give_up = 0;
    int last_error = 0;  // of the last try that got an answer
    bool done = false;   // made, or given up
  };
  void receive();
  // Answers one datagram as the script says and prints its summary line.
  void answer(const unsigned char *dg, long n, const struct sockaddr_in &from);
  // Answers a well-formed request; what was done, for the summary line.
  std::string respond(const wire::DecodedRequest &r, const struct sockaddr_in &from, int number);
  // Sends b with the given type and reason as the answer or report ("answer", "report") to request.
  void send_status(wire::StatusBlock b, int type, int reason, const struct sockaddr_in &to, const char *save_as,
                   int request);
  QueueStep step_for(const std::string &job);
  void send_block(const unsigned char *block, const struct sockaddr_in &to, const char *save_as, int request);
  void save(const char *kind, int request, const unsigned char *data, long n);
  void try_connect(Back &b, double now);
  void connected(Back &b);
  void failed(Back &b, int err, double now);

  std::vector<QueueStep> script_;
  TcpSink &sink_;
  std::string save_dir_;
  uint32_t address_ = 0;
  int fd_ = -1;
  uint16_t port_ = 0;
  int requests_ = 0;                  // requests received so far
  int queued_ = 0;                    // jobs queued so far: the server queue number of the next one
  std::map<std::string, int> asked_;  // requests seen per job (host name and job id)
  std::deque<std::string> jobs_;      // the jobs in asked_, oldest first
  std::vector<Back> backs_;
};
