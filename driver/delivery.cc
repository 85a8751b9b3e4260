#include "driver/delivery.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/cancel.h"
#include "driver/channel.h"
#include "link/net.h"
#include "log/job_log.h"
#include "log/log_texts.h"
#include "util/clock.h"

namespace {

// How often the acknowledgements are looked at while waiting: often at first, when they are due,
// then ten times a second.
struct TickSchedule {
  int first_ms;     // the pause of each of the first ticks
  int first_ticks;  // how many ticks are first ones
  int later_ms;     // the pause of every tick after them
  int pause_ms(int tick) const { return tick < first_ticks ? first_ms : later_ms; }
};
constexpr TickSchedule kAckTicks{5, 40, 100};
// After the server's end of stream, the longest time without a new acknowledgement.
const int kAfterEndMs = 1000;
const int kDrainChunk = 4096;

struct Check {
  int fd;
  bool end_sent;  // the end of our stream went out, and the system counts it as one more byte
  int eof_seconds;
  bool reset_ok;  // a reset after every byte was acknowledged counts as delivered
  // The system refused to count (once it has, it is not asked again): the server's close is all
  // the check can go by, and it is waited for at most eof_seconds (at least kAfterEndMs).
  mutable bool cannot_tell = false;

  // Bytes the server has not acknowledged yet, the end-of-stream mark included; -1 when the
  // system cannot tell.
  long outstanding() const {
    int queued = 0;
    if (cannot_tell) return -1;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) {
      cannot_tell = true;
      log_step(
          "The system cannot tell how much the server has acknowledged (%s); waiting at most %lld s for "
          "its close\n",
          std::strerror(errno), blind_wait_ms() / 1000);
      return -1;
    }
    return queued;
  }
  // How long the check waits for the server's close when it cannot tell what was acknowledged.
  long long blind_wait_ms() const {
    const long long eof_ms = static_cast<long long>(eof_seconds) * 1000;
    return eof_ms > kAfterEndMs ? eof_ms : kAfterEndMs;
  }
  // Data bytes the server has not acknowledged yet; -1 when the system cannot tell.
  long unacked() const {
    const long queued = outstanding();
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
  // not be taken. A reset after the server's system acknowledged every byte is delivered for a
  // printer known to end its jobs that way (resetok).
  int fail(const char *what, int err) const {
    // After a reset the count says nothing of what the server read (its system acknowledges what
    // it receives, read or not), so it is given only for a close. It still tells whether the
    // server's system had the whole job, its end included, before the reset came (the reset
    // itself acknowledges nothing): a server that resets at once or in the middle of the job has
    // not acknowledged the end of a stream it never saw.
    char msg[200];
    if ((err == ECONNRESET || err == EPIPE) && end_sent && outstanding() == 0) {
      if (reset_ok) {
        log_step("Server reset the connection after every byte was acknowledged; counted as delivered (resetok)\n");
        return delivered();
      }
      std::snprintf(msg, sizeof msg, "%s", kResetAfterAllAcknowledged);
    } else if (err == ECONNRESET || err == EPIPE) {
      std::snprintf(msg, sizeof msg, "delivery failed: connection reset by the server");
    } else if (err == ETIMEDOUT) {
      std::snprintf(msg, sizeof msg, "delivery failed: connection timed out");
    } else if (err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN || err == ENETDOWN) {
      // The system gave up retransmitting, and the last thing it heard was that the way is gone.
      std::snprintf(msg, sizeof msg, "delivery failed: connection timed out, server unreachable");
    } else if (err != 0) {
      std::snprintf(msg, sizeof msg, "delivery failed: %s, errno = %d", what, err);
    } else if (cannot_tell) {
      std::snprintf(msg, sizeof msg,
                    "delivery failed: the server did not close within %lld s, and the system cannot tell whether "
                    "it has every byte",
                    blind_wait_ms() / 1000);
    } else {
      std::snprintf(msg, sizeof msg, "delivery failed: server closed the connection with %ld bytes not acknowledged",
                    unacked());
    }
    write_error(msg);
    abort_on_close(fd);
    return -1;
  }

  // Delivered: every data byte is acknowledged, so closing need not wait for anything more (the
  // end-of-stream mark is left to the system).
  int delivered() const {
    struct linger no_wait = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
    return 0;
  }

  // The server ended its stream. Delivered when it has acknowledged every byte. Acknowledgements
  // still on their way (the two ends closing at once, or a server that ended only its sending
  // direction and still reads) are waited for as long as they keep coming; a server that closed
  // for good answers the bytes it did not take with a reset. A server that ended its stream before
  // it had ours may have stopped only its sending direction, with bytes still unread: it gets a
  // moment more to reset the connection.
  int at_end(bool server_first, long *cut_left) const {
    long last = -2;
    long long give_up = 0;
    for (;;) {
      if (job_cut()) return at_cut(cut_left);
      const long left = unacked();
      int err = pending_error();
      if (err != 0) return fail("connection error", err);
      if (left == 0 || left < 0) break;  // -1: no count; the server's close is all we have
      if (left != last) {
        last = left;
        give_up = monotonic_ms() + kAfterEndMs;
      } else if (monotonic_ms() >= give_up) {
        return fail("", 0);
      }
      sleep_fully_ms(10);
    }
    if (server_first) {
      for (const long long until = monotonic_ms() + kAfterEndMs; monotonic_ms() < until; sleep_fully_ms(10)) {
        if (job_cut()) return at_cut(cut_left);
        int err = pending_error();
        if (err != 0) return fail("connection error", err);
      }
      // Its close came before it had the whole job, so it confirms nothing; the acknowledgement
      // is all there is.
      log_step("Server closed its side before the end of the job; every byte was acknowledged\n");
    }
    return delivered();
  }

  // The job was cut by a cancel: the server has the rest of the cut's second to acknowledge what
  // was sent; whatever it sends meanwhile is passed on. Every byte acknowledged: the connection
  // closes as a delivered one does; otherwise it is aborted. *left: the bytes not acknowledged
  // (-1 when the system cannot tell).
  int at_cut(long *left) const {
    char junk[kDrainChunk];
    for (;;) {
      *left = unacked();
      if (*left == 0) {
        delivered();
        return 1;
      }
      if (*left < 0 || pending_error() != 0) break;
      for (ssize_t n; (n = recv(fd, junk, sizeof junk, MSG_DONTWAIT)) > 0;) pass_on(junk, static_cast<size_t>(n));
      if (wait_on(-1, 0, monotonic_ms() + 10) != WaitEnd::kTimeUp || monotonic_ms() >= cut_end_ms()) break;
    }
    abort_on_close(fd);
    return 1;
  }
};

}  // namespace

