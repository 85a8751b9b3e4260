// Fuzz target: the backend's relay of tpfeed's job log to the spooler (LogReport). Any log bytes,
// cut into reads at any points, must give the same messages as the same bytes in one read; every
// message line must be one the relay may write (DEBUG:, INFO:, WARNING: with printable text, or
// the two connecting-to-device state changes, paired), never one of the backend's own words such
// as ERROR: or a line with a control character; and the DEBUG: lines must be the log's lines one
// for one, as a model made here from the line layout shows them.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "spooler/job_report.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_util.h"

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Each byte as a message must show it: blank..tilde and tab as themselves, any other as "?".
const std::array<char, 256> kShows = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c == '\t' || (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '?';
  return t;
}();

// Whether line is a log line as a message shows it: its first 1000 bytes, each shown as above.
bool shown_as(std::string_view msg, std::string_view line) {
  line = line.substr(0, 1000);
  if (msg.size() != line.size()) return false;
  const char *m = msg.data(), *l = line.data();
  for (size_t i = 0, n = line.size(); i < n; ++i)
    if (m[i] != kShows[static_cast<unsigned char>(l[i])]) return false;
  return true;
}

// The log's lines, one at a time, as the DEBUG: lines must show them: one per line ended by a
// newline, one for an unfinished last line; a line longer than 4000 bytes is kept to its first 4000.
struct LogLines {
  std::string_view log;
  size_t at = 0;
  bool next(std::string_view &line) {
    if (at >= log.size()) return false;
    size_t nl = log.find('\n', at);
    size_t end = nl == std::string_view::npos ? log.size() : nl;
    line = log.substr(at, end - at).substr(0, 4000);
    at = end + 1;
    return nl != std::string_view::npos || !line.empty();
  }
};

const std::string_view kForms[] = {"DEBUG: ", "INFO: ", "WARNING: "};

}  // namespace

// The relay's state is a handful of words, each set by one log line, and each message depends on
// one line and that state, so a few short lines reach all of it; the input is kept to kMaxInput
// bytes (longer ones cost the fuzzer more than they add). The one thing short inputs cannot hold,
// lines past the message and line limits (1000 and 4000 bytes) and runs of many tries, comes
// from copies of a piece of the log that the input may ask for.
const size_t kMaxInput = 192;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  default_max_len(argc, argv, kMaxInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Read sizes from the back (0 ends the list), then the run, the log from the front.
  size_t cuts[16], ncuts = 0;
  while (ncuts < 16) {
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 255);
    if (n == 0) break;
    cuts[ncuts++] = n;
  }
  // Copies of a piece of the log (1 to 64 bytes from an offset), 1 to 64 of them put in after it,
  // when the run byte asks for it: long lines from one piece without a newline, and (at most 12
  // copies, as every line costs) many lines from a piece with one.
  const uint8_t run = in.ConsumeIntegral<uint8_t>();
  const size_t copies = run >= 192 ? size_t{run - 191u} : 0;
  const size_t piece_length = in.ConsumeIntegralInRange<size_t>(1, 64);
  size_t run_at = in.ConsumeIntegralInRange<size_t>(0, 255);
  // The integers came from the back, so the log is the input's first bytes that are left.
  std::string_view log(reinterpret_cast<const char *>(data), in.remaining_bytes());
  static std::string stretched;
  if (copies > 0 && run_at < log.size()) {
    const std::string_view piece = log.substr(run_at, piece_length);
    const size_t n = piece.find('\n') == std::string_view::npos ? copies : std::min<size_t>(copies, 12);
    stretched.assign(log.substr(0, run_at + piece.size()));
    for (size_t i = 0; i < n; ++i) stretched.append(piece);
    stretched.append(log.substr(run_at + piece.size()));
    log = stretched;
  }

  // Both runs start from a fresh report; the two are kept between inputs and copied from it, so
  // that their strings keep the room they have.
  static const LogReport fresh("/nonexistent/printcap", "lp1");
  static LogReport whole, split;
  whole = fresh;
  split = fresh;
  // The messages of the two runs (kept between inputs, so that they seldom grow).
  static std::string one, many;
  one.clear();
  many.clear();
  whole.feed(log.data(), log.size(), one);
  whole.finish(one);
  const char *at = log.data(), *const end = at + log.size();
  for (size_t k = 0; at != end;) {
    size_t n = ncuts == 0 ? 1 : cuts[k];
    k = k + 1 == ncuts ? 0 : k + 1;
    if (n > static_cast<size_t>(end - at)) n = static_cast<size_t>(end - at);
    split.feed(at, n, many);
    at += n;
  }
  split.finish(many);
  check(one == many, "the messages do not depend on how the log was cut into reads");

  check(one.empty() || one.back() == '\n', "whole lines");
  LogLines expected{log};
  std::string_view want;
  bool connecting = false;
  for (size_t p = 0; p < one.size();) {
    size_t nl = one.find('\n', p);
    const std::string_view line = std::string_view(one).substr(p, nl - p);
    p = nl + 1;
    if (line == "STATE: +connecting-to-device") {
      check(!connecting, "+connecting-to-device once");
      connecting = true;
      continue;
    }
    if (line == "STATE: -connecting-to-device") {
      check(connecting, "-connecting-to-device after +");
      connecting = false;
      continue;
    }
    bool form = false;
    for (const std::string_view f : kForms) form = form || starts(line, f);
    check(form, "a message line is DEBUG:, INFO:, WARNING: or a connecting state change");
    // (A DEBUG: line that shows its log line holds no control character either.)
    if (starts(line, "DEBUG: ")) {
      check(expected.next(want) && shown_as(line.substr(7), want), "a DEBUG: line for every log line");
      continue;
    }
    for (char c : line) check(c == '\t' || (c >= 0x20 && c <= 0x7e), "no control character in a message");
  }
  check(!connecting, "the connecting state ends with the run");
  check(!expected.next(want), "a DEBUG: line for every log line");

  // The verdicts of the run: a reason for every failure, in one line once made printable.
  for (int status : {0, 1 << 8, 2 << 8, 9}) {
    Verdict v = whole.verdict(status, false);
    if (status == 0) {
      check(v.code == kBackendOk && v.reason.empty(), "exit status 0 is success");
    } else {
      check(v.code == kBackendFailed || v.code == kBackendStop, "a failure fails or stops the queue");
      check(!v.reason.empty(), "a failure has a reason");
    }
  }
  check(whole.verdict(1 << 8, true).code == kBackendCancel, "a cancelled job is cancelled");
  const std::string cl = whole.cancel_line(3);
  check(cl.back() == '\n' && cl.find('\n') == cl.size() - 1 && starts(cl, "tpfeed-backend: "), "the cancel line");
  return 0;
}
