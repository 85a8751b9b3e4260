// A scripted print server for the tests of queued mode: takes queue requests on UDP port 2049 of
// a loopback address of its own (the first free one of 127.0.0.2 to 127.0.0.249, so that tests,
// and whole test runs, go on side by side), answers each by a script, sends further status blocks, connects back
// to the port named in the request and records what arrives; it can also take the direct TCP
// connection of the fallback (a FakeServer on the same address). Runs in one thread of the test
// process; relies on nothing of the program under test, and every wait is bounded.
//
//   FakeQueueServer srv({.replies = {Reply::block(0x40, 0)}});
//   ... run the program against srv.address() ...
//   ASSERT_TRUE(srv.wait_back_done(10));
//   EXPECT_EQ(srv.back_data(), "...");
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake_server.h"

// The address from which the tests' strangers send datagrams and connect.
inline const char kStrangerAddress[] = "127.0.0.250";

// The fields of a 70-byte status block, laid out by status_block() byte by byte.
struct BlockFields {
  uint8_t type = 0x40;
  uint8_t reason = 0;
  uint16_t interval = 0;
  std::string host = "fakesrv";
  std::string job = "";
  std::string service = "LPT1";
  uint16_t tcp_port = 9100;
  uint16_t phy_port = 1;
  uint16_t entries = 1;
  uint16_t queue_no = 0;
  uint16_t port_pos = 1;
  uint16_t gen_pos = 1;
};
// The 70 bytes of a status block (texts cut to 17 bytes, numbers most significant byte first).
std::string status_block(const BlockFields &f);

// The server's answer to one queue request.
struct Reply {
  enum Kind { kBlock, kSilent, kEmpty } kind = kBlock;
  std::string bytes;  // the datagram, for kBlock
  static Reply block(int type, int reason);
  static Reply silent() { return {kSilent, ""}; }
  static Reply empty() { return {kEmpty, ""}; }
};

enum class Back {
  kNone,                // never connect back
  kServer,              // connect back from the server's own address
  kStrangerThenServer,  // first from kStrangerAddress (waits until the program closes it), then as kServer
};

struct QueueScript {
  std::vector<Reply> replies = {Reply::block(0x40, 0)};  // reply i answers request i; the last repeats
  bool stranger_datagram = false;  // before each reply, a final reject (12) from kStrangerAddress
  std::vector<std::string> later = {};  // status blocks sent right after an answer of type 0x40
  Back back = Back::kServer;       // what follows an answer of type 0x40
  bool direct = false;             // also take direct TCP connections (port: direct_port())
};

class FakeQueueServer : NoCopy {
 public:
  // Binds UDP port 2049 (and, for direct, a TCP port) on a free address; throws when none is free.
  explicit FakeQueueServer(QueueScript script);
  ~FakeQueueServer();  // stops the thread and closes everything

  const std::string &address() const { return address_; }
  int direct_port() const { return direct_ ? direct_->port() : 0; }
  // Every queue request received, as sent, and every datagram sent to the program.
  std::vector<std::string> requests() const;
  std::vector<std::string> sent() const;
  // Waits until the connection back has ended (the program closed it); false on the time limit.
  bool wait_back_done(double timeout_s);
  // Waits until a direct connection has ended; false on the time limit.
  bool wait_direct_done(double timeout_s);
  std::string back_data() const;
  std::string direct_data() const;
  // The stranger's connection back was closed by the program (end of stream or reset).
  bool stranger_closed() const;
  // Something went wrong in the server itself (a connect back that never got through ...).
  std::string trouble() const;

 private:
  void loop();
  void answer(const std::string &request, const sockaddr_in &from);
  void connect_back(int port);
  int connect_from(const char *source, int port);
  std::string read_to_end(int fd, bool *ended);
  bool stopping() const;

  std::string address_;
  QueueScript script_;
  int udp_ = -1;
  std::unique_ptr<FakeServer> direct_;  // the direct connection's server, on the same address
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_, sent_;
  std::string back_data_, trouble_;
  bool back_done_ = false, stranger_closed_ = false;
  std::thread thread_;
};
