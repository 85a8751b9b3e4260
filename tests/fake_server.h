// A scripted print server for the tests: listens on 127.0.0.1 (or another loopback address) on a
// free port, serves each accepted connection in a thread of the test process by a script, and
// records every byte it receives.
// Relies on nothing of the program under test. All its waits are bounded.
//
//   FakeServer srv(ConnScript().on_poll("?").answer({{"OK"}}));   // answer the first "?" with "OK"
//   ... run the program against srv.port() ...
//   ASSERT_TRUE(srv.wait_done(1));                           // connection 1 has ended
//   EXPECT_EQ(srv.received(0), "...");
//
//   FakeServer late(ConnScript(), Listen::kLater);   // refuses connections until late.listen_now()
//   FakeServer once(ConnScript().last_connection()); // takes one connection, then refuses
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_util.h"
#include "tests/loopback.h"

// One piece of an answer: sent delay_ms after the piece before it (the first: after the poll
// string arrived). Several pieces make an answer that arrives split, late, or after junk.
struct Piece {
  Piece(std::string b, int delay = 0) : bytes(std::move(b)), delay_ms(delay) {}
  std::string bytes;
  int delay_ms;
};
using Answer = std::vector<Piece>;

// What the server does on one connection, built by chaining:
//   ConnScript().greet("HELLO").on_poll("?").silence().answer({{"O"}, {"K", 300}})
// The default script accepts, reads everything and stays silent until the peer closes.
struct ConnScript {
  std::string greeting;     // sent as soon as the connection is accepted
  bool reset_now = false;   // then reset the connection at once (linger 0, close)
  bool close_now = false;   // or close it at once (an orderly end of stream)
  std::string poll;         // poll string to look for in the bytes received
  std::vector<Answer> answers;  // answers[k] answers the (k+1)-th poll string; empty or missing: silence
  long close_at = -1;       // close the connection once this many bytes arrived (-1: never)
  long pause_at = -1;       // stop reading once this many bytes arrived ...
  int pause_ms = 0;         // ... for this long
  bool last = false;        // stop listening once this connection is accepted (later ones are refused)
  int end_reset_ms = -1;    // when the peer ends its stream, reset the connection this long after (-1: close)
  bool reset_after_pause = false;  // reset the connection when the pause ends, without reading on

  ConnScript &greet(std::string bytes) { greeting = std::move(bytes); return *this; }
  ConnScript &reset() { reset_now = true; return *this; }
  ConnScript &close() { close_now = true; return *this; }
  ConnScript &on_poll(std::string p) { poll = std::move(p); return *this; }
  // The answer to the next poll string seen (the first call answers the first one, ...).
  ConnScript &answer(Answer a) { answers.push_back(std::move(a)); return *this; }
  ConnScript &silence() { return answer({}); }
  ConnScript &close_after(long n) { close_at = n; return *this; }
  ConnScript &pause_after(long n, int ms) { pause_at = n; pause_ms = ms; return *this; }
  ConnScript &last_connection() { last = true; return *this; }
  // A printer that reads the whole job and resets at its end, ms after the peer's end of stream.
  ConnScript &reset_at_end(int ms) { end_reset_ms = ms; return *this; }
  // A printer that stops reading after n bytes and resets ms later, with the rest unread.
  ConnScript &reset_after(long n, int ms) { pause_at = n; pause_ms = ms; reset_after_pause = true; return *this; }
};

// Whether the server listens from the start, or refuses connections until listen_now().
enum class Listen { kNow, kLater };

class FakeServer : NoCopy {
 public:
  // Connection i plays scripts[i], the last script repeating for later connections.
  explicit FakeServer(std::vector<ConnScript> scripts = {ConnScript{}}, Listen when = Listen::kNow,
                      const std::string &address = "127.0.0.1");
  explicit FakeServer(ConnScript script, Listen when = Listen::kNow)
      : FakeServer(std::vector<ConnScript>{std::move(script)}, when) {}
  ~FakeServer();  // stops: closes every connection and joins the threads

  int port() const { return port_; }
  std::string port_str() const { return std::to_string(port_); }
  // Starts listening (for Listen::kLater): until then a connection attempt is refused.
  void listen_now();

  // Waits until at least n connections were accepted and all of them have ended (the peer closed,
  // or the script closed or reset it). False when that did not happen within timeout_s.
  bool wait_done(int n, double timeout_s = 20);
  // Connections accepted so far.
  int connections() const;
  // The bytes connection i has received so far ("" for a connection not made).
  std::string received(int i) const;
  // How many poll strings connection i has seen so far.
  int polls_seen(int i) const;

 private:
  struct Conn {
    int fd = -1;
    bool done = false;
    std::string data;
    int polls = 0;
  };
  void accept_loop();
  void serve(Conn *c, const ConnScript &script);

  std::vector<ConnScript> scripts_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port where nothing listens: a connection attempt is refused. The port stays bound
// (without listening) while the object lives, so no other test can take it meanwhile.
class ClosedPort : NoCopy {
 public:
  ClosedPort();
  ~ClosedPort();
  int port() const { return port_; }
  std::string port_str() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that never answers a connection attempt: it listens with a queue of one, filled
// by connections that are never accepted, so the system drops every new attempt's first packet
// unanswered (as a firewall that drops packets does). Throws when the queue cannot be filled.
class SilentPort : NoCopy {
 public:
  SilentPort();
  ~SilentPort();
  int port() const { return port_; }
  std::string port_str() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// One run of a program variant against a server on 127.0.0.1, in a fresh folder:
//   PROG 127.0.0.1 job1 -pc PORT [-ld] lognm=<folder>/job.log WORDS...
// with input on standard input (PORT left out when empty; -ld only when keep_log).
JobRun run_job(const std::string &port, const std::vector<std::string> &words, const std::string &input = "",
               bool keep_log = true, const std::string &prog = "tpfeed_t", int timeout_s = 60);
