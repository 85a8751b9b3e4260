// Fuzz target: the backend's answers to the queue's filters on the side channel (backend/channels),
// with no SNMP agent: no printer watch, one turned off (snmp=no), or one that has no session yet.
// Each input is a run of requests, each answered by one step of the backend's loop: a well-formed
// request of any command, status and data, one shorter than its length says, or any bytes at all.
// Every input is run in memory: each request is handed to the answering as libcups's reader
// decodes it (one of a command the reader refuses as no request; any bytes as a step with none)
// and the answers are taken as the backend writes them, so that most of the time goes to the
// answering itself. Every sixteenth input (the first of each process among them, so that an input
// run alone shows its fault again) is run once more over a real socket pair on the side channel's
// descriptor, through libcups's reader and writer as the backend does, each request written as
// the filter's bytes. What must hold, either way: the step never blocks or hangs; each request
// gets at most one answer, a whole message of the channel's layout that carries no more than the
// channel's 65535 bytes, for the request's command; a request waits unread while the watch does
// not know where to ask; a well-formed request gets the answer its command calls for (a drain once
// the output is caught up, the bidi and connection bytes, a bad message for an OID that is not one
// or a message cut short, no SNMP answer without an agent); every log line is one printable line.
#include <cups/sidechannel.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "backend/channels.h"
#include "backend/printer_watch.h"
#include "fuzz/check.h"
#include "spooler/snmp.h"

namespace {

const int kRounds = 4;        // the requests one input makes, one step of the loop each
const int kSocketEvery = 16;  // one input in this many goes over the socket too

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

// A message of the channel: its command, status and data.
struct Message {
  int command, status;
  std::string data;
  bool operator==(const Message &) const = default;
};

// The side channel in memory: the one request of a round, as the reader decoded it (or refused
// it), and the answers in the order they were written.
class MemoryLink : public SideLink {
 public:
  void put(const SideRequest &request, bool refused) {
    request_ = request;
    refused_ = refused;
    waiting = true;
  }
  bool readable() override { return waiting; }
  bool read(SideRequest &request, bool &ended) override {
    check(waiting, "a request is read only when one waits");
    waiting = false;
    ended = false;
    request = request_;
    return !refused_;
  }
  void write(int command, int status, const std::string &data) override {
    check(data.size() <= 65535, "an answer fits the channel");
    answers.push_back({command, status, data});
  }

  bool waiting = false;  // the request has not been read
  std::vector<Message> answers;

