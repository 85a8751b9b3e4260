#include "driver/transfer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "driver/cancel.h"
#include "driver/channel.h"
#include "driver/poll.h"
#include "driver/text_copy.h"
#include "link/net.h"
#include "log/job_log.h"
#include "util/clock.h"
#include "util/io.h"

TransferState transfer;

namespace {

const int kBlock = 1024;
const unsigned char kTextEnd = 0x0C;    // form feed ends a text job
const unsigned char kBinaryEnd = 0x04;  // ends a binary job
const int kDelaySeconds = 5;

unsigned char end_byte() { return settings.binary ? kBinaryEnd : kTextEnd; }
// Raw mode sends the data alone.
bool ends_with_byte() { return settings.binary != kRawMode; }

// The trigger byte of a setting (its first character), or -1 when the setting is empty.
int trigger_of(const char *setting) { return setting[0] != '\0' ? static_cast<unsigned char>(setting[0]) : -1; }

// Blocks are gathered here and written together: one write per block would cost a system call per
// kilobyte, and the server sees a byte stream either way. The buffer is written out before every
// trigger action and at the end of each stream, so it is always empty when send_data returns (the
// control strings, polls and the delivery check that follow never overtake data).
// transfer.bytes_sent counts the bytes written, so it grows when the buffer goes out.
// When the input has nothing more for now, what the buffer holds goes out at once, the block
// being made included (written_out then marks how far the buffer is on the connection).
const size_t kSendBuffer = size_t{64} * 1024;
char send_buffer[kSendBuffer];
size_t pending = 0;      // bytes of send_buffer taken as whole blocks
size_t written_out = 0;  // bytes of send_buffer already written

// The last byte of the stream being sent that went out, and whether any did: where a cut stream
// stands (the blocks gathered but not written are not sent then).
struct Written {
  bool any = false;
  char last = 0;
};
Written written;

// Counts the first sent bytes of the unwritten part of the buffer as written.
void took(size_t sent) {
  if (sent == 0) return;
  written.any = true;
  written.last = send_buffer[written_out + sent - 1];
  transfer.bytes_sent += static_cast<int64_t>(sent);
  written_out += sent;
}

// Writes send_buffer up to upto; ends the job when the write fails. False when a cancel cut the
// job first: what did not go out stays gathered.
bool write_out(size_t upto) {
  if (upto <= written_out) return true;
  size_t sent = 0;
  const SendEnd end = send_on(server_link.data_socket, send_buffer + written_out, upto - written_out, &sent);
  took(sent);
  if (end == SendEnd::kCut) return false;
  if (end != SendEnd::kSent) {
    write_error("write failed");
    close(server_link.data_socket);
    std::exit(1);
  }
  return true;
}

// Writes out the gathered blocks. False when a cancel cut the job first (see write_out).
bool flush_blocks() {
  if (!write_out(pending)) return false;
  pending = written_out = 0;
  return true;
}

// Room for one more block at the end of the buffer, which is written out first if it is too full.
char *block_room() {
  if (kSendBuffer - pending < static_cast<size_t>(kBlock)) flush_blocks();  // a cut is seen by the caller
  return send_buffer + pending;
}

// Takes the n bytes just made at block_room() into the buffer. With the hex dump on, each block is
// written out and dumped as it is made, so the dump shows exactly the blocks that went out.
void send_block(int n) {
  pending += static_cast<size_t>(n);
  if (settings.hexdump != 0) {
    const char *block = send_buffer + pending - static_cast<size_t>(n);
    flush_blocks();
    dumphex(block, n);
  }
}

// The read-ahead of the stream being sent: the stream is read in pieces of up to kReadAhead
// bytes, straight from its descriptor (one read(2) each, which returns what a pipe holds at once,
// so a trigger acts as soon as its byte arrives), and blocks are cut from the bytes read. A stream
// without a descriptor (one in memory) is read through stdio instead. The bytes read ahead belong
// to `stream`; they are dropped when another stream is read or this one ends.
const size_t kReadAhead = size_t{64} * 1024;
const size_t kUnknown = SIZE_MAX;
struct ReadAhead {
  FILE *stream = nullptr;
  bool may_wait = false;   // the stream's descriptor can keep a read waiting (no plain file)
  size_t at = 0, end = 0;  // bytes[at, end) are read and not yet taken
  int poll_byte = -1;      // the trigger bytes that poll_at and delay_at were found for
  int delay_byte = -1;
  size_t poll_at = kUnknown;  // where the next of them stands in bytes (end: not there), or kUnknown
  size_t delay_at = kUnknown;
  char bytes[kReadAhead];
};
ReadAhead ahead;

void use_stream(FILE *stream) {
  if (ahead.stream == stream) return;
  ahead.stream = stream;
  ahead.at = ahead.end = 0;
  struct stat st;
  const int fd = fileno(stream);
  ahead.may_wait = fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode));
}

