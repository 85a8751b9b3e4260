#include "driver/poll.h"

#include <cerrno>
#include <cstring>

#include "config/settings.h"
#include "driver/cancel.h"
#include "driver/channel.h"
#include "link/net.h"
#include "log/job_log.h"

PollWindow poll_window;

namespace {

const int kDrainChunk = 40;
const int kDrainSeconds = 1;

}  // namespace

int start_poll_window() {
  poll_window.needed = static_cast<int>(strnlen(settings.poll_response, sizeof settings.poll_response - 1));
  poll_window.count = 0;
  return poll_window.needed;
}

int poll_printer(int seconds) {
  if (start_poll_window() > 0) {
    // Whatever the printer sent before this poll is not its answer to it: it is passed on.
    char junk[kDrainChunk];
    int got;
    while ((got = read_unless_cut(server_link.data_socket, junk, kDrainChunk, kDrainSeconds)) > 0)
      pass_on(junk, static_cast<size_t>(got));
    if (got == kReadCut) return kPollCut;
  }

  const size_t len = strnlen(settings.poll_string, sizeof settings.poll_string - 1);
  if (len == 0) return 0;

  // A connection that ends or fails during the poll is gone for the rest of the job: whatever
  // follows would go nowhere, so the poll fails for good, whatever retries are left.
  for (;;) {
    size_t sent = 0;
    const SendEnd end = send_on(server_link.data_socket, settings.poll_string, len, &sent);
    if (end == SendEnd::kCut) return kPollCut;
    if (end != SendEnd::kSent) {
      write_error("poll failed");
      return -1;
    }
    if (poll_window.needed == 0) return 0;
    int r = poll_check(seconds);
    if (r == 1) return 0;
    if (r == 0) continue;  // silence: ask again, the window keeps what it holds
    if (r == kPollCut) return kPollCut;
    write_error("poll failed");
    return -1;
  }
}

int poll_check(int seconds) {
  for (;;) {
    while (poll_window.count < poll_window.needed) {
      unsigned char c;
      int got = read_unless_cut(server_link.data_socket, &c, 1, seconds);
      if (got == kReadCut) return kPollCut;
      if (got < 0) return errno == EINTR ? 0 : -1;
      if (got == 0) return -1;  // the connection ended: a read failure, not a silence
      poll_window.bytes[poll_window.count++] = static_cast<char>(c);
    }
    if (std::memcmp(poll_window.bytes, settings.poll_response, static_cast<size_t>(poll_window.needed)) == 0) return 1;
    std::memmove(poll_window.bytes, poll_window.bytes + 1, static_cast<size_t>(poll_window.needed - 1));
    --poll_window.count;
  }
}
