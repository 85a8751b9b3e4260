/*
 * Serves the filters' side-channel requests and passes the printer's bytes to the back channel
 * while a tpfeed run lasts. Each run begins with start_run, which makes the message socket; the
 * caller then alternates a poll on the entries from wants with a call to step, and finishes with
 * end_run. A step takes tpfeed's messages first, then the requests, then the drains that have
 * become answerable, and last writes out held bytes. A descriptor member of -1 means that channel
 * is absent or finished, and the other methods test for it.
 */
#include "backend/channels.h"

#include <cups/sidechannel.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/channel.h"
#include "spooler/printer_state.h"

namespace {

const int kBackFd = 3;  // CUPS_BC_FD of the spooler's backend interface
const int kSideFd = CUPS_SC_FD;
const size_t kBackChunk = 4096;     // fits a pipe that polls writable, so a write never waits
const size_t kMostHeld = 1 << 20;   // the printer's bytes kept for a back channel nobody reads
const double kAnswerSeconds = 1.0;  // the longest an answer may wait for the side channel

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// Holds fd with /dev/null when it is not open.
void hold(int fd) {
  // An inherited descriptor is left alone whatever it is. When the number is free, open may return
  // that very number, and then there is nothing to move or close.
  if (is_open(fd)) return;
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0 && null != fd) {
    dup3(null, fd, O_CLOEXEC);
    close(null);
  }
}

const char *request_name(cups_sc_command_t c) {
  switch (c) {
    case CUPS_SC_CMD_SOFT_RESET:
      return "soft reset";
    case CUPS_SC_CMD_DRAIN_OUTPUT:
      return "drain output";
    case CUPS_SC_CMD_GET_BIDI:
      return "get bidi";
    case CUPS_SC_CMD_GET_DEVICE_ID:
      return "get device ID";
    case CUPS_SC_CMD_GET_STATE:
      return "get state";
    case CUPS_SC_CMD_SNMP_GET:
      return "SNMP get";
    case CUPS_SC_CMD_SNMP_GET_NEXT:
      return "SNMP get-next";
    case CUPS_SC_CMD_GET_CONNECTED:
      return "get connected";
    default:
      return "unknown";
  }
}

const char *status_name(cups_sc_status_t s) {
  switch (s) {
    case CUPS_SC_STATUS_OK:
      return "OK";
    case CUPS_SC_STATUS_IO_ERROR:
      return "I/O error";
    case CUPS_SC_STATUS_NO_RESPONSE:
      return "no response from the printer";
    case CUPS_SC_STATUS_BAD_MESSAGE:
      return "bad message";
    case CUPS_SC_STATUS_TOO_BIG:
      return "too big";
    case CUPS_SC_STATUS_NOT_IMPLEMENTED:
      return "not implemented";
    default:
      return "other";
  }
}

// An OID as the side channel carries it: dotted decimal numbers, NUL-terminated.
bool oid_text(const char *data, int len, std::string &oid) {
  std::vector<unsigned long> parts;
  // The final NUL is checked first because parse_oid and assign get a bare pointer and rely on it
  // to stop inside the message.
  if (len <= 0 || data[len - 1] != '\0' || !parse_oid(data, parts)) return false;
  oid.assign(data);
  return true;
}