// A job whose data cannot be read to its end is not printed: the connection is reset, so the
// server does not take what was sent for the whole job, and the job fails.
[[noreturn]] void data_unreadable(int err) {
  abort_on_close(server_link.data_socket);
  char msg[160];
  std::snprintf(msg, sizeof msg, "job data read failed: %s, errno = %d", std::strerror(err), err);
  exit_with_error(msg, 1);
}

// The input has nothing to read at once: what the job took of it goes out now, made's bytes of a
// block being made at block included when that block is being made in the send buffer, and the
// channel learns how much of standard input is on the connection. A cut stops the writing; the
// wait that follows sees it.
void input_idle(const char *block, int made) {
  const size_t upto = block == send_buffer + pending && made > 0 ? pending + static_cast<size_t>(made) : pending;
  if (!write_out(upto)) return;
  if (fileno(ahead.stream) == STDIN_FILENO) report_sent(transfer.stdin_read);
}

// Reads the next piece of the stream once the last is taken; block and made: the block being made
// and its bytes so far. false at the end of the stream, or when a cancel cuts the job while the
// input has nothing yet (job_cut tells); a read error ends the job (data_unreadable).
bool fill(const char *block, int made) {
  ahead.at = ahead.end = 0;
  ahead.poll_at = ahead.delay_at = kUnknown;
  const int fd = fileno(ahead.stream);
  ssize_t got;
  if (fd >= 0) {
    pollfd now{fd, POLLIN, 0};
    if (poll(&now, 1, 0) == 0) input_idle(block, made);
    for (;;) {
      // A pipe that has nothing yet keeps a read waiting: the wait is one a cancel ends.
      if (ahead.may_wait) {
        const WaitEnd w = wait_readable(fd);
        if (w == WaitEnd::kCut) return false;
        if (w == WaitEnd::kFailed && errno != EINTR) data_unreadable(errno);
      }
      got = read(fd, ahead.bytes, kReadAhead);
      if (got >= 0 || errno == EINTR) {
        if (got >= 0) break;
        continue;
      }
      // A descriptor that whoever started the job left non-blocking has no bytes yet: that is
      // not its end, so wait until it has some.
      if (errno != EAGAIN && errno != EWOULDBLOCK) data_unreadable(errno);
      input_idle(block, made);
      if (!ahead.may_wait && wait_readable(fd) == WaitEnd::kCut) return false;
    }
    if (got > 0 && fd == STDIN_FILENO) transfer.stdin_read += got;
  } else {
    got = static_cast<ssize_t>(fread_unlocked(ahead.bytes, 1, kReadAhead, ahead.stream));
    if (got == 0 && ferror_unlocked(ahead.stream)) data_unreadable(errno != 0 ? errno : EIO);
  }
  if (got <= 0) return false;
  ahead.end = static_cast<size_t>(got);
  return true;
}

// Where the next byte c stands at or after ahead.at (ahead.end when it is not in the read-ahead;
// c < 0 is no byte). Found once per piece and byte, and searched again only once it was taken.
size_t next_of(int c, int *for_byte, size_t *found) {
  if (c < 0) return ahead.end;
  if (*for_byte != c || *found == kUnknown || *found < ahead.at) {
    const void *hit = std::memchr(ahead.bytes + ahead.at, c, ahead.end - ahead.at);
    *found = hit != nullptr ? static_cast<size_t>(static_cast<const char *>(hit) - ahead.bytes) : ahead.end;
    *for_byte = c;
  }
  return *found;
}

}  // namespace

void forget_read_ahead() {
  ahead.stream = nullptr;
  ahead.at = ahead.end = 0;
}

int get_line(char *buf, int size, FILE *stream) {
  if (size < 3) return 0;
  use_stream(stream);
  // Byte by byte, a block takes input bytes while it holds fewer than `full` bytes: size-1 in
  // binary mode, size-2 in text mode, where each byte adds one or two (a LF adds a CR). So a run of
  // input that needs no conversion is taken whole up to the next LF or until the block is full.
  const int full = settings.binary ? size - 1 : size - 2;
  int n = 0;
  while (n < full) {
    if (ahead.at == ahead.end && !fill(buf, n)) break;  // the input ended
    const char *p = ahead.bytes + ahead.at;
    if (!settings.binary) {
      ahead.at += copy_text(p, ahead.end - ahead.at, buf, &n, full);
      continue;
    }
    const size_t take = std::min(ahead.end - ahead.at, static_cast<size_t>(full - n));
    std::memcpy(buf + n, p, take);
    n += static_cast<int>(take);
    ahead.at += take;
  }
  if (n >= full) return n;  // full block: size-1 bytes in binary, size-2 or size-1 in text
  // The input ended (end of file or read error) before the block was full.
  forget_read_ahead();
  const char eoj = static_cast<char>(end_byte());
  if (ends_with_byte() && n > 0 && buf[n - 1] != eoj) buf[n++] = eoj;
  return n;
}

