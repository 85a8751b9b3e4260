// The TCP side of the print-server emulator (see tcp_sink.h).
#include "emulator/tcp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/clock.h"
#include "util/io.h"

namespace {

// Plays the receiving end of the TCP connections and their faults. A connection enters through
// accept_one or adopt, and both lead to add_conn, which numbers it, picks its fault and plays
// faults that act before any byte. After that the caller's loop drives it: add_pollfds lists the
// descriptors, and handle passes a ready one to read_from, which records the bytes, answers polls
// and plays faults tied to a byte count. Every ending goes through finish, which prints the
// summary and sets fd to -1; the entry itself is removed by the caller of finish, since references
// to it are still in use.
int open_output(const std::string &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Splits at the first colon only, so the text of a greeting may hold more colons, though no comma,
// since parse_list has already split there. The colon decides between faults of the same name:
// "close" becomes kCloseNow, "close:5" becomes kCloseAfter with 5 bytes. A bare "greet" and "ok:1"
// are both refused.
bool parse_fault(const std::string &word, Fault *f) {
  const size_t colon = word.find(':');
  const std::string name = word.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : word.substr(colon + 1);
  const bool has_arg = colon != std::string::npos;
  const long kMaxBytes = 1L << 40;
  f->word = word;
  if (!has_arg) {
    return plain_word(name,
                      {{"ok", Fault::kNone},
                       {"close", Fault::kCloseNow},
                       {"reset", Fault::kResetNow},
                       {"pollclose", Fault::kPollClose},
                       {"urgent", Fault::kUrgent},
                       {"noclose", Fault::kNoClose}},
                      &f->kind);
  }
  if (name == "greet" && !arg.empty()) {
    f->kind = Fault::kGreet;
    f->text = arg;
  } else if ((name == "close" || name == "reset") && parse_count(arg, 0, kMaxBytes, &f->bytes)) {
    f->kind = name == "close" ? Fault::kCloseAfter : Fault::kResetAfter;
  } else if (name == "stall") {
    // For "stall:100:5" arg is "100:5", so c2 is 3, bytes 100 and seconds 5. For "stall:100" there
    // is no second colon and seconds stays 0, which means for good; that is why an explicit 0 is
    // refused.
    const size_t c2 = arg.find(':');
    long secs = 0;
    if (!parse_count(arg.substr(0, c2), 0, kMaxBytes, &f->bytes)) return false;
    if (c2 != std::string::npos && !parse_count(arg.substr(c2 + 1), 1, 86400, &secs)) return false;
    f->kind = Fault::kStall;
    f->seconds = static_cast<int>(secs);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool parse_count(const std::string &s, long lo, long hi, long *out) {
  // strtol would skip leading blanks and accept a sign, so the first character must be a digit.
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  // errno catches a number too big for long, and *end catches trailing text such as "12x". On
  // failure *out keeps its old value, which lets callers preset a default.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse_faults(const char *text, std::vector<Fault> *faults) { return parse_list(text, parse_fault, faults); }

TcpSink::~TcpSink() { stop(); }

// stalled_until has three meanings: 0 is not stalled, negative is stalled for good, positive is
// the monotonic time at which reading may go on.
bool TcpSink::resting(const Conn &c) {
  return c.held || c.stalled_until < 0 || (c.stalled_until > 0 && monotonic_seconds() < c.stalled_until);
}

// On failure, whatever was opened so far stays in the members, and stop(), called by the
// destructor, closes it.
int TcpSink::start(uint32_t address, uint16_t port) {
  if (!opt_.out_file.empty()) {
    file_fd_ = open_output(opt_.out_file);
    if (file_fd_ < 0) {
      std::fprintf(stderr, "tpfemu: cannot write %s: %s\n", opt_.out_file.c_str(), std::strerror(errno));
      return -1;
    }
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    std::perror("tpfemu: socket");
    return -1;
  }
  int one = 1;
  // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind_to(listen_fd_, address, port, &port_) != 0 || listen(listen_fd_, 16) != 0) {
    std::fprintf(stderr, "tpfemu: cannot listen on %s port %u: %s\n", inet_ntoa(in_addr{address}),
                 static_cast<unsigned>(port), std::strerror(errno));
    return -1;
  }
  return 0;
}

int bind_to(int fd, uint32_t address, uint16_t port, uint16_t *bound) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  // Port 0 lets the system choose, so the real port has to be read back from the socket.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *bound = ntohs(a.sin_port);
  return 0;
}

void TcpSink::add_pollfds(std::vector<pollfd> &fds) const {
  if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
  // poll ignores a negative descriptor. Without this, a held connection, which is at its end and
  // so always readable, would wake the loop without pause.
  for (const Conn &c : conns_) fds.push_back({resting(c) ? -1 : c.fd, POLLIN, 0});
}

void TcpSink::handle(const pollfd &p) {
  if (p.fd == listen_fd_) {
    accept_one();
    return;
  }
  // Looked up by descriptor, because positions in conns_ shift as connections end. The erase moves
  // later entries, so the loop must return right after it.
  for (size_t i = 0; i < conns_.size(); ++i) {
    if (conns_[i].fd != p.fd) continue;
    read_from(conns_[i]);
    if (conns_[i].fd < 0) conns_.erase(conns_.begin() + static_cast<long>(i));
    return;
  }
}

void TcpSink::accept_one() {
  sockaddr_in peer;
  socklen_t len = sizeof peer;
  // SOCK_NONBLOCK applies to the new socket, not to the listening one. One connection is taken per
  // call; others still waiting make the listening socket ready again in the next round.
  int fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  char text[64];
  std::snprintf(text, sizeof text, "%s:%u", inet_ntoa(peer.sin_addr), static_cast<unsigned>(ntohs(peer.sin_port)));
  add_conn(fd, text, false);
}

void TcpSink::adopt(int fd, const std::string &peer) {
  // Gives a socket handed over the same non-blocking mode that accept4 sets on accepted ones,
  // keeping its other flags. From here on the sink owns fd, and finish closes it.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  add_conn(fd, peer, true);
}

void TcpSink::add_conn(int fd, const std::string &peer, bool back) {
  Conn c;
  c.fd = fd;
  c.number = ++accepted_;
  c.start = monotonic_seconds();
  c.peer = peer;
  c.back = back;
  if (!opt_.out_dir.empty()) {
    c.out_name = opt_.out_dir + "/conn-" + std::to_string(c.number) + ".bin";
    c.out_fd = open_output(c.out_name);
    if (c.out_fd < 0) std::fprintf(stderr, "tpfemu: cannot write %s: %s\n", c.out_name.c_str(), std::strerror(errno));
  } else if (!opt_.out_file.empty()) {
    c.out_name = opt_.out_file;
  }
  // Numbers start at 1, so connection 1 takes faults[0]. With two faults given, connection 3 keeps
  // the default kNone.
  if (static_cast<size_t>(c.number) <= opt_.faults.size()) c.fault = opt_.faults[static_cast<size_t>(c.number) - 1];
  conns_.push_back(c);
  // From here on changes must go to the stored copy, not to c.
  Conn &n = conns_.back();
  switch (n.fault.kind) {
    case Fault::kGreet:
      send(n.fd, n.fault.text.data(), n.fault.text.size(), MSG_NOSIGNAL);
      break;
    case Fault::kUrgent:
      send(n.fd, "!", 1, MSG_OOB | MSG_NOSIGNAL);
      break;
    case Fault::kCloseNow:
      finish(n, "closed at once");
      break;
    case Fault::kResetNow:
      reset(n);
      break;
    case Fault::kResetAfter:
      // A count of 0 must be played here: read_from would ask for 0 bytes, and the resulting 0
      // would look like the end of the job.
      if (n.fault.bytes == 0) reset(n);
      break;
    case Fault::kCloseAfter:
      if (n.fault.bytes == 0) finish(n, "closed after 0 bytes");
      break;
    case Fault::kStall:
      if (n.fault.bytes == 0) n.stalled_until = n.fault.seconds > 0 ? monotonic_seconds() + n.fault.seconds : -1;
      break;
    default:
      break;
  }
  // A fault above may already have finished the connection. It is the last entry, so pop_back
  // removes it; left in, stop() would finish and count it a second time.
  if (n.fd < 0) conns_.pop_back();
}

void TcpSink::reset(Conn &c) {
  // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset instead
  // of an orderly end.
  struct linger lg = {1, 0};
  setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  std::string how = "reset after " + std::to_string(c.bytes) + " bytes";
  finish(c, how.c_str());
}

void TcpSink::read_from(Conn &c) {
  if (c.stalled_until > 0 && monotonic_seconds() >= c.stalled_until) c.stalled_until = 0;  // reading again
  if (resting(c)) return;
  char buf[65536];
  size_t want = sizeof buf;
  const Fault &f = c.fault;
  const bool counted =
      f.kind == Fault::kResetAfter || f.kind == Fault::kCloseAfter || (f.kind == Fault::kStall && c.bytes < f.bytes);
  // Never reads past the fault's byte count, so later bytes stay unread in the system. With
  // reset:100000 and a full first read of 65536, the next asks for at most 34464. Once a stall's
  // count is reached the limit no longer applies, so reading after the pause is unrestricted.
  if (counted && f.bytes - c.bytes < static_cast<long long>(want)) want = static_cast<size_t>(f.bytes - c.bytes);
  ssize_t n = read(c.fd, buf, want);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // Only an orderly end is held open; a read error still finishes the connection.
    if (n == 0 && f.kind == Fault::kNoClose) {
      c.held = true;  // the end of the job is never answered with a close
      return;
    }
    finish(c);
    return;
  }
  record(c, buf, static_cast<size_t>(n));
  if (f.kind == Fault::kPollClose && !opt_.poll.empty()) {
    std::string hay = c.tail;
    hay.append(buf, static_cast<size_t>(n));
    if (hay.find(opt_.poll) != std::string::npos) {
      finish(c, "closed at the poll string");
      return;
    }
    // Keeps the end of the data in case the poll string is split over reads. With poll "ABC",
    // "wxyA" leaves "yA", and a following "BC" completes the match.
    c.tail = hay.substr(hay.size() > opt_.poll.size() ? hay.size() - opt_.poll.size() + 1 : 0);
    return;
  }
  // Runs before the byte count is checked, so a poll string ending exactly at byte N is answered
  // before the close or reset.
  answer_polls(c, buf, static_cast<size_t>(n));
  if (c.bytes >= f.bytes) {
    if (f.kind == Fault::kResetAfter) {
      reset(c);
    } else if (f.kind == Fault::kCloseAfter) {
      std::string how = "closed after " + std::to_string(c.bytes) + " bytes";
      finish(c, how.c_str());
    } else if (f.kind == Fault::kStall && c.stalled_until == 0 && c.bytes == f.bytes) {
      // Happens once: the next read takes bytes beyond f.bytes, so the equality above no longer
      // holds.
      c.stalled_until = f.seconds > 0 ? monotonic_seconds() + f.seconds : -1;
    }
  }
}

void TcpSink::record(Conn &c, const char *data, size_t n) {
  c.bytes += static_cast<long long>(n);
  if (c.out_fd >= 0) write_all(c.out_fd, data, n);
  // All connections share this descriptor, so the file holds the data in the order it was read.
  if (file_fd_ >= 0) write_all(file_fd_, data, n);
}

// Each time the poll string has come in whole (also when split over reads), the response goes
// back once.
void TcpSink::answer_polls(Conn &c, const char *data, size_t n) {
  const std::string &ps = opt_.poll;
  // An empty string would match at every position without moving on, and the loop below would
  // never end.
  if (ps.empty()) return;
  std::string hay = c.tail;
  hay.append(data, n);
  size_t from = 0;
  size_t keep_from = 0;
  for (;;) {
    size_t at = hay.find(ps, from);
    if (at == std::string::npos) break;
    ++c.polls;
    if (!opt_.response.empty()) send(c.fd, opt_.response.data(), opt_.response.size(), MSG_NOSIGNAL);
    from = at + ps.size();
    keep_from = from;
  }
  // Keep what could still be the start of a poll string, but nothing already matched.
  size_t keep = ps.size() - 1;
  size_t start = hay.size() > keep ? hay.size() - keep : 0;
  // With poll "AA" and data "AA", the length alone would keep one "A", and a single further "A"
  // would count as a second poll; keep_from is 2 here, so the tail is empty.
  c.tail = hay.substr(std::max(start, keep_from));
}

void TcpSink::finish(Conn &c, const char *how) {
  double secs = monotonic_seconds() - c.start;
  std::string fault;
  if (c.fault.kind != Fault::kNone)
    fault = " (fault " + c.fault.word + (how != nullptr ? std::string(": ") + how : "") + ")";
  std::string polls;
  if (!opt_.poll.empty())
    polls = ", " + std::to_string(c.polls) + " poll" + (c.polls == 1 ? "" : "s") +
            (opt_.response.empty() ? " seen" : " answered");
  std::string to = c.out_name.empty() ? "" : ", saved in " + c.out_name;
  std::printf("tpfemu: connection %d %s %s: %lld bytes received in %.1f s%s%s%s\n", c.number,
              c.back ? "back to" : "from", c.peer.c_str(), c.bytes, secs, polls.c_str(), to.c_str(), fault.c_str());
  // Makes each summary line reach a reader at once, even through a pipe.
  std::fflush(stdout);
  close(c.fd);
  c.fd = -1;
  if (c.out_fd >= 0) close(c.out_fd);
  c.out_fd = -1;
  // The main loop compares this count with -n, so connections ended by a fault count too.
  ++finished_;
}

void TcpSink::stop() {
  // Runs again from the destructor after an explicit call; by then the list is empty and the
  // descriptors are -1, so nothing is printed or closed twice.
  for (Conn &c : conns_) finish(c);
  conns_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (file_fd_ >= 0) close(file_fd_);
  file_fd_ = -1;
}
