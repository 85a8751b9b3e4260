#include "driver/delivery.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/unixlog.h"

namespace {

const int kTickMs = 100;      // how often the acknowledgements are looked at while waiting
const int kAfterEndMs = 1000;  // after the server's end of stream: time for the last acknowledgements
const int kDrainChunk = 4096;

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(int ms) {
  struct timespec ts = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

struct Check {
  int fd;
  bool end_sent;  // the end of our stream went out, and the system counts it as one more byte

  // Data bytes the server has not acknowledged yet; -1 when the system cannot tell.
  long unacked() const {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    // The end-of-stream mark is acknowledged last, so while anything is outstanding it is too.
    return end_sent && queued > 0 ? queued - 1 : queued;
  }

  // The error the connection ended with, if any (reading it clears it).
  int pending_error() const {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
    return err;
  }

  // Logs the cause and aborts the connection, so that closing it never waits for bytes that will
  // not be taken.
  int fail(const char *what, int err) const {
    // After a reset the count says nothing of what the server read (its system acknowledges what
    // it receives, read or not), so it is given only for a close.
    char msg[200];
    if (err == ECONNRESET || err == EPIPE) {
      std::snprintf(msg, sizeof msg, "delivery failed: connection reset by the server");
    } else if (err == ETIMEDOUT) {
      std::snprintf(msg, sizeof msg, "delivery failed: connection timed out");
    } else if (err != 0) {
      std::snprintf(msg, sizeof msg, "delivery failed: %s, errno = %d", what, err);
    } else {
      std::snprintf(msg, sizeof msg, "delivery failed: server closed the connection with %ld bytes not acknowledged",
                    unacked());
    }
    write_error(msg);
    struct linger abort_now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    return -1;
  }

  // The server ended its stream. Delivered when it has acknowledged every byte; an acknowledgement
  // still on its way (the two ends closing at once) gets a moment to arrive.
  int at_end() const {
    const long long give_up = now_ms() + kAfterEndMs;
    for (;;) {
      const long left = unacked();
      if (left == 0 || left < 0) return 0;  // -1: no count here; the server's close is all we have
      int err = pending_error();
      if (err != 0) return fail("connection error", err);
      if (now_ms() >= give_up) return fail("", 0);
      pause_ms(10);
    }
  }
};

}  // namespace

int check_delivery(int fd, int eof_seconds) {
  Check c{fd, false};
  // Our end of the stream: the server sees the job is over. A connection that is already gone
  // says so in the reads below.
  c.end_sent = shutdown(fd, SHUT_WR) == 0;

  long long acked_since = -1;  // when everything was first seen acknowledged
  char junk[kDrainChunk];
  for (;;) {
    int wait_ms = kTickMs;
    if (c.unacked() == 0) {
      const long long now = now_ms();
      if (acked_since < 0) acked_since = now;
      if (eof_seconds <= 0) return 0;
      const long long left = acked_since + static_cast<long long>(eof_seconds) * 1000 - now;
      if (left <= 0) {
        logtime();
        log_printf("Server did not confirm the end of the job (no close within %d s); every byte was acknowledged\n",
                   eof_seconds);
        return 0;
      }
      if (left < wait_ms) wait_ms = static_cast<int>(left);
    }
    struct pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return c.fail("wait failed", errno);
    }
    if (r == 0) continue;
    const ssize_t n = read(fd, junk, sizeof junk);  // whatever the server says now is not kept
    if (n > 0) continue;
    if (n == 0) return c.at_end();
    if (errno == EINTR || errno == EAGAIN) continue;
    return c.fail("connection error", errno);
  }
}
