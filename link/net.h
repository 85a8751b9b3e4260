// Socket primitives every connection uses: the options of a TCP socket, a read and an accept that
// wait at most a given time, and the job's connection (server_link). Relies on the job log.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// The job's connection to the server.
struct ServerLink {
  int data_socket = -1;      // the data connection; -1 while there is none
  int listen_socket = -1;    // queued mode's listening socket; -1 while there is none
  int datagram_socket = -1;  // queued mode's datagram socket; -1 while there is none
  int failures = 0;          // failed attempts counted so far in the job
  int step_attempts = 0;     // attempts of the step under way; 0: the job's settings.max_connects
};
extern ServerLink server_link;

// Makes fd the data connection (a connect hands its socket over here; a test may give its own).
void use_data_socket(int fd);
// Closes the data connection when there is one; there is none from then on.
void close_data_socket();
// The same for queued mode's datagram socket.
void use_datagram_socket(int fd);
void close_datagram_socket();

// Sets keep-alive (with its timing), linger and inline urgent data on a TCP socket; always 0.
int set_socket_options(int s);
// Makes the close of s a reset: the server learns that the job was cut short, and the close never
// waits for bytes that will not be taken.
void abort_on_close(int s);
// Waits until fd is ready for events, at most until deadline_ms (monotonic_ms); true when it is. A
// failed wait and the time limit count as not ready; a signal that was handled and returned (a
// cancel held off) does not shorten the wait. The one readiness wait of every connection.
bool wait_ready_until(int fd, short events, long long deadline_ms);
// The same for at most seconds from now.
bool wait_ready(int fd, short events, int seconds);
// Waits at most seconds for fd to be readable, then reads once. 0 at once for seconds 0;
// -1 with errno EINTR on a time-out; otherwise the read's result.
int read_within(int fd, void *buf, int size, int seconds);
// Waits at most seconds for a connection on s, then accepts it; -1 on a time-out or failure.
int accept_within(int s, sockaddr *addr, socklen_t *len, int seconds);
