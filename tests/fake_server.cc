/*
 * Runs a scripted TCP server inside the test process, next to helpers for ports that refuse or
 * never answer and for running one job. An acceptor thread takes connections and gives each its
 * own worker thread, which follows that connection's script: greet, collect data, answer poll
 * strings after delays, pause, close or reset. Connection records are shared with the test thread
 * under one mutex, and a condition variable announces new and finished connections. A byte in the
 * stop pipe ends the polling loops before the destructor joins the threads.
 */
#include "tests/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait forever"; a time already past
// gives 0.
int ms_until(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

}  // namespace

// Binding and listening are separate steps: the port number is known at once, but clients are
// refused until listen_now() runs.
FakeServer::FakeServer(std::vector<ConnScript> scripts, Listen when, const std::string &address)
    : scripts_(std::move(scripts)) {
  if (scripts_.empty()) scripts_.emplace_back();
  listen_fd_ = bound_socket(SOCK_STREAM, address);
  if (listen_fd_ < 0) throw std::runtime_error("bind " + address);
  port_ = local_port(listen_fd_);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    close(listen_fd_);
    throw std::runtime_error("pipe");
  }
  if (when == Listen::kNow) listen_now();
}

void FakeServer::listen_now() {
  // A second call does nothing; assigning to a running std::thread would end the process.
  if (acceptor_.joinable()) return;
  if (listen(listen_fd_, 16) != 0) throw std::runtime_error("listen");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first because it is what adds to workers_; after that the list can be
// walked without a lock. The stop byte is never read, so all the threads see it.
FakeServer::~FakeServer() {
  char b = 's';
  (void)!write(stop_pipe_[1], &b, 1);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto &t : workers_) t.join();
  for (auto &c : conns_)
    if (c->fd >= 0) close(c->fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void FakeServer::accept_loop() {
  for (;;) {
    struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Connection i gets script i, and the last script serves all later ones. The reference stays
    // valid in the worker because scripts_ does not change after construction.
    const ConnScript &script = scripts_[std::min(conns_.size(), scripts_.size() - 1)];
    if (script.last) {  // before the script acts: the port is closed by then
      close(listen_fd_);
      // poll() skips negative descriptors, so revents stays 0 for this entry.
      listen_fd_ = -1;  // the poll above now waits for the stop alone
    }
    // Held by pointer so that a Conn keeps its address when conns_ grows while workers use it.
    conns_.push_back(std::make_unique<Conn>());
    Conn *c = conns_.back().get();
    c->fd = fd;
    workers_.emplace_back([this, c, &script] { serve(c, script); });
    cv_.notify_all();
  }
}

// Each turn of the loop sends what is due, checks the pause, waits, reads up to the next scripted
// byte count and then acts on that count. Every way out goes through finish(), which drops answers
// still waiting for their time.
void FakeServer::serve(Conn *c, const ConnScript &script) {
  const int fd = c->fd;
  auto finish = [&](bool reset) {
    if (reset) {
      // Lingering with a time of zero makes close() send a reset instead of a normal end of
      // stream.
      struct linger lg = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    std::lock_guard<std::mutex> lock(mu_);
    close(fd);
    // Marks the descriptor as closed, so the destructor does not close the same number again.
    c->fd = -1;
    c->done = true;
    cv_.notify_all();
  };

  if (!script.greeting.empty()) send_all(fd, script.greeting);
  if (script.reset_now) return finish(true);
  if (script.close_now) return finish(false);

  struct Due {
    Clock::time_point at;
    std::string bytes;
  };
  std::deque<Due> due;  // answer pieces waiting for their time, in time order
  long total = 0;
  size_t scan = 0;  // received bytes before this were searched for poll strings
  bool paused_once = false;
  Clock::time_point pause_end{};
  char buf[65536];

  for (;;) {
    auto now = Clock::now();
    while (!due.empty() && due.front().at <= now) {
      send_all(fd, due.front().bytes);
      due.pop_front();
    }
    // Answers that fall due during a pause are still sent by the loop above; only reading stops.
    bool paused = paused_once && now < pause_end;
    if (paused_once && !paused && script.reset_after_pause) return finish(true);
    int timeout = 200;
    if (!due.empty()) timeout = std::min(timeout, ms_until(due.front().at));
    if (paused) timeout = std::min(timeout, ms_until(pause_end));

    // While paused the connection is not watched at all (an ended peer would wake the wait at once).
    struct pollfd p[2] = {{paused ? -1 : fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) return finish(false);
    if (p[1].revents != 0) return finish(false);
    if (paused || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

    // Read no further than the next point where the script acts on the byte count.
    long limit = static_cast<long>(sizeof buf);
    // With close_at 1000 and 990 bytes received, at most 10 more are read, so the script acts at
    // exactly that count. A limit of 0 skips recv(), which would otherwise return 0 and look like
    // the end of the stream.
    if (script.close_at >= 0) limit = std::min(limit, script.close_at - total);
    if (script.pause_at >= 0 && !paused_once) limit = std::min(limit, script.pause_at - total);
    if (limit > 0) {
      ssize_t got = recv(fd, buf, static_cast<size_t>(limit), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 && script.end_reset_ms >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.end_reset_ms));
        return finish(true);
      }
      if (got <= 0) return finish(false);
      total += got;
      std::lock_guard<std::mutex> lock(mu_);
      c->data.append(buf, static_cast<size_t>(got));
      if (!script.poll.empty()) {
        for (;;) {
          size_t at = c->data.find(script.poll, scan);
          if (at == std::string::npos) {
            // Keeps back the last bytes that could begin a poll string split between two reads:
            // with a 3-byte string and 10 bytes of data, the next search starts at 8. The maximum
            // keeps it from going back into a match already counted.
            if (c->data.size() >= script.poll.size()) scan = std::max(scan, c->data.size() - script.poll.size() + 1);
            break;
          }
          scan = at + script.poll.size();
          // Polls beyond the last scripted answer are still counted but get no reply.
          size_t k = static_cast<size_t>(c->polls++);
          if (k < script.answers.size()) {
            auto when = Clock::now();
            for (const Piece &piece : script.answers[k]) {
              // Delays add up within one answer: pieces with 100 and 50 ms go out 100 and 150 ms
              // after the poll was seen.
              when += std::chrono::milliseconds(piece.delay_ms);
              due.push_back({when, piece.bytes});
            }
            // Answers to different polls may overlap in time, and the sending loop looks only at
            // the front. The stable sort keeps pieces with equal times in the order they were
            // queued.
            std::stable_sort(due.begin(), due.end(), [](const Due &a, const Due &b) { return a.at < b.at; });
          }
        }
      }
    }
    if (script.close_at >= 0 && total >= script.close_at) return finish(false);
    if (script.pause_at >= 0 && !paused_once && total >= script.pause_at) {
      paused_once = true;
      pause_end = Clock::now() + std::chrono::milliseconds(script.pause_ms);
    }
  }
}

// Needs at least n connections and every accepted one finished, so an extra connection still open
// also holds it up.
bool FakeServer::wait_done(int n, double timeout_s) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] {
    if (static_cast<int>(conns_.size()) < n) return false;
    return std::all_of(conns_.begin(), conns_.end(), [](const auto &c) { return c->done; });
  });
}

int FakeServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(conns_.size());
}

std::string FakeServer::received(int i) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (i < 0 || i >= static_cast<int>(conns_.size())) return "";
  return conns_[static_cast<size_t>(i)]->data;
}

int FakeServer::polls_seen(int i) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (i < 0 || i >= static_cast<int>(conns_.size())) return 0;
  return conns_[static_cast<size_t>(i)]->polls;
}

// The socket is bound but never listens, which keeps the port taken while connects to it are
// refused.
ClosedPort::ClosedPort() { fd_ = bound_loopback_socket(&port_); }

ClosedPort::~ClosedPort() { close(fd_); }

// Nothing accepts here, so the connections kept in fillers_ hold the queue full for the object's
// lifetime.
SilentPort::SilentPort() {
  fd_ = bound_loopback_socket(&port_);
  if (listen(fd_, 0) != 0) throw std::runtime_error("listen failed");
  // Connections until one gets no answer within a moment: the queue is full from then on.
  for (int i = 0; i < 8; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to = address_of("127.0.0.1", port_);
    if (c < 0) break;
    if (connect(c, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
      fillers_.push_back(c);
      continue;
    }
    struct pollfd p = {c, POLLOUT, 0};
    if (errno == EINPROGRESS && ::poll(&p, 1, 500) == 1) {
      fillers_.push_back(c);
      continue;
    }
    // This connect got no answer within 500 ms, which shows that the queue is full; the probe
    // itself is not needed.
    close(c);
    return;
  }
  // A constructor that throws gets no destructor call, so the descriptors are closed by hand.
  for (int f : fillers_) close(f);
  close(fd_);
  throw std::runtime_error("the listen queue did not fill");
}

SilentPort::~SilentPort() {
  for (int f : fillers_) close(f);
  close(fd_);
}

// The caller's words come last, after the fixed arguments. The log is read into the result before
// dir goes out of scope.
JobRun run_job(const std::string &port, const std::vector<std::string> &words, const std::string &input,
               bool keep_log, const std::string &prog, int timeout_s) {
  TempDir dir;
  std::vector<std::string> args = {"127.0.0.1", "job1", "-pc"};
  if (!port.empty()) args.push_back(port);
  if (keep_log) args.push_back("-ld");
  args.push_back("lognm=" + dir.file("job.log"));
  args.insert(args.end(), words.begin(), words.end());
  JobRun j;
  j.res = run(bin_path(prog), args, input, dir.path(), timeout_s);
  j.log_kept = file_exists(dir.file("job.log"));
  if (j.log_kept) j.log = read_file(dir.file("job.log"));
  return j;
}
