// The queued side of the print-server emulator (see queued.h).
#include "emulator/queued.h"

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

#include "link/wire.h"
#include "util/clock.h"

namespace {

const int kMaxJobsKept = 1000;   // jobs whose requests are counted for the script
const double kBackRetry = 0.02;  // a program may listen only once it has its answer
const double kBackGiveUp = 10;   // seconds of refused connects before giving up
const int kReportInterval = 60;  // seconds, as the status blocks announce it
const int kDefaultPhyPort = 1;   // the port a request without one is printed on
const int kInfoType = 0x00;      // an informational report: any type but 0x40, 0x80, 0xC0
const int kCorrupt = 15;         // reason: queue request corrupt
const int kIllegal = 19;         // reason: illegal request parameters
const int kMaxDatagram = 2048;
const int kDatagramsPerWake = 64;

// A text for a one-line summary: quoted, with quotes, backslashes and unprintable bytes escaped.
std::string quoted(const std::string &s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// The address comes in network byte order and goes into s_addr as it stands, while the port is in
// host order, so a caller holding a sockaddr_in converts the port with ntohs first.
std::string address_text(uint32_t addr, uint16_t port) {
  in_addr a;
  a.s_addr = addr;
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(port);
}

// The fields of a request for its summary line.
std::string request_fields(const wire::DecodedRequest &r) {
  // snprintf cuts the text at 511 characters, so overlong names shorten the summary line instead
  // of overrunning the buffer.
  char fields[512];
  std::snprintf(fields, sizeof fields,
                "host %s, job %s, service %s, local port %u, phy port %u, tcp port %u: ", quoted(r.names.host).c_str(),
                quoted(r.names.job).c_str(), quoted(r.names.service).c_str(), static_cast<unsigned>(r.local_port),
                static_cast<unsigned>(r.phy_port), static_cast<unsigned>(r.tcp_port));
  return fields;
}

std::string reject_text(int reason) { return "answered reject (80) reason " + std::to_string(reason); }

// The job is the last of entries: the queue's length and its positions in it.
void place(wire::StatusBlock &b, size_t entries) {
  // With three entries both positions become 3, as the block describes the job that came last.
  b.entries = static_cast<uint16_t>(entries);
  b.port_pos = b.entries;
  b.gen_pos = b.entries;
}

bool parse_step(const std::string &word, QueueStep *step) {
  if (plain_word(word,
                 {{"queued", QueueStep::kQueued},
                  {"once", QueueStep::kOnce},
                  {"info", QueueStep::kInfo},
                  {"deleted", QueueStep::kDeleted},
                  {"silent", QueueStep::kSilent}},
                 &step->kind)) {
    return true;
  }
  long v = 0;
  // rfind with position 0 matches the prefix at the start of the word alone, and substr(7) drops
  // it: "reject:19" becomes kReject with reason 19. The limit of 255 keeps the reason within the
  // one byte that send_status casts it to.
  if (word.rfind("reject:", 0) != 0 || !parse_count(word.substr(7), 0, 255, &v)) return false;
  step->kind = QueueStep::kReject;
  step->reason = static_cast<int>(v);
  return true;
}

}  // namespace

bool parse_queue_script(const char *text, std::vector<QueueStep> *script) {
  return parse_list(text, parse_step, script);
}

QueueServer::QueueServer(std::vector<QueueStep> script, TcpSink &sink, std::string save_dir)
    : script_(std::move(script)), sink_(sink), save_dir_(std::move(save_dir)) {
  // step_for calls script_.back() without a check, so the script must hold at least one step.
  if (script_.empty()) script_.push_back(QueueStep());
}

// Calling stop() earlier does no harm: it leaves backs_ empty and fd_ at -1, so the second call
// finds nothing to close or report.
QueueServer::~QueueServer() { stop(); }

int QueueServer::start(uint32_t address, uint16_t port) {
  // Kept for try_connect, which binds each connection back to this same address.
  address_ = address;
  // No SO_REUSEADDR: a second server on the same address and port must fail, not share it.
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    std::perror("tpfemu: socket");
    return -1;
  }
  if (bind_to(fd_, address, port, &port_) != 0) {
    std::fprintf(stderr, "tpfemu: cannot take UDP port %u on %s: %s\n", static_cast<unsigned>(port),
                 inet_ntoa(in_addr{address}), std::strerror(errno));
    close(fd_);
    fd_ = -1;
    return -1;
  }
  return 0;
}