// The side channel through libcups, on descriptor 4.
class CupsSideLink : public SideLink {
 public:
  // A hang-up also makes poll return more than 0, so the end of the channel counts as readable and
  // read gets its chance to report it.
  bool readable() override {
    struct pollfd p = {kSideFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  bool read(SideRequest &request, bool &ended) override {
    cups_sc_command_t command = CUPS_SC_CMD_NONE;
    cups_sc_status_t status = CUPS_SC_STATUS_NONE;
    // Room for any message the channel carries, and one byte more: the reader sets len only when
    // it took the data, so a len left at the buffer's size is a message shorter than its length
    // says (whose data, never written, must not be read).
    static char data[65536];
    int len = sizeof data;
    if (cupsSideChannelRead(&command, &status, data, &len, 0.0) != 0) {
      struct pollfd p = {kSideFd, POLLIN, 0};
      // poll reports these three conditions without being asked for them. A failed read without
      // any of them leaves ended as it was, and the channel stays in use.
      ended = poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;  // its end
      return false;
    }
    request.command = command;
    request.whole = len < static_cast<int>(sizeof data);
    // Points into the static buffer, so a request is good only until the next read; answer_request
    // finishes with one before another is taken.
    request.data = data;
    request.len = request.whole ? len : 0;
    return true;
  }
  void write(int command, int status, const std::string &data) override {
    cupsSideChannelWrite(static_cast<cups_sc_command_t>(command), static_cast<cups_sc_status_t>(status), data.data(),
                         static_cast<int>(data.size()), kAnswerSeconds);
  }
};

CupsSideLink cups_link;

}  // namespace

// Descriptors 3 and 4 are not closed here, only the backend's end of the message socket.
SpoolerChannels::~SpoolerChannels() {
  if (tpfeed_ >= 0) close(tpfeed_);
}

void SpoolerChannels::open() {
  struct stat st;
  // Being open is not enough: an unrelated file inherited under this number must not receive the
  // printer's bytes. Only a pipe or socket that can be written counts as the back channel.
  if (is_open(kBackFd) && fstat(kBackFd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) &&
      (fcntl(kBackFd, F_GETFL) & O_ACCMODE) != O_RDONLY)
    back_ = kBackFd;
  if (is_open(kSideFd) && fstat(kSideFd, &st) == 0 && S_ISSOCK(st.st_mode)) side_ = kSideFd;
  hold(kBackFd);
  hold(kSideFd);
}

void SpoolerChannels::use_link(SideLink &link) {
  link_ = &link;
  // Any value from 0 up marks the channel as open for the tests of side_; the messages themselves
  // go through link.
  side_ = kSideFd;
}

SideLink &SpoolerChannels::link() { return link_ != nullptr ? *link_ : cups_link; }

int SpoolerChannels::start_run() {
  if (tpfeed_ >= 0) close(tpfeed_);
  tpfeed_ = -1;
  // No count has come from this run yet. A count left from an earlier run could make a drain look
  // finished too early.
  sent_ = -1;
  int s[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv gives one whole message, whose first byte
  // tells its kind.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) != 0) return -1;
  fcntl(s[0], F_SETFL, O_NONBLOCK);
  tpfeed_ = s[0];
  return s[1];
}

// poll skips an entry whose fd is negative. The back channel is listed only while bytes are held,
// since an idle writable pipe would end every wait at once.
void SpoolerChannels::wants(struct pollfd *p, const RunView &view) const {
  p[0] = {tpfeed_, POLLIN, 0};
  p[1] = {view.snmp_ready ? side_ : -1, POLLIN, 0};
  p[2] = {held_.empty() ? -1 : back_, POLLOUT, 0};
}

void SpoolerChannels::read_tpfeed(std::string &out) {
  char msg[8192];
  while (tpfeed_ >= 0) {
    const ssize_t n = recv(tpfeed_, msg, sizeof msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // tpfeed has ended (or the socket failed): nothing more comes
      close(tpfeed_);
      tpfeed_ = -1;
      return;
    }
    const std::string body(msg + 1, static_cast<size_t>(n - 1));
    if (msg[0] == kChannelServerBytes) {
      passed_ += static_cast<long long>(body.size());
      if (back_ < 0) continue;  // no back channel: nobody would read them
      // A message goes in whole or not at all: with 1048000 bytes held, one of 600 would make
      // 1048600, over the limit of 1048576, and is dropped, while one of 500 still fits.
      if (held_.size() + body.size() > kMostHeld) {
        if (dropped_ == 0) out += "DEBUG: the back channel takes nothing more: the printer's bytes are dropped\n";
        dropped_ += static_cast<long long>(body.size());
        continue;
      }
      held_ += body;
    } else if (msg[0] == kChannelSent) {
      // The count comes as decimal text and replaces the previous one; step compares it with
      // view.fed.
      sent_ = std::strtoll(body.c_str(), nullptr, 10);
    }
  }
}

// Sends held bytes in pieces, polling before each: 10000 bytes go as 4096, 4096 and 1808. A piece
// leaves held_ only after it was written in full, so a full pipe loses nothing and the rest waits
// for a later call.
void SpoolerChannels::write_back(std::string &out) {
  while (!held_.empty() && back_ >= 0) {
    struct pollfd p = {back_, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) return;
    const size_t n = held_.size() < kBackChunk ? held_.size() : kBackChunk;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || (p.revents & POLLOUT) == 0 ||
        cupsBackChannelWrite(held_.data(), n, 0.0) != static_cast<ssize_t>(n)) {
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && errno == EAGAIN) return;  // full for now
      // Nobody can read it any more: it is not asked again.
      out += "DEBUG: the back channel is closed: the printer's bytes are dropped\n";
      dropped_ += static_cast<long long>(held_.size());
      held_.clear();
      back_ = -1;
      return;
    }
    held_.erase(0, n);
  }
}

