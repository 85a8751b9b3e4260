// The data transfer: copies a job stream onto the data connection block by block, with line-end
// conversion in text mode, the end-of-job byte, and the poll and delay triggers. Relies on the
// job settings, the connection (server_link.data_socket), the cancel state and its waits, printer
// polling and the job log.
#pragma once

#include <cstdint>
#include <cstdio>

struct TransferState {
  int64_t bytes_sent = 0;  // data bytes sent on the connection
  int paused = 0;          // 1 when the delay trigger ended the block
  int64_t stdin_read = 0;  // bytes read from standard input
  int cut = 0;             // 1 when a cancel cut the data short
  int end_lost = 0;        // 1 when the end of a cut job could not be sent in the time it had
};
extern TransferState transfer;

// Sends the whole stream on server_link.data_socket; ends the process on a failed write or poll.
// Returns 0, or 1 when a cancel cut the job (transfer.cut): the stream then ends after its last
// byte that went out, with the end-of-job byte when it could go in the time the cut leaves
// (otherwise transfer.end_lost); the rest of the stream is not read.
int send_data(FILE *stream);
// Ends the data where it stands once a cancel has cut the job: what was gathered goes as far as the
// system takes it at once, the cut is logged, and the end-of-job byte follows the last byte that
// went out when it is not one (transfer.end_lost when it cannot go in the time the cut leaves).
// send_data calls it for a stream it cuts; the driver for a cut between the streams. Returns 1.
int end_cut_stream();
// The block readers read ahead of the block they return: a stream is read in large pieces from its
// descriptor (through stdio only when it has none, as a stream in memory), so it must not have been
// read through stdio before. What was read ahead stays for the next call with the same stream and
// is dropped at the stream's end, when another stream is read, or by forget_read_ahead (for a
// stream closed before its end, whose FILE may come back for the next stream opened).
// Next block of plain mode; its length, 0 at the end.
int get_line(char *buf, int size, FILE *stream);
// Next block of trigger mode; n for a full block or the end, -(n + 1) for a block ended by a
// trigger.
int getline_or_trigger(char *buf, int size, FILE *stream);
// Drops what the block readers read ahead of their last block.
void forget_read_ahead();
// Whether the last block of trigger mode ended at the delay trigger (not the poll trigger); the
// pause it asks for is then taken: the next call says false until another delay trigger.
bool take_delay_pause();