// A non-blocking connect reports its outcome by becoming writable, hence POLLOUT. Entries between
// two tries have no descriptor and are left out; due_in_ms gives the time at which run_due must
// look at them.
void QueueServer::add_pollfds(std::vector<pollfd> &fds) const {
  if (fd_ >= 0) fds.push_back({fd_, POLLIN, 0});
  for (const Back &b : backs_)
    if (b.fd >= 0) fds.push_back({b.fd, POLLOUT, 0});
}

void QueueServer::handle(const pollfd &p) {
  if (p.fd == fd_) {
    receive();
    return;
  }
  // A descriptor that matches no entry is ignored. The erase below shifts the later entries and
  // invalidates b, so the method returns straight after it instead of going on with the loop.
  for (size_t i = 0; i < backs_.size(); ++i) {
    Back &b = backs_[i];
    if (b.fd != p.fd) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the result of the finished connect, and reading it clears it, so the value is
    // kept in err for failed(). Zero means the connection stands.
    if (getsockopt(b.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == EINPROGRESS || err == EALREADY) return;  // not decided yet
    if (err == 0) {
      connected(b);
    } else {
      close(b.fd);
      b.fd = -1;
      failed(b, err, monotonic_seconds());
    }
    if (b.done) backs_.erase(backs_.begin() + static_cast<long>(i));
    return;
  }
}

int QueueServer::due_in_ms() const {
  // A negative timeout lets poll wait without limit, which is right when no connection back is
  // pending.
  if (backs_.empty()) return -1;
  double t = monotonic_seconds();
  double soonest = 1e9;
  for (const Back &b : backs_) soonest = std::min(soonest, (b.fd < 0 ? b.next_try : b.give_up) - t);
  // The cast rounds down, so one millisecond is added: 0.0205 seconds gives 21, not 20. Otherwise
  // the wait could end just before the due time and the loop would spin until it came.
  return soonest <= 0 ? 0 : static_cast<int>(soonest * 1000) + 1;
}

void QueueServer::run_due() {
  double t = monotonic_seconds();
  // try_connect and failed() may finish an entry at once, but they only set done. The finished
  // entries are removed after the loop, because erasing inside it would invalidate the iteration.
  for (Back &b : backs_) {
    if (b.fd >= 0) {
      // A connect still in progress when the time is up.
      if (t >= b.give_up) {
        close(b.fd);
        b.fd = -1;
        failed(b, ETIMEDOUT, t);
      }
    } else if (t >= b.next_try) {
      try_connect(b, t);
    }
  }
  backs_.erase(std::remove_if(backs_.begin(), backs_.end(), [](const Back &b) { return b.done; }), backs_.end());
}

void QueueServer::stop() {
  // Finished entries are removed by handle and run_due, so what is left here was still waiting for
  // its connection and is reported as not made.
  for (Back &b : backs_) {
    if (b.fd >= 0) close(b.fd);
    std::printf("tpfemu: connection back to %s for queue request %d not made: stopped\n",
                address_text(b.to_addr, b.to_port).c_str(), b.request);
  }
  backs_.clear();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  std::fflush(stdout);
}

void QueueServer::receive() {
  // The limit lets a long run of requests not hold up the connections back. Datagrams left in the
  // socket make the next poll return at once, and the non-blocking socket ends the loop early when
  // there are none.
  for (int i = 0; i < kDatagramsPerWake; ++i) {
    unsigned char buf[kMaxDatagram];
    sockaddr_in from;
    socklen_t len = sizeof from;
    std::memset(&from, 0, sizeof from);
    // MSG_TRUNC: the datagram's whole length, also when it did not fit.
    ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) return;  // nothing more for now (or an error the next wake will show again)
    if (from.sin_family != AF_INET) continue;
    // An n of 0 is an empty datagram, not an end of input, so it is passed on and numbered like
    // the others.
    answer(buf, static_cast<long>(n), from);
  }
}

