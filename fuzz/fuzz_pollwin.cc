// Fuzz target: the poll window in memory. driver/poll.cc is linked alone, with the connection and
// the error line of this file in place of the real ones: the printer's side is a script of byte
// runs, silences, an error and the end of the connection. poll_printer and poll_check are compared
// with a model of the poll written here: drain until the first pause, send the poll string, slide
// a window of the response's length over the bytes, send the poll string again after each silence,
// fail at the end or an error of the connection.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "driver/cancel.h"
#include "driver/channel.h"
#include "driver/poll.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_util.h"
#include "link/net.h"

ServerLink server_link;  // the fake connection stands in for the real one

namespace {

enum Kind { kBytes, kSilence, kError, kEnd };
struct Event {
  Kind kind;
  std::string bytes;
};

// The printer's side as the fake connection serves it.
struct Script {
  std::vector<Event> events;
  size_t at = 0, off = 0;  // the event under way, bytes of it already read
  std::string sent;
  int sends_left = -1;     // sends that succeed (-1: all)
  std::vector<std::string> errors;
} conn;

}  // namespace

// The connection: bytes as they come (at most size of one run), -1 with EINTR for a silence, -1
// with ECONNRESET for an error, 0 at the end (and ever after). No cancel ever cuts the job here.
int read_unless_cut(int, void *buf, int size, int) {
  while (conn.at < conn.events.size()) {
    Event &e = conn.events[conn.at];
    if (e.kind == kBytes) {
      if (conn.off == e.bytes.size()) {
        ++conn.at, conn.off = 0;
        continue;
      }
      size_t n = std::min(e.bytes.size() - conn.off, static_cast<size_t>(size));
      std::memcpy(buf, e.bytes.data() + conn.off, n);
      conn.off += n;
      return static_cast<int>(n);
    }
    if (e.kind == kEnd) return 0;
    ++conn.at;
    errno = e.kind == kSilence ? EINTR : ECONNRESET;
    return -1;
  }
  return 0;
}

SendEnd send_on(int, const char *p, size_t n, size_t *sent) {
  *sent = 0;
  if (conn.sends_left == 0) return SendEnd::kFailed;
  if (conn.sends_left > 0) --conn.sends_left;
  conn.sent.append(p, n);
  *sent = n;
  return SendEnd::kSent;
}

void write_error(const char *msg) { conn.errors.push_back(msg); }
bool log_must_be_kept() { return false; }  // the settings' completion asks; no log here

// No channel to a backend: what the drain before the poll reads goes nowhere.
void pass_on(const char *, size_t) {}

namespace {

// The model's view of the same script.
struct Reader {
  const std::vector<Event> &ev;
  size_t at = 0, off = 0;
  // Next byte, or the kind of the pause that comes first (consumed unless it is the end).
  int next(Kind &k) {
    while (at < ev.size()) {
      if (ev[at].kind == kBytes) {
        if (off == ev[at].bytes.size()) {
          ++at, off = 0;
          continue;
        }
        k = kBytes;
        return static_cast<unsigned char>(ev[at].bytes[off++]);
      }
      k = ev[at].kind;
      if (k != kEnd) ++at;
      return -1;
    }
    k = kEnd;
    return -1;
  }
};

struct Outcome {
  int r;
  std::string sent;
  bool failed_line;
  size_t at, off;
};

Outcome model(const std::vector<Event> &ev, const std::string &ps, const std::string &resp, int sends_ok) {
  Reader rd{ev};
  Outcome o{0, "", false, 0, 0};
  auto done = [&](int r) {
    o.r = r;
    o.failed_line = r < 0;
    o.at = rd.at, o.off = rd.off;
    return o;
  };
  Kind k;
  if (!resp.empty()) {
    // The drain reads runs of 40 until a read gives no bytes.
    for (;;) {
      int c = rd.next(k);
      if (c < 0) break;
      // a run of bytes counts as one read; the first byte decides, the rest of up to 40 follow
      for (int i = 1; i < 40; ++i) {
        if (rd.at >= ev.size() || ev[rd.at].kind != kBytes || rd.off == ev[rd.at].bytes.size()) break;
        ++rd.off;
      }
    }
  }
  if (ps.empty()) return done(0);
  std::string window;
  int sends = 0;
  for (;;) {
    if (sends_ok >= 0 && sends >= sends_ok) return done(-1);
    ++sends;
    o.sent += ps;
    if (resp.empty()) return done(0);
    for (;;) {
      while (window.size() < resp.size()) {
        int c = rd.next(k);
        if (c < 0) break;
        window += static_cast<char>(c);
      }
      if (window.size() < resp.size()) break;
      if (window == resp) return done(0);
      window.erase(0, 1);
    }
    if (k != kSilence) return done(-1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  set_text(settings.poll_response, in.ConsumeRandomLengthString(12));
  set_text(settings.poll_string, in.ConsumeRandomLengthString(12));
  const std::string resp = settings.poll_response, ps = settings.poll_string;
  conn = Script{};
  conn.sends_left = in.ConsumeIntegralInRange(-1, 4);
  const int sends_ok = conn.sends_left;
  while (in.remaining_bytes() > 0 && conn.events.size() < 64) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0: conn.events.push_back({kSilence, ""}); break;
      case 1: conn.events.push_back({kError, ""}); break;
      case 2: conn.events.push_back({kEnd, ""}); break;
      default: conn.events.push_back({kBytes, in.ConsumeRandomLengthString(100)});
    }
  }
  Outcome want = model(conn.events, ps, resp, sends_ok);
  int r = poll_printer(1);
  check(r == want.r, "the poll's result");
  check(conn.sent == want.sent, "the poll string as often as the silences ask");
  check((conn.errors.size() == 1 && conn.errors[0] == std::string("poll failed")) == want.failed_line &&
            conn.errors.size() <= 1,
        "\"poll failed\" exactly when the poll fails");
  // Nothing read past the response: the connection is where the model stopped.
  Reader cur{conn.events, conn.at, conn.off};
  Reader mod{conn.events, want.at, want.off};
  Kind k1, k2;
  for (;;) {
    int a = cur.next(k1), b = mod.next(k2);
    check(a == b && (a >= 0 || k1 == k2), "nothing read past the response");
    if (a < 0 && k1 == kEnd) break;
  }
  if (r == 0 && !resp.empty() && !ps.empty())
    check(poll_window.count == poll_window.needed &&
              std::memcmp(poll_window.bytes, settings.poll_response, resp.size()) == 0,
          "the window holds the response");
  return 0;
}
