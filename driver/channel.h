// The channel to the program that started the job, when it names one (TPFEED_CHANNEL_FD: a
// message socket, as the CUPS backend gives): the bytes the server sends that are not the answer
// to one of the job's own polls are passed on there (the backend hands them to the spooler's back
// channel), and, while the job's data comes straight from standard input, how much of that input
// is on the connection (the backend answers a drain request by it). What the server says while a
// poll awaits its answer is the poll's: it is not passed on. Nothing here ever blocks the job: a
// message that does not fit now is dropped, and the log says so once. Relies on the connection
// (server_link.data_socket) and the job log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/cancel.h"

// The first byte of each message on the channel; the rest is the message's body.
enum ChannelMessage : char {
  kChannelServerBytes = 'B',  // body: bytes the server sent, as they came (at most 4096)
  kChannelSent = 'S',         // body: a decimal count n: the first n bytes of standard input
                              // are on the connection
};

// Takes the descriptor that TPFEED_CHANNEL_FD names, when it is an open message socket above the
// standard descriptors (and the program is not set-user-ID); the log tells when the variable was
// set and is not used. Call once, after the log is open and before any other descriptor is made.
void open_channel();
// The channel is there.
bool channel_open();
// Passes bytes the server sent on (nothing without a channel).
void pass_on(const char *bytes, size_t n);
// Tells the channel that the first n bytes of standard input are on the connection.
void report_sent(int64_t n);
// Waits until fd has bytes (or its end) to read, as wait_on does with no time limit (kReady, kCut
// or kFailed). While it waits, what the server sends on the data connection is passed on, when
// there is a channel to take it.
WaitEnd wait_readable(int fd);
// Forgets the channel (tests; the next open_channel reads the environment again).
void reset_channel();