 private:
  SideRequest request_;
  bool refused_ = false;
};

bool is_oid(const std::string &data) {
  static std::vector<unsigned long> parts;  // its room made once
  return !data.empty() && data.back() == '\0' && parse_oid(data.c_str(), parts);
}

// One run of an input's requests, in memory or over the socket.
void run(const uint8_t *bytes, size_t size, bool socket) {
  FuzzedDataProvider in(bytes, size);
  const int mode = in.ConsumeIntegralInRange<int>(0, 2);
  // The watches are only asked (whether they are on, their session), never moved on: one of each
  // serves every input.
  static PrinterWatch off("no", "public"), silent("", "public");
  PrinterWatch *watch = mode == 0 ? nullptr : mode == 1 ? &off : &silent;
  MemoryLink memory;
  SpoolerChannels channels;
  if (socket) {
    setup();
    channels.open();
  } else {
    channels.use_link(memory);  // and no back channel
  }
  if (watch) channels.use_watch(*watch);
  const bool bidi = socket && back_channel;
  // Kept from round to round, so that their room is made once.
  std::string data, request, out;
  std::vector<Message> messages;
  size_t drains = 0;  // drains that wait for their answer
  bool exact = true;  // drains is their number, not only the most there can be
  for (int round = 0; round < kRounds && in.remaining_bytes() > 0; ++round) {
    RunView view;
    view.snmp_ready = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    view.connected = in.ConsumeBool();
    view.caught_up = in.ConsumeBool();
    view.fed = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<long long>(1, 1 << 20);
    // Any bytes: written as they are over the socket; in memory, a step with no request.
    const bool raw = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    int command = 0, status = 0;
    bool cut = false;  // the length says more than the data holds
    data.clear();
    request.clear();
    if (raw) {
      request = in.ConsumeRandomLengthString(65540);  // at most one message the reader takes whole
      if (request.empty()) request.assign(1, '\0');
    } else {
      command =
          in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(1, CUPS_SC_CMD_MAX - 1) : in.ConsumeIntegral<uint8_t>();
      status = in.ConsumeIntegral<uint8_t>();
      const bool text = in.ConsumeBool();
      data.assign(in.ConsumeRandomLengthString(text ? 4096 : 32));
      if (!text) data += '\0';
      if (in.ConsumeIntegralInRange<int>(0, 15) == 0) data.append(in.ConsumeIntegralInRange<size_t>(0, 65535), '1');
      cut = in.ConsumeIntegralInRange<int>(0, 7) == 0;
      data.resize(std::min<size_t>(data.size(), cut ? 65534 : 65535));
      const size_t said = cut ? std::min<size_t>(data.size() + 1 + in.ConsumeIntegral<uint8_t>(), 65535) : data.size();
      if (socket) {
        request = {static_cast<char>(command), static_cast<char>(status), static_cast<char>(said >> 8),
                   static_cast<char>(said & 0xff)};
        request += data;
      }
    }
    // The reader refuses a command that is not one of the channel's (and so does the writer).
    const bool valid = command >= 1 && command < CUPS_SC_CMD_MAX;
    const bool any_bytes = raw && socket;
    out.clear();
    messages.clear();
    if (socket) {
      write_all(filter_end, request);
      channels.step(view, out);
      const std::string answers = read_all(filter_end);
      for (size_t at = 0; at < answers.size();) {
        check(answers.size() - at >= 4, "an answer has its header");
        const size_t len =
            (static_cast<unsigned char>(answers[at + 2]) << 8) | static_cast<unsigned char>(answers[at + 3]);
        check(answers.size() - at >= 4 + len, "an answer is whole");
        messages.push_back({static_cast<unsigned char>(answers[at]), static_cast<unsigned char>(answers[at + 1]),
                            answers.substr(at + 4, len)});
        at += 4 + len;
      }
    } else {
      if (!raw) {
        SideRequest decoded;
        decoded.command = command;
        decoded.data = data.data();
        decoded.len = cut ? 0 : static_cast<int>(data.size());
        decoded.whole = !cut;
        memory.put(decoded, !valid);
      }
      memory.answers.clear();
      channels.step(view, out);
      messages.swap(memory.answers);
    }
    for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
      nl = out.find('\n', at);
      check(nl != std::string::npos, "every log line is ended");
      const std::string_view line(out.data() + at, nl - at);
      check(line.starts_with("DEBUG: side channel: ") &&
                std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
            "a printable DEBUG: line of the side channel");
    }
    // While the watch does not know where to ask, the request waits unread (and is taken away
    // here, so that the next one starts a message).
    const bool unread = !view.snmp_ready;
    if (socket) {
      const size_t left = pending(CUPS_SC_FD);
      if (unread) check(left == request.size(), "the request waits unread");
      check(unread || left == 0 || raw, "a well-formed request is read whole");
      char sink[65536];  // the rest of a message the reader did not take (raw bytes only)
      while (left > 0 && recv(CUPS_SC_FD, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    } else {
      check(memory.waiting == (unread && !raw), "a request is read unless it waits");
      memory.waiting = false;
    }
    // The answers: the request's own first (a drain is only counted), then every waiting drain's.
    const bool caught = view.caught_up && view.fed == 0;
    const Message drain_ok = {CUPS_SC_CMD_DRAIN_OUTPUT, CUPS_SC_STATUS_OK, ""};
    size_t drained = 0;
    while (!messages.empty() && messages.back() == drain_ok) {
      check(caught, "a drain is answered once the output is caught up");
      messages.pop_back();
      ++drained;
    }
    // A drain that was taken is answered with the others; one cut short, at once, as a bad message.
    const bool maybe_drain =
        !unread && messages.empty() &&
        (raw ? socket && request[0] == CUPS_SC_CMD_DRAIN_OUTPUT : command == CUPS_SC_CMD_DRAIN_OUTPUT && !cut);
    if (caught) {
      // Bytes that begin as a drain may not have been one.
      const size_t least = exact ? drains + (maybe_drain && !any_bytes) : 0;
      check(drained >= least && drained <= drains + maybe_drain,
            "every waiting drain is answered once the output is caught up");
      drains = 0;
      exact = true;
    } else {
      check(drained == 0, "no drain is answered before the output is caught up");
      drains += maybe_drain;
      if (any_bytes && maybe_drain) exact = false;
    }
    check(messages.size() <= (unread || (raw && !socket) ? 0 : 1),
          "at most one answer for a request, none while it waits");
    if (messages.empty()) {
      check(unread || raw || !valid || (command == CUPS_SC_CMD_DRAIN_OUTPUT && !cut),
            "every valid request is answered");
      continue;
    }
    const Message &message = messages[0];
    check(message.command >= 1 && message.command < CUPS_SC_CMD_MAX &&
              (message.command != CUPS_SC_CMD_DRAIN_OUTPUT || message.status == CUPS_SC_STATUS_BAD_MESSAGE),
          "an answer for a command there is");
    check(message.status >= CUPS_SC_STATUS_OK && message.status <= CUPS_SC_STATUS_NOT_IMPLEMENTED, "a status there is");
    check(out.find(" answered ") != std::string::npos, "the answer is logged");
    check(message.command == (raw ? static_cast<unsigned char>(request[0]) : command),
          "the answer is for the request's command");
    if (cut) {
      check(message.status == CUPS_SC_STATUS_BAD_MESSAGE && message.data.empty(), "a message cut short is a bad one");
      continue;
    }
    if (raw) {
      // A message shorter than its length says is refused as a bad one, whatever its command.
      const size_t len = request.size() >= 4
                             ? (static_cast<unsigned char>(request[2]) << 8) | static_cast<unsigned char>(request[3])
                             : 0;
      if (request.size() >= 4 && request.size() <= 65540 && request.size() - 4 < len)
        check(message.status == CUPS_SC_STATUS_BAD_MESSAGE && message.data.empty(), "a message cut short is a bad one");
      continue;
    }
    const std::string &answer = message.data;
    switch (command) {
      case CUPS_SC_CMD_GET_BIDI:
        if (bidi || !socket)
          check(message.status == CUPS_SC_STATUS_OK &&
                    answer == std::string(1, bidi ? CUPS_SC_BIDI_SUPPORTED : CUPS_SC_BIDI_NOT_SUPPORTED),
                "bidi: whether there is a back channel");
        break;
      case CUPS_SC_CMD_GET_CONNECTED:
        check(message.status == CUPS_SC_STATUS_OK &&
                  answer == std::string(1, view.connected ? CUPS_SC_CONNECTED : CUPS_SC_NOT_CONNECTED),
              "connected as the run is");
        break;
      case CUPS_SC_CMD_SNMP_GET:
      case CUPS_SC_CMD_SNMP_GET_NEXT:
        if (!is_oid(data)) {
          check(message.status == CUPS_SC_STATUS_BAD_MESSAGE && answer.empty(),
                "an OID that is not one is a bad message");
          break;
        }
        [[fallthrough]];
      case CUPS_SC_CMD_GET_STATE:
      case CUPS_SC_CMD_GET_DEVICE_ID:
        check(answer.empty() &&
                  message.status == (mode == 2 ? CUPS_SC_STATUS_NO_RESPONSE : CUPS_SC_STATUS_NOT_IMPLEMENTED),
              "no SNMP answer without an agent");
        break;
      default:
        check(message.status == CUPS_SC_STATUS_NOT_IMPLEMENTED && answer.empty(), "other commands are not implemented");
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  static unsigned long inputs = 0;
  run(bytes, size, false);
  if (inputs++ % kSocketEvery == 0) run(bytes, size, true);
  return 0;
}