int check_delivery(int fd, int eof_seconds, bool reset_ok, long *cut_left) {
  Check c{fd, false, eof_seconds, reset_ok};
  char junk[kDrainChunk];
  // Whatever the server has sent so far is passed on (or dropped when nobody takes it); did it end
  // its stream before ours? A reset that came during the transfer shows here, and only once.
  bool server_first = false;
  for (;;) {
    const ssize_t n = recv(fd, junk, sizeof junk, MSG_DONTWAIT);
    if (n > 0) {
      pass_on(junk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return c.fail("connection error", errno);
    server_first = n == 0;
    break;
  }
  // Our end of the stream: the server sees the job is over. It fails only on a connection that
  // is gone already (a server that merely ended its own stream still takes ours).
  if (shutdown(fd, SHUT_WR) != 0) {
    const int err = errno;
    if (job_cut()) {  // the stream's end was not taken
      *cut_left = c.unacked();
      abort_on_close(fd);
      return 1;
    }
    const int pending = c.pending_error();
    return c.fail("connection lost before the end of the job", pending != 0 ? pending : err);
  }
  c.end_sent = true;
  if (job_cut()) return c.at_cut(cut_left);

  long long acked_since = -1;  // when everything was first seen acknowledged
  long long blind_since = -1;  // when the system first could not tell
  for (int ticks = 0;; ++ticks) {
    int wait_ms = kAckTicks.pause_ms(ticks);
    const long unacked = c.unacked();
    if (unacked < 0) {
      // Nothing proves the server has the job but its close: waited for, within a bound.
      const long long now = monotonic_ms();
      if (blind_since < 0) blind_since = now;
      const long long left = blind_since + c.blind_wait_ms() - now;
      if (left <= 0) return c.fail("", 0);
      if (left < wait_ms) wait_ms = static_cast<int>(left);
    } else if (unacked == 0) {
      const long long now = monotonic_ms();
      if (acked_since < 0) acked_since = now;
      if (eof_seconds <= 0) return c.delivered();
      const long long left = acked_since + static_cast<long long>(eof_seconds) * 1000 - now;
      if (left <= 0) {
        log_step("Server did not confirm the end of the job (no close within %d s); every byte was acknowledged\n",
                 eof_seconds);
        return c.delivered();
      }
      if (left < wait_ms) wait_ms = static_cast<int>(left);
    }
    const long long before = c.unacked();
    const WaitEnd w = wait_on(fd, POLLIN, monotonic_ms() + wait_ms);
    if (c.unacked() < before) note_progress();  // a held cancel waits while acknowledgements come
    if (w == WaitEnd::kCut) return c.at_cut(cut_left);
    if (w == WaitEnd::kFailed) {
      if (errno == EINTR) continue;
      return c.fail("wait failed", errno);
    }
    if (w == WaitEnd::kTimeUp) continue;
    const ssize_t n = read(fd, junk, sizeof junk);  // whatever the server says now is passed on
    if (n > 0) {
      pass_on(junk, static_cast<size_t>(n));
      continue;
    }
    // Our end of the stream not yet acknowledged: the server ended its stream without it.
    if (n == 0) return c.at_end(server_first || (c.end_sent && c.outstanding() > 0), cut_left);
    if (errno == EINTR || errno == EAGAIN) continue;
    return c.fail("connection error", errno);
  }
}