// Answers every waiting drain alike and brings the count to 0. When the side channel has ended,
// they are still logged and counted off, but nothing is written.
void SpoolerChannels::answer_drains(bool done, std::string &out) {
  for (; drains_ > 0; --drains_) {
    const cups_sc_status_t status = done ? CUPS_SC_STATUS_OK : CUPS_SC_STATUS_IO_ERROR;
    out += "DEBUG: side channel: drain output answered ";
    out += status_name(status);
    out += '\n';
    if (side_ >= 0) link().write(CUPS_SC_CMD_DRAIN_OUTPUT, status, std::string());
  }
}

void SpoolerChannels::answer_request(const RunView &view, std::string &out) {
  SideRequest request;
  bool ended = false;
  if (link().read(request, ended)) {
    answer_one(view, request, out);
  } else if (ended) {
    side_ = -1;
  }
}

void SpoolerChannels::answer_one(const RunView &view, const SideRequest &request, std::string &out) {
  const auto command = static_cast<cups_sc_command_t>(request.command);
  cups_sc_status_t status = CUPS_SC_STATUS_OK;
  std::string answer, oid;
  // A message cut short is sent to the CUPS_SC_CMD_MAX case whatever its command, while command
  // keeps the real one for the log and the answer.
  switch (request.whole ? command : CUPS_SC_CMD_MAX) {
    case CUPS_SC_CMD_MAX:  // cut short: its data never came
      status = CUPS_SC_STATUS_BAD_MESSAGE;
      break;
    case CUPS_SC_CMD_DRAIN_OUTPUT:
      // Returns without writing an answer; answer_drains gives it later, from step or end_run.
      ++drains_;  // answered once the output is on the connection
      return;
    case CUPS_SC_CMD_GET_BIDI:
      answer.assign(1, static_cast<char>(back_ >= 0 ? CUPS_SC_BIDI_SUPPORTED : CUPS_SC_BIDI_NOT_SUPPORTED));
      break;
    case CUPS_SC_CMD_GET_CONNECTED:
      answer.assign(1, static_cast<char>(view.connected ? CUPS_SC_CONNECTED : CUPS_SC_NOT_CONNECTED));
      break;
    case CUPS_SC_CMD_GET_STATE:
    case CUPS_SC_CMD_GET_DEVICE_ID:
    case CUPS_SC_CMD_SNMP_GET:
    case CUPS_SC_CMD_SNMP_GET_NEXT: {
      const bool by_oid = command == CUPS_SC_CMD_SNMP_GET || command == CUPS_SC_CMD_SNMP_GET_NEXT;
      SnmpSession *snmp = watch_ != nullptr ? watch_->session() : nullptr;
      SnmpValue v;
      // The OID is checked before SNMP's availability, so a malformed one gets "bad message" even
      // when SNMP is off. A failed check leaves oid empty, which keeps it out of the log line.
      if (by_oid && !oid_text(request.data, request.len, oid)) {
        status = CUPS_SC_STATUS_BAD_MESSAGE;
      } else if (watch_ == nullptr || !watch_->enabled()) {
        status = CUPS_SC_STATUS_NOT_IMPLEMENTED;
      } else if (snmp == nullptr || !snmp->responding()) {
        status = CUPS_SC_STATUS_NO_RESPONSE;
      } else if (command == CUPS_SC_CMD_GET_STATE) {
        const PrinterSnapshot snap = read_printer(*snmp, false);
        if (snap.have_status)
          answer.assign(1, static_cast<char>(side_channel_state(snap)));
        else
          status = snmp->responding() ? CUPS_SC_STATUS_IO_ERROR : CUPS_SC_STATUS_NO_RESPONSE;
      } else if (command == CUPS_SC_CMD_GET_DEVICE_ID) {
        answer = read_device_id(*snmp);
        if (answer.empty()) status = snmp->responding() ? CUPS_SC_STATUS_IO_ERROR : CUPS_SC_STATUS_NO_RESPONSE;
      } else if (command == CUPS_SC_CMD_SNMP_GET ? snmp->get(oid, v) : snmp->get_next(oid, v)) {
        answer = side_channel_answer(v);  // the OID, a NUL, the value as text
      } else {
        // Asked again after the failure: a session that still responds means this query failed,
        // otherwise the printer has gone silent.
        status = snmp->responding() ? CUPS_SC_STATUS_IO_ERROR : CUPS_SC_STATUS_NO_RESPONSE;
      }
      break;
    }
    default:
      status = CUPS_SC_STATUS_NOT_IMPLEMENTED;
      break;
  }
  if (answer.size() > 65535) {
    status = CUPS_SC_STATUS_TOO_BIG;
    answer.clear();
  }
  out += "DEBUG: side channel: ";
  out += request_name(command);
  if (!oid.empty()) {
    out += ' ';
    out += oid;
  }
  out += " answered ";
  out += status_name(status);
  out += '\n';
  link().write(command, status, answer);
}

