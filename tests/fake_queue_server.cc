/*
 * Plays the server side of a queued print dialogue from a script, so that tests can run a real
 * client against it. One background thread polls the UDP socket, records each request, sends the
 * scripted answer and, after an answer of type 0x40, may connect back over TCP and collect what
 * arrives. That work runs inside the polling thread, so further requests wait until the connection
 * back is over. The test thread reads the results through accessors that share one mutex with it,
 * and a byte in the stop pipe tells the thread to leave.
 */
#include "tests/fake_queue_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "tests/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kQueuePort = 2049;
const int kFirstHost = 2;    // server addresses 127.0.0.2 ...
const int kLastHost = 249;   // ... 127.0.0.249; 127.0.0.250 is the stranger's
const int kConnectTries = 250;     // 20 ms apart: the program listens only once it is queued
const int kReadIdleSeconds = 30;   // a connection silent this long is given up
const int kStrangerWaitSeconds = 10;

// Independent of the host's byte order: 9100 is 0x238C and is stored as 0x23, 0x8C. Both off and
// off + 1 must lie inside the string.
void put16(std::string &s, size_t off, uint16_t v) {
  s[off] = static_cast<char>(v >> 8);
  s[off + 1] = static_cast<char>(v & 0xFF);
}

// Writes a length byte and then the text: "fakesrv" gives 7 and seven bytes, a 20-byte text gives
// 16 and its first 17 bytes. That is at most 18 bytes, the distance between the offsets 2, 20, 38
// and 56, so neighbouring fields are never touched. Replacing n bytes by n keeps the block at its
// length.
void put_counted(std::string &s, size_t off, const std::string &text) {
  size_t n = std::min<size_t>(text.size(), 17);
  s[off] = static_cast<char>(std::min<size_t>(n, 16));
  s.replace(off + 1, n, text.substr(0, n));
}

}  // namespace

// Unused text bytes stay zero from the initial fill. The type must stay at offset 60, where
// answer() looks for it in the datagram it has sent.
std::string status_block(const BlockFields &f) {
  std::string s(70, '\0');
  put16(s, 0, f.interval);
  put_counted(s, 2, f.host);
  put_counted(s, 20, f.job);
  put_counted(s, 38, f.service);
  put16(s, 56, f.tcp_port);
  put16(s, 58, f.phy_port);
  s[60] = static_cast<char>(f.type);
  s[61] = static_cast<char>(f.reason);
  put16(s, 62, f.entries);
  put16(s, 64, f.queue_no);
  put16(s, 66, f.port_pos);
  put16(s, 68, f.gen_pos);
  return s;
}

Reply Reply::block(int type, int reason) {
  BlockFields f;
  f.type = static_cast<uint8_t>(type);
  f.reason = static_cast<uint8_t>(reason);
  return {kBlock, status_block(f)};
}

FakeQueueServer::FakeQueueServer(QueueScript script) : script_(std::move(script)) {
  // answer() indexes with replies.size() - 1, which would wrap round for an empty list.
  if (script_.replies.empty()) script_.replies.push_back(Reply::silent());
  // The loop stops at the first address that binds, so address_ then names the address udp_ is
  // bound to.
  for (int host = kFirstHost; host <= kLastHost && udp_ < 0; ++host) {
    address_ = "127.0.0." + std::to_string(host);
    udp_ = bound_socket(SOCK_DGRAM, address_.c_str(), kQueuePort);
  }
  if (udp_ < 0) throw std::runtime_error("no loopback address with UDP port 2049 free");
  if (script_.direct) direct_ = std::make_unique<FakeServer>(std::vector<ConnScript>{}, Listen::kNow, address_);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because loop() uses the socket, the pipe and the script without a lock.
  thread_ = std::thread([this] { loop(); });
}

