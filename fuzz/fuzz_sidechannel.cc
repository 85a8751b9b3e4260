// Fuzz target: the backend's answers to the queue's filters on the side channel (backend/channels),
// over a real socket pair on the side channel's descriptor, with no SNMP agent: no printer watch,
// one turned off (snmp=no), or one that has no session yet. Each input is a run of requests, each
// written as the filter's bytes (a well-formed request of any command, status and data, or any
// bytes at all) and answered by one step of the backend's loop. What must hold: the step never
// blocks or hangs; each request gets at most one answer, a whole message of the channel's layout
// that carries no more than the channel's 65535 bytes, for the request's command; a request waits
// unread while the watch does not know where to ask; a well-formed request gets the answer its
// command calls for (a drain once the output is caught up, the bidi and connection bytes, a bad
// message for an OID that is not one, no SNMP answer without an agent); every log line is one
// printable line.
#include <cups/sidechannel.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backend/channels.h"
#include "backend/printer_watch.h"
#include "fuzz/check.h"
#include "spooler/snmp.h"

namespace {

const int kRounds = 4;  // the requests one input makes, one step of the loop each

int filter_end = -1;        // the filter's end of the side channel
bool back_channel = false;  // descriptor 3 is the harness's back channel

void setup() {
  if (filter_end >= 0) return;
  int s[2], back[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, s) == 0 && pipe(back) == 0, "socket pair");
  // Above the channels' numbers first, so that placing them closes nothing of ours.
  const int filter = fcntl(s[0], F_DUPFD, 10), side = fcntl(s[1], F_DUPFD, 10), write = fcntl(back[1], F_DUPFD, 10);
  fcntl(back[0], F_DUPFD, 10);  // the back channel's reader, kept open
  for (int fd : {s[0], s[1], back[0], back[1]}) close(fd);
  // The back channel's number only while it is free: libFuzzer's merge keeps its control file there.
  check(fcntl(CUPS_SC_FD, F_GETFD) < 0, "the side channel's descriptor is free");
  back_channel = fcntl(3, F_GETFD) < 0;
  check(dup2(side, CUPS_SC_FD) == CUPS_SC_FD && (!back_channel || dup2(write, 3) == 3), "the channels' descriptors");
  close(side);
  close(write);
  filter_end = filter;
  fcntl(filter_end, F_SETFL, O_NONBLOCK);
}

size_t pending(int fd) {
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return static_cast<size_t>(n);
}

std::string read_all(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

void write_all(int fd, const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT);
    check(n > 0, "the request is written");
    at += static_cast<size_t>(n);
  }
}