void SpoolerChannels::step(const RunView &view, std::string &out) {
  // Comes first so that sent_ is up to date when the drains are judged below.
  read_tpfeed(out);
  // At most 16 requests a step, so that a busy filter can't hold up the printer's bytes; the
  // others stay in the channel for the next step.
  for (int n = 0; side_ >= 0 && view.snmp_ready && n < 16 && link().readable(); ++n) answer_request(view, out);
  // With 5000 bytes fed and sent_ at 4096 the drain waits; at 5000 it is answered. The test for 0
  // is needed because sent_ is -1 until tpfeed reports, which it may not do when nothing was fed.
  if (drains_ > 0 && view.caught_up && (view.fed == 0 || sent_ >= view.fed)) answer_drains(true, out);
  write_back(out);
}

void SpoolerChannels::end_run(const RunView &view, bool delivered, std::string &out) {
  read_tpfeed(out);
  step(view, out);
  // Drains that step could not answer get their result from the job's outcome, so no filter is
  // left waiting.
  answer_drains(delivered, out);
  if (tpfeed_ >= 0) close(tpfeed_);
  tpfeed_ = -1;
  // What the back channel has not taken yet gets a moment more, the end of the job being near.
  for (int i = 0; i < 10 && !held_.empty() && back_ >= 0; ++i) {
    struct pollfd w = {back_, POLLOUT, 0};
    poll(&w, 1, 100);
    write_back(out);
  }
  // When write_back closed the channel it has already counted and cleared held_, so nothing is
  // counted twice.
  dropped_ += static_cast<long long>(held_.size());
  held_.clear();
  if (passed_ > 0)
    out += "DEBUG: the printer sent " + std::to_string(passed_) + " bytes during the job" +
           (back_ >= 0 ? "; passed on to the back channel" : "; no back channel to take them") + "\n";
  if (dropped_ > 0)
    out += "DEBUG: " + std::to_string(dropped_) + " of them were dropped: the back channel took no more\n";
  // Both totals start afresh for the next run.
  passed_ = dropped_ = 0;
}