int getline_or_trigger(char *buf, int size, FILE *stream) {
  if (size < 2) return 0;
  use_stream(stream);
  const int poll_byte = trigger_of(settings.poll_trigger);
  // The delay trigger is a text-mode character: in binary data its byte is data.
  const int delay_byte = settings.binary ? -1 : trigger_of(settings.delay_trigger);
  // Byte by byte, a block takes input bytes while it holds fewer than `room` bytes (a LF in text
  // adds a CR); a trigger byte ends the block and is not part of it, the poll trigger first when
  // both are the same byte.
  const int room = settings.binary ? size : size - 1;
  int n = 0;
  while (n < room) {
    if (ahead.at == ahead.end && !fill(buf, n)) {
      forget_read_ahead();  // the input ended
      return n;
    }
    const char *p = ahead.bytes + ahead.at;
    const size_t trigger = std::min(next_of(poll_byte, &ahead.poll_byte, &ahead.poll_at),
                                    next_of(delay_byte, &ahead.delay_byte, &ahead.delay_at));
    // The bytes before the trigger (or the piece's end) that the block takes; the trigger ends the
    // block when every byte before it is taken and the block still has room.
    const size_t before = trigger - ahead.at;
    size_t take;
    if (settings.binary) {
      take = std::min(before, static_cast<size_t>(room - n));
      std::memcpy(buf + n, p, take);
      n += static_cast<int>(take);
    } else {
      take = copy_text(p, before, buf, &n, room);
    }
    ahead.at += take;
    if (take == before && trigger < ahead.end && n < room) {
      const int c = static_cast<unsigned char>(ahead.bytes[ahead.at++]);
      if (c != poll_byte) transfer.paused = 1;
      return -(n + 1);
    }
  }
  return n;
}

bool take_delay_pause() {
  const bool paused = transfer.paused == 1;
  transfer.paused = 0;
  return paused;
}

int end_cut_stream() {
  // What was gathered goes as far as the system takes it at once; waiting for room is left to
  // the stream's end.
  // (written_out passes pending only inside a block still being made, which a cut never leaves.)
  const size_t gathered = written_out < pending ? pending - written_out : 0;
  const ssize_t w =
      gathered > 0 ? send(server_link.data_socket, send_buffer + written_out, gathered, MSG_DONTWAIT | MSG_NOSIGNAL)
                   : 0;
  if (w > 0) took(static_cast<size_t>(w));
  pending = written_out = 0;
  forget_read_ahead();
  transfer.cut = 1;
  log_step("Received %s signal: job cut after %lld bytes\n", cancel_signal_name(),
           static_cast<long long>(transfer.bytes_sent));
  const char eoj = static_cast<char>(end_byte());
  if (ends_with_byte() && written.any && written.last != eoj &&
      send_whole(server_link.data_socket, &eoj, 1) != SendEnd::kSent)
    transfer.end_lost = 1;
  return 1;
}

int send_data(FILE *stream) {
  forget_read_ahead();  // a new stream: nothing is read of it yet
  written = {};
  const bool trigger_mode = settings.poll_trigger[0] != '\0' || settings.delay_trigger[0] != '\0';
  const char eoj = static_cast<char>(end_byte());
  bool sent_any = false;  // a data byte of this stream went out
  char last = 0;          // the last data byte of this stream sent

  // A cancel that cuts the job is looked at between blocks; the waits for input, for the server
  // and for the triggers end at it by themselves.
  if (!trigger_mode) {
    for (;;) {
      char *buffer = block_room();
      if (job_cut()) return end_cut_stream();
      int n = get_line(buffer, kBlock, stream);
      if (n <= 0) break;
      last = buffer[n - 1];
      send_block(n);
      sent_any = true;
      if (job_cut()) return end_cut_stream();  // what the block holds was read before the cut
    }
  } else {
    for (;;) {
      char *buffer = block_room();
      if (job_cut()) return end_cut_stream();
      int r = getline_or_trigger(buffer, kBlock, stream);
      if (r == 0) break;
      int n = r > 0 ? r : -r - 1;
      if (n > 0) {
        last = buffer[n - 1];
        send_block(n);
        sent_any = true;
      }
      if (job_cut()) return end_cut_stream();
      if (r > 0) continue;
      // the data before the trigger is out before it acts
      if (!flush_blocks()) return end_cut_stream();
      if (take_delay_pause()) {
        log_step("Delay trigger hit @ offset %ld\n", static_cast<long>(transfer.bytes_sent));
        if (!pause_unless_cut(kDelaySeconds)) return end_cut_stream();
      } else {
        log_step("Polling printer @ offset %ld\n", static_cast<long>(transfer.bytes_sent));
        const int polled = poll_printer(settings.trigger_poll);
        if (polled == kPollCut) return end_cut_stream();
        if (polled == -1) {
          write_error("printer poll failed");
          close(server_link.data_socket);
          std::exit(1);
        }
      }
    }
  }

  // Every stream that sent data ends with the end-of-job byte (but in raw mode), also when it ended
  // exactly where a block ended, or at a trigger.
  if (job_cut()) return end_cut_stream();
  if (ends_with_byte() && sent_any && last != eoj) {
    char *room = block_room();
    if (job_cut()) return end_cut_stream();  // the buffer was full and the cut came as it went out
    *room = eoj;
    send_block(1);
  }
  if (!flush_blocks()) return end_cut_stream();
  return 0;
}