// Each job walks through the script on its own count: with two steps, its first request gets step
// 0, its second step 1, and later ones the last step again. A final info step is not repeated; the
// default step follows it, so a job that asks again can get on.
QueueStep QueueServer::step_for(const std::string &job) {
  auto it = asked_.find(job);
  if (it == asked_.end()) {
    if (static_cast<int>(jobs_.size()) >= kMaxJobsKept) {
      // asked_ and jobs_ hold the same jobs and must change together. The job first seen longest
      // ago is forgotten, and would start the script afresh if it asked again. The erase comes
      // before pop_front because its key is a reference into jobs_.
      asked_.erase(jobs_.front());
      jobs_.pop_front();
    }
    it = asked_.emplace(job, 0).first;
    jobs_.push_back(job);
  }
  size_t index = static_cast<size_t>(it->second++);
  if (index < script_.size()) return script_[index];
  if (script_.back().kind == QueueStep::kInfo) return QueueStep();  // queued
  return script_.back();
}

void QueueServer::answer(const unsigned char *dg, long n, const sockaddr_in &from) {
  const int number = ++requests_;
  // n is the datagram's full length and can exceed what the buffer holds: for 3000 bytes, only the
  // first 2048 are there to save.
  save("request", number, dg, std::min<long>(n, kMaxDatagram));
  std::string line = "tpfemu: queue request " + std::to_string(number) + " from " +
                     address_text(from.sin_addr.s_addr, ntohs(from.sin_port)) + ": ";
  // Decoding needs a request of exactly this size. As n is the untruncated length, a longer
  // datagram cannot pass for a whole request.
  if (n == wire::kRequestSize) {
    const wire::DecodedRequest r = wire::decode_queue_request(dg);
    line += request_fields(r) + respond(r, from, number);
  } else {
    wire::StatusBlock b = {};
    b.interval = kReportInterval;
    send_status(b, wire::kReject, kCorrupt, from, "answer", number);
    line += std::to_string(n) + " bytes, not " + std::to_string(wire::kRequestSize) + ": " + reject_text(kCorrupt);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string QueueServer::respond(const wire::DecodedRequest &r, const sockaddr_in &from, int number) {
  // The block echoes the job's names; a request without ports gets the emulator's own.
  wire::StatusBlock b = {};
  b.interval = kReportInterval;
  b.names = r.names;
  b.tcp_port = r.tcp_port != 0 ? r.tcp_port : sink_.port();
  b.phy_port = r.phy_port != 0 ? r.phy_port : static_cast<uint16_t>(kDefaultPhyPort);
  b.entries = static_cast<uint16_t>(backs_.size());
  // This check stands before step_for, so a request refused here does not use up a step of the
  // job's script.
  if (r.local_port == 0) {
    send_status(b, wire::kReject, kIllegal, from, "answer", number);
    return reject_text(kIllegal) + ": no port to connect back to";
  }

  // The newline keeps host and job apart in the key: "ab" with "c" and "a" with "bc" would
  // otherwise share one count.
  const QueueStep step = step_for(std::string(r.names.host) + '\n' + r.names.job);
  if (step.kind == QueueStep::kSilent) return "not answered";
  if (step.kind == QueueStep::kReject) {
    send_status(b, wire::kReject, step.reason, from, "answer", number);
    return reject_text(step.reason);
  }
  // Queued: this job is the last of those waiting for their connection back.
  b.queue_no = static_cast<uint16_t>(++queued_);
  // The job is not in backs_ yet, hence the 1: with two others waiting it is entry 3.
  place(b, backs_.size() + 1);
  send_status(b, wire::kQueued, 0, from, "answer", number);
  if (step.kind == QueueStep::kInfo) {
    // One job ahead of this one: the job waits, hears nothing, and asks again.
    place(b, b.entries + 1u);
    send_status(b, kInfoType, 0, from, "report", number);
    return "answered queued (40), then an informational report (0), no connection back";
  }
  if (step.kind == QueueStep::kDeleted) {
    // The deleted job no longer counts, so the length falls back to the others waiting and its
    // positions become 0.
    b.entries = static_cast<uint16_t>(backs_.size());
    b.port_pos = 0;
    b.gen_pos = 0;
    send_status(b, wire::kDeleted, 0, from, "report", number);
    return "answered queued (40), then deleted by the operator (c0), no connection back";
  }
  Back back;
  back.to_addr = from.sin_addr.s_addr;
  back.to_port = r.local_port;
  back.request = number;
  // Due at once, but the try itself is left to run_due; the answer has already been sent by then.
  back.next_try = monotonic_seconds();
  // Once: the first refused try is the last.
  back.give_up = step.kind == QueueStep::kOnce ? back.next_try : back.next_try + kBackGiveUp;
  backs_.push_back(back);
  return std::string("answered queued (40), connecting back ") + (step.kind == QueueStep::kOnce ? "once " : "") +
         "to " + address_text(back.to_addr, back.to_port);
}

// The block is taken by value, so the type and reason set here do not stick to the caller's copy,
// which respond changes and sends again as a report.
void QueueServer::send_status(wire::StatusBlock b, int type, int reason, const sockaddr_in &to, const char *save_as,
                              int request) {
  b.type = static_cast<uint8_t>(type);
  b.reason = static_cast<uint8_t>(reason);
  unsigned char out[wire::kStatusSize];
  wire::encode_status_block(b, out);
  send_block(out, to, save_as, request);
}

void QueueServer::send_block(const unsigned char *block, const sockaddr_in &to, const char *save_as, int request) {
  ssize_t n = sendto(fd_, block, wire::kStatusSize, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  if (n != wire::kStatusSize)
    std::fprintf(stderr, "tpfemu: cannot send the %s to queue request %d: %s\n", save_as, request,
                 n < 0 ? std::strerror(errno) : "sent in part");
  // Saved even when the send failed, so the file shows what was meant to go out. The error message
  // comes first because saving can change errno.
  save(save_as, request, block, wire::kStatusSize);
}

void QueueServer::save(const char *kind, int request, const unsigned char *data, long n) {
  if (save_dir_.empty()) return;
  std::string name = save_dir_ + "/" + kind + "-" + std::to_string(request) + ".bin";
  // A file of the same name from an earlier run is replaced, but O_NOFOLLOW makes the open fail if
  // that name is a symbolic link.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, data, static_cast<size_t>(n)) == n;
  // A write error may show only at close, so a failed close counts as a failed save too.
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "tpfemu: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
}

// The new descriptor passes to b only when the connect succeeded or is in progress; on the other
// paths it is closed here. errno is copied before each close, which may overwrite it.
void QueueServer::try_connect(Back &b, double t) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    failed(b, errno, t);
    return;
  }
  // From the emulator's own address: the program takes a connection only from its server.
  sockaddr_in me;
  std::memset(&me, 0, sizeof me);
  me.sin_family = AF_INET;
  // The port stays 0 from the memset, so the system picks a free one.
  me.sin_addr.s_addr = address_;
  sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = b.to_addr;
  to.sin_port = htons(b.to_port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
    int err = errno;
    close(fd);
    failed(b, err, t);
    return;
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
    b.fd = fd;
    connected(b);
    return;
  }
  if (errno == EINPROGRESS) {
    b.fd = fd;  // decided when it becomes writable
    return;
  }
  int err = errno;
  close(fd);
  failed(b, err, t);
}

void QueueServer::connected(Back &b) {
  sink_.adopt(b.fd, address_text(b.to_addr, b.to_port));
  // The sink has the descriptor now; clearing it here keeps stop() from closing it. The entry
  // itself is removed by the caller, since b refers into backs_.
  b.fd = -1;
  b.done = true;
}

// Callers must have closed the descriptor and left b.fd at -1, or the entry would not be tried
// again.
void QueueServer::failed(Back &b, int err, double t) {
  // A timeout does not replace an earlier, more telling error: after a refused try, the final
  // message still says refused.
  if (err != ETIMEDOUT || b.last_error == 0) b.last_error = err;
  // A once entry has give_up equal to its first next_try, so its first failure already falls
  // through to the final message.
  if (t < b.give_up) {
    b.next_try = t + kBackRetry;
    return;
  }
  std::printf("tpfemu: could not connect back to %s for queue request %d: %s\n",
              address_text(b.to_addr, b.to_port).c_str(), b.request, std::strerror(b.last_error));
  std::fflush(stdout);
  b.done = true;
}
