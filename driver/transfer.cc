#include "driver/transfer.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "driver/poll.h"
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
const int kDefaultTriggerPoll = 2;

unsigned char end_byte() { return settings.binary ? kBinaryEnd : kTextEnd; }

// The trigger byte of a setting (its first character), or -1 when the setting is empty.
int trigger_of(const char *setting) {
  return setting[0] != '\0' ? static_cast<unsigned char>(setting[0]) : -1;
}

// Blocks are gathered here and written together: one write per block would cost a system call per
// kilobyte, and the server sees a byte stream either way. The buffer is written out before every
// trigger action and at the end of each stream, so it is always empty when send_data returns (the
// control strings, polls and the delivery check that follow never overtake data).
// transfer.bytes_sent counts the bytes written, so it grows when the buffer goes out.
const size_t kSendBuffer = 64 * 1024;
char send_buffer[kSendBuffer];
size_t pending = 0;  // bytes of send_buffer not yet written

// Writes out the gathered blocks; ends the job when the write fails.
void flush_blocks() {
  if (pending == 0) return;
  if (write_all(server_link.data_socket, send_buffer, pending) < 0) {
    write_error("write failed");
    close(server_link.data_socket);
    std::exit(1);
  }
  transfer.bytes_sent += static_cast<int64_t>(pending);
  pending = 0;
}

// Room for one more block at the end of the buffer, which is written out first if it is too full.
char *block_room() {
  if (kSendBuffer - pending < static_cast<size_t>(kBlock)) flush_blocks();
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

}  // namespace

int get_line(char *buf, int size, FILE *stream) {
  if (size < 3) return 0;
  int n = 0;
  if (settings.binary) {
    // Bytes go over unchanged: one bulk read gives the same block as byte-by-byte reading, as it
    // comes back short only at the end of the input (or on a read error, which counts the same).
    n = static_cast<int>(fread(buf, 1, static_cast<size_t>(size - 1), stream));
    if (n == size - 1) return n;  // full block
  } else {
    // Byte by byte, the block would take input bytes while it holds fewer than size-2 bytes, each
    // byte adding one or two (a LF adds a CR). With `need` bytes still missing, the next
    // ceil(need/2) input bytes are all taken whatever they are, so they are read in one go, into
    // the block's own free space just past where their output can reach: the runs between line
    // ends then move forward into place, and a CR never lands on a byte not yet moved.
    // The last few bytes of a block are taken one at a time: a read per byte or two costs more.
    while (n < size - 2) {
      const int need = size - 2 - n;
      if (need <= 32) {
        const int c = getc_unlocked(stream);
        if (c == EOF) break;  // the input ended
        buf[n++] = static_cast<char>(c);
        if (c == '\n') buf[n++] = '\r';
        continue;
      }
      const size_t want = static_cast<size_t>(need + 1) / 2;
      char *in = buf + n + want;  // in + want <= buf + size - 1
      const size_t got = fread_unlocked(in, 1, want, stream);
      const char *p = in, *end = in + got;
      while (p < end) {
        const char *lf = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *stop = lf != nullptr ? lf + 1 : end;
        std::memmove(buf + n, p, static_cast<size_t>(stop - p));
        n += static_cast<int>(stop - p);
        if (lf != nullptr) buf[n++] = '\r';
        p = stop;
      }
      if (got < want) break;  // the input ended
    }
    if (n >= size - 2) return n;  // full block: size-2 or size-1 bytes
  }
  // The input ended (end of file or read error) before the block was full.
  const char eoj = static_cast<char>(end_byte());
  if (n > 0 && buf[n - 1] != eoj) buf[n++] = eoj;
  return n;
}

int getline_or_trigger(char *buf, int size, FILE *stream) {
  if (size < 2) return 0;
  const int poll_byte = trigger_of(settings.poll_trigger);
  int n = 0;
  if (settings.binary) {
    // The delay trigger is a text-mode character: in binary data its byte is data.
    while (n < size) {
      int c = getc_unlocked(stream);
      if (c == EOF) return n;
      if (c == poll_byte) return -(n + 1);
      buf[n++] = static_cast<char>(c);
    }
    return n;
  }
  const int delay_byte = trigger_of(settings.delay_trigger);
  while (n < size - 1) {
    int c = getc_unlocked(stream);
    if (c == EOF) return n;
    if (c == poll_byte) return -(n + 1);
    if (c == delay_byte) {
      transfer.paused = 1;
      return -(n + 1);
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n') buf[n++] = '\r';
  }
  return n;
}

int send_data(FILE *stream) {
  const bool trigger_mode = settings.poll_trigger[0] != '\0' || settings.delay_trigger[0] != '\0';
  const char eoj = static_cast<char>(end_byte());
  bool sent_any = false;  // a data byte of this stream went out
  char last = 0;          // the last data byte of this stream sent

  if (!trigger_mode) {
    for (;;) {
      char *buffer = block_room();
      int n = get_line(buffer, kBlock, stream);
      if (n <= 0) break;
      last = buffer[n - 1];
      send_block(n);
      sent_any = true;
    }
  } else {
    if (settings.poll_interval < 0) {
      settings.poll_interval = settings.poll_interval == INT_MIN ? INT_MAX : -settings.poll_interval;
    } else if (settings.poll_interval == 0) {
      settings.poll_interval = kDefaultTriggerPoll;
    }
    for (;;) {
      char *buffer = block_room();
      int r = getline_or_trigger(buffer, kBlock, stream);
      if (r == 0) break;
      int n = r > 0 ? r : -r - 1;
      if (n > 0) {
        last = buffer[n - 1];
        send_block(n);
        sent_any = true;
      }
      if (r > 0) continue;
      flush_blocks();  // the data before the trigger is out before it acts
      if (transfer.paused == 1) {
        log_step("Delay trigger hit @ offset %ld\n", static_cast<long>(transfer.bytes_sent));
        sleep_fully(kDelaySeconds);
        transfer.paused = 0;
      } else {
        log_step("Polling printer @ offset %ld\n", static_cast<long>(transfer.bytes_sent));
        if (poll_printer(settings.poll_interval) == -1) {
          write_error("printer poll failed");
          close(server_link.data_socket);
          std::exit(1);
        }
      }
    }
  }

  // Every stream that sent data ends with the end-of-job byte, also when it ended exactly where a
  // block ended, or at a trigger.
  if (sent_any && last != eoj) {
    *block_room() = eoj;
    send_block(1);
  }
  flush_blocks();
  return 0;
}
