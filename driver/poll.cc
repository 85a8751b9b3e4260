#include "driver/poll.h"

#include <cerrno>
#include <cstring>

#include "config/jobstate.h"
#include "link/net.h"
#include "log/unixlog.h"
#include "util/io.h"

namespace {

const int kDrainChunk = 40;
const int kDrainSeconds = 1;

}  // namespace

int poll_printer(int seconds) {
  poll_needed = static_cast<int>(strnlen(poll_response, sizeof poll_response - 1));

  if (poll_needed > 0) {
    // Whatever the printer sent before this poll is not its answer to it.
    char junk[kDrainChunk];
    while (read_within(conskt, junk, kDrainChunk, kDrainSeconds) > 0) {
    }
  }
  poll_index = 0;

  const size_t len = strnlen(poll_string, sizeof poll_string - 1);
  if (len == 0) return 0;

  // A connection that ends or fails during the poll is gone for the rest of the job: whatever
  // follows would go nowhere, so the poll fails for good, whatever retries are left.
  for (;;) {
    if (write_all(conskt, poll_string, len) < 0) {
      write_error("poll failed");
      return -1;
    }
    if (poll_needed == 0) return 0;
    int r = poll_check(seconds);
    if (r == 1) return 0;
    if (r == 0) continue;  // silence: ask again, the window keeps what it holds
    write_error("poll failed");
    return -1;
  }
}

int poll_check(int seconds) {
  for (;;) {
    while (poll_index < poll_needed) {
      unsigned char c;
      int got = read_within(conskt, &c, 1, seconds);
      if (got < 0) return errno == EINTR ? 0 : -1;
      if (got == 0) return -1;  // the connection ended: a read failure, not a silence
      poll_actual[poll_index++] = static_cast<char>(c);
    }
    if (std::memcmp(poll_actual, poll_response, static_cast<size_t>(poll_needed)) == 0) return 1;
    std::memmove(poll_actual, poll_actual + 1, static_cast<size_t>(poll_needed - 1));
    --poll_index;
  }
}
