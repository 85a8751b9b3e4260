// Fuzz target: the poll window. poll_check reads an arbitrary byte stream from
// server_link.data_socket (one end of a socket pair, the stream ended after the bytes so nothing
// waits) with an arbitrary response and window state, checked against a model of the sliding
// window; poll_printer runs over the same kind of stream and must send its poll string once,
// consume nothing it should not, and fail when the stream ends.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "driver/job_state.h"
#include "driver/poll.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_util.h"
#include "link/net.h"
#include "link/retry.h"
#include "log/job_log.h"

namespace {

std::string read_rest(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz_begin_job();
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) std::abort();
  const bool whole_poll = in.ConsumeBool();
  // The job's poll response and string (each up to its first NUL, at most 39 characters), and for
  // a whole poll the attempts allowed and the failures counted before it.
  std::vector<std::string> words = {"p", "job1", "pr=" + setting_text(in.ConsumeRandomLengthString(60)),
                                    "ps=" + setting_text(in.ConsumeRandomLengthString(60))};
  int failures = 0;
  if (whole_poll) {
    const int attempts = in.ConsumeIntegralInRange(-1, 3);  // 0 or less: no limit
    words.push_back("retry=" + std::to_string(attempts > 0 ? attempts - 1 : -1));
    failures = in.ConsumeIntegralInRange(0, 3);
  }
  start_job_state(words);
  for (int i = 0; i < failures; ++i) tries_exhausted();
  use_data_socket(sp[0]);
  const std::string resp = settings.poll_response;

  if (!whole_poll) {
    // poll_check alone, with a window that already holds some bytes, as a silence in the middle of
    // a response leaves it (a state only a wait of seconds reaches through poll_check itself).
    poll_window.needed = static_cast<int>(resp.size());
    poll_window.count = in.ConsumeIntegralInRange(0, poll_window.needed);
    std::string held = in.ConsumeBytesAsString(static_cast<size_t>(poll_window.count));
    held.resize(static_cast<size_t>(poll_window.count), 'x');
    std::memcpy(poll_window.bytes, held.data(), held.size());
    std::string stream = in.ConsumeRemainingBytesAsString().substr(0, 8192);
    if (!stream.empty() && write(sp[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size()))
      std::abort();
    shutdown(sp[1], SHUT_WR);

    int r = poll_check(1);
    std::string seen = held + stream;
    size_t at = resp.empty() ? 0 : seen.find(resp);
    if (resp.empty()) {
      check(r == 1, "an empty response matches at once");
    } else if (at == std::string::npos) {
      check(r == -1, "the stream ended without the response");
      check(read_rest(sp[0]).empty(), "everything was read");
    } else {
      check(r == 1, "the response was in the stream");
      size_t used = at + resp.size() - held.size();
      check(read_rest(sp[0]) == stream.substr(used), "nothing read past the response");
      check(std::memcmp(poll_window.bytes, resp.data(), resp.size()) == 0 && poll_window.count == poll_window.needed,
            "the window holds the response");
    }
  } else {
    const int before = server_link.failures;
    std::string stream = in.ConsumeRemainingBytesAsString().substr(0, 8192);
    if (!stream.empty() && write(sp[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size()))
      std::abort();
    shutdown(sp[1], SHUT_WR);

    int r = poll_printer(1);
    const std::string ps = settings.poll_string;
    std::string sent = read_rest(sp[1]);
    if (resp.empty()) {
      check(r == 0 && sent == ps, "no response awaited: the poll string once, no reading");
      check(read_rest(sp[0]) == stream, "no drain without a response");
    } else if (ps.empty()) {
      check(r == 0 && sent.empty() && server_link.failures == before, "empty poll string: drain only");
    } else {
      // The drain took the stream, so the wait found its end: the poll fails for good, whatever
      // retries are left, and counts no attempt.
      check(sent == ps, "the poll string once");
      check(server_link.failures == before, "the end of the connection is not counted as an attempt");
      check(r == -1, "the end of the connection fails the poll");
    }
  }
  close(sp[0]);
  close(sp[1]);
  fuzz_end_job();
  return 0;
}