bool is_oid(const std::string &data) {
  std::vector<unsigned long> parts;
  return !data.empty() && data.back() == '\0' && parse_oid(data.c_str(), parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  setup();
  FuzzedDataProvider in(bytes, size);
  const int mode = in.ConsumeIntegralInRange<int>(0, 2);
  std::unique_ptr<PrinterWatch> watch;
  if (mode > 0) watch = std::make_unique<PrinterWatch>(mode == 1 ? "no" : "", "public");
  SpoolerChannels channels;
  channels.open();
  if (watch) channels.use_watch(*watch);
  size_t drains = 0;  // drains that wait for their answer
  bool exact = true;  // drains is their number, not only the most there can be
  for (int round = 0; round < kRounds && in.remaining_bytes() > 0; ++round) {
    RunView view;
    view.snmp_ready = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    view.connected = in.ConsumeBool();
    view.caught_up = in.ConsumeBool();
    view.fed = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<long long>(1, 1 << 20);
    const bool raw = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    int command = 0, status = 0;
    std::string data, request;
    if (raw) {
      request = in.ConsumeRandomLengthString(65540);  // at most one message the reader takes whole
      if (request.empty()) request.assign(1, '\0');
    } else {
      command =
          in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(1, CUPS_SC_CMD_MAX - 1) : in.ConsumeIntegral<uint8_t>();
      status = in.ConsumeIntegral<uint8_t>();
      data = in.ConsumeBool() ? in.ConsumeRandomLengthString(4096) : in.ConsumeRandomLengthString(32) + '\0';
      if (in.ConsumeIntegralInRange<int>(0, 15) == 0) data.append(in.ConsumeIntegralInRange<size_t>(0, 65535), '1');
      data.resize(std::min<size_t>(data.size(), 65535));
      request = {static_cast<char>(command), static_cast<char>(status), static_cast<char>(data.size() >> 8),
                 static_cast<char>(data.size() & 0xff)};
      request += data;
    }
    write_all(filter_end, request);
    std::string out;
    channels.step(view, out);
    const std::string answers = read_all(filter_end);
    for (const std::string &line : [&] {
           std::vector<std::string> v;
           for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
             nl = out.find('\n', at);
             check(nl != std::string::npos, "every log line is ended");
             v.push_back(out.substr(at, nl - at));
           }
           return v;
         }())
      check(line.rfind("DEBUG: side channel: ", 0) == 0 &&
                std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
            "a printable DEBUG: line of the side channel");
    // While the watch does not know where to ask, the request waits unread (and is taken away
    // here, so that the next one starts a message).
    const bool unread = !view.snmp_ready;
    if (unread) check(pending(CUPS_SC_FD) == request.size(), "the request waits unread");
    check(unread || pending(CUPS_SC_FD) == 0 || raw, "a well-formed request is read whole");
    char sink[65536];  // the rest of a message the reader did not take (raw bytes only)
    while (recv(CUPS_SC_FD, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    // The answers: the request's own first (a drain is only counted), then every waiting drain's.
    std::vector<std::string> messages;
    for (size_t at = 0; at < answers.size();) {
      check(answers.size() - at >= 4, "an answer has its header");
      const size_t len =
          (static_cast<unsigned char>(answers[at + 2]) << 8) | static_cast<unsigned char>(answers[at + 3]);
      check(answers.size() - at >= 4 + len, "an answer is whole");
      messages.push_back(answers.substr(at, 4 + len));
      at += 4 + len;
    }
    const bool caught = view.caught_up && view.fed == 0;
    const std::string drain_ok = {CUPS_SC_CMD_DRAIN_OUTPUT, CUPS_SC_STATUS_OK, 0, 0};
    size_t drained = 0;
    while (!messages.empty() && messages.back() == drain_ok) {
      check(caught, "a drain is answered once the output is caught up");
      messages.pop_back();
      ++drained;
    }
    // A drain that was taken is answered with the others; one cut short, at once, as a bad message.
    const bool maybe_drain = !unread && messages.empty() &&
                             (raw ? request[0] == CUPS_SC_CMD_DRAIN_OUTPUT : command == CUPS_SC_CMD_DRAIN_OUTPUT);
    if (caught) {
      // Bytes that begin as a drain may not have been one.
      const size_t least = exact ? drains + (maybe_drain && !raw) : 0;
      check(drained >= least && drained <= drains + maybe_drain,
            "every waiting drain is answered once the output is caught up");
      drains = 0;
      exact = true;
    } else {
      check(drained == 0, "no drain is answered before the output is caught up");
      drains += maybe_drain;
      if (raw && maybe_drain) exact = false;
    }
    check(messages.size() <= (unread ? 0 : 1), "at most one answer for a request, none while it waits");
    if (messages.empty()) {
      check(unread || raw || command < 1 || command >= CUPS_SC_CMD_MAX || command == CUPS_SC_CMD_DRAIN_OUTPUT,
            "every valid request is answered");
      continue;
    }
    const std::string &message = messages[0];
    const int got_command = static_cast<unsigned char>(message[0]);
    const int got_status = static_cast<unsigned char>(message[1]);
    check(got_command >= 1 && got_command < CUPS_SC_CMD_MAX &&
              (got_command != CUPS_SC_CMD_DRAIN_OUTPUT || got_status == CUPS_SC_STATUS_BAD_MESSAGE),
          "an answer for a command there is");
    check(got_status >= CUPS_SC_STATUS_OK && got_status <= CUPS_SC_STATUS_NOT_IMPLEMENTED, "a status there is");
    check(out.find(" answered ") != std::string::npos, "the answer is logged");
    check(got_command == static_cast<unsigned char>(request[0]), "the answer is for the request's command");
    if (raw) {
      // A message shorter than its length says is refused as a bad one, whatever its command.
      const size_t len = request.size() >= 4
                             ? (static_cast<unsigned char>(request[2]) << 8) | static_cast<unsigned char>(request[3])
                             : 0;
      if (request.size() >= 4 && request.size() <= 65540 && request.size() - 4 < len)
        check(got_status == CUPS_SC_STATUS_BAD_MESSAGE && message.size() == 4, "a message cut short is a bad one");
      continue;
    }
    const std::string answer = message.substr(4);
    switch (command) {
      case CUPS_SC_CMD_GET_BIDI:
        if (back_channel)
          check(got_status == CUPS_SC_STATUS_OK && answer == std::string(1, CUPS_SC_BIDI_SUPPORTED),
                "bidi: a back channel");
        break;
      case CUPS_SC_CMD_GET_CONNECTED:
        check(got_status == CUPS_SC_STATUS_OK &&
                  answer == std::string(1, view.connected ? CUPS_SC_CONNECTED : CUPS_SC_NOT_CONNECTED),
              "connected as the run is");
        break;
      case CUPS_SC_CMD_SNMP_GET:
      case CUPS_SC_CMD_SNMP_GET_NEXT:
        if (!is_oid(data)) {
          check(got_status == CUPS_SC_STATUS_BAD_MESSAGE && answer.empty(), "an OID that is not one is a bad message");
          break;
        }
        [[fallthrough]];
      case CUPS_SC_CMD_GET_STATE:
      case CUPS_SC_CMD_GET_DEVICE_ID:
        check(answer.empty() && got_status == (mode == 2 ? CUPS_SC_STATUS_NO_RESPONSE : CUPS_SC_STATUS_NOT_IMPLEMENTED),
              "no SNMP answer without an agent");
        break;
      default:
        check(got_status == CUPS_SC_STATUS_NOT_IMPLEMENTED && answer.empty(), "other commands are not implemented");
        break;
    }
  }
  return 0;
}