// The stop byte is never read, so the pipe stays readable and whichever poll the thread reaches
// next sees it. The descriptors are closed only after the join, since the thread uses them until
// then.
FakeQueueServer::~FakeQueueServer() {
  char b = 's';
  (void)!write(stop_pipe_[1], &b, 1);
  thread_.join();
  close(udp_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

bool FakeQueueServer::stopping() const {
  struct pollfd p = {stop_pipe_[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void FakeQueueServer::loop() {
  while (!stopping()) {
    struct pollfd p[2] = {{udp_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, 1000) <= 0) continue;
    if (p[1].revents != 0) return;
    if (p[0].revents & POLLIN) {
      char buf[2048];
      sockaddr_in from = {};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n >= 0) answer(std::string(buf, static_cast<size_t>(n)), from);
    }
  }
}

// The mutex is taken only around the shared records, not around sends or the connection back, so
// the accessors do not block for the length of a job.
void FakeQueueServer::answer(const std::string &request, const sockaddr_in &from) {
  size_t index;
  {
    std::lock_guard<std::mutex> g(mu_);
    index = requests_.size();
    requests_.push_back(request);
  }
  // With two replies, requests 0, 1, 2 and 3 get replies 0, 1, 1 and 1.
  const Reply &r = script_.replies[std::min(index, script_.replies.size() - 1)];
  auto send_to_program = [&](int fd, const std::string &dg) {
    sendto(fd, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr *>(&from), sizeof from);
  };

  if (script_.stranger_datagram) {
    int s = bound_socket(SOCK_DGRAM, kStrangerAddress, 0);
    if (s >= 0) {
      send_to_program(s, Reply::block(0x80, 12).bytes);
      close(s);
    }
  }
  if (r.kind == Reply::kSilent) return;
  std::string dg = r.kind == Reply::kEmpty ? std::string() : r.bytes;
  send_to_program(udp_, dg);
  {
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(dg);
  }
  // The size test comes first because byte 60 may not exist; an empty datagram ends here too.
  if (dg.size() <= 60 || static_cast<unsigned char>(dg[60]) != 0x40) return;

  for (const std::string &b : script_.later) {
    send_to_program(udp_, b);
    std::lock_guard<std::mutex> g(mu_);
    sent_.push_back(b);
  }
  if (script_.back != Back::kNone && request.size() >= 58) {
    // The port is in bytes 56 and 57 of the request, high byte first: 0x23, 0x8C gives 35 * 256 +
    // 140 = 9100. The casts keep bytes above 127 from turning negative.
    int port = (static_cast<unsigned char>(request[56]) << 8) | static_cast<unsigned char>(request[57]);
    connect_back(port);
  }
}

// Retries for about 5 seconds (250 tries, 20 ms apart), with a new socket for each try. The caller
// owns the returned descriptor; on -1 the reason is left in trouble_.
int FakeQueueServer::connect_from(const char *source, int port) {
  sockaddr_in to = address_of("127.0.0.1", port);
  for (int i = 0; i < kConnectTries && !stopping(); ++i) {
    int fd = bound_socket(SOCK_STREAM, source, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) return fd;
    close(fd);
    usleep(20000);
  }
  std::lock_guard<std::mutex> g(mu_);
  trouble_ += "could not connect back from " + std::string(source) + " to port " + std::to_string(port) + "\n";
  return -1;
}

// Sets ended only when the peer finishes the connection. An idle limit, a stop or a poll error
// returns the bytes so far with ended false.
std::string FakeQueueServer::read_to_end(int fd, bool *ended) {
  std::string data;
  *ended = false;
  auto give_up = Clock::now() + std::chrono::seconds(kReadIdleSeconds);
  while (Clock::now() < give_up) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, 200);
    if (n < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;
    if (n <= 0 || p[0].revents == 0) continue;
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *ended = true;  // end of stream, or a reset
      break;
    }
    data.append(buf, static_cast<size_t>(got));
    // The limit counts silence, not total time, so each read moves it forward.
    give_up = Clock::now() + std::chrono::seconds(kReadIdleSeconds);
  }
  return data;
}

// If the stranger cannot connect, the server's own connection is not tried either. The stranger's
// must be over before the server's starts, which keeps the order the script promises.
void FakeQueueServer::connect_back(int port) {
  if (script_.back == Back::kStrangerThenServer) {
    int fd = connect_from(kStrangerAddress, port);
    if (fd < 0) return;
    // The program closes a stranger's connection at once: the stranger sees its end.
    bool ended = false;
    auto limit = Clock::now() + std::chrono::seconds(kStrangerWaitSeconds);
    while (!ended && Clock::now() < limit && !stopping()) {
      struct pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char b;
        ended = read(fd, &b, 1) <= 0;
      }
    }
    close(fd);
    std::lock_guard<std::mutex> g(mu_);
    stranger_closed_ = ended;
  }
  int fd = connect_from(address_.c_str(), port);
  if (fd < 0) return;
  bool ended = false;
  std::string data = read_to_end(fd, &ended);
  close(fd);
  std::lock_guard<std::mutex> g(mu_);
  back_data_ = data;
  // Data from a connection that was given up is still stored, but back_done_ stays false, so
  // wait_back_done() reports a failure.
  back_done_ = ended;
  cv_.notify_all();
}

std::vector<std::string> FakeQueueServer::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::vector<std::string> FakeQueueServer::sent() const {
  std::lock_guard<std::mutex> g(mu_);
  return sent_;
}

// The predicate is checked before waiting, so a connection that ended before this call is not
// missed.
bool FakeQueueServer::wait_back_done(double timeout_s) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [this] { return back_done_; });
}

bool FakeQueueServer::wait_direct_done(double timeout_s) { return direct_ && direct_->wait_done(1, timeout_s); }

std::string FakeQueueServer::back_data() const {
  std::lock_guard<std::mutex> g(mu_);
  return back_data_;
}

// Joins the data of the direct connections in the order they were accepted; empty when the script
// has no direct server.
std::string FakeQueueServer::direct_data() const {
  std::string data;
  for (int i = 0; direct_ && i < direct_->connections(); ++i) data += direct_->received(i);
  return data;
}

bool FakeQueueServer::stranger_closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return stranger_closed_;
}

std::string FakeQueueServer::trouble() const {
  std::lock_guard<std::mutex> g(mu_);
  return trouble_;
}
