// The connection to the print server: the direct TCP connection with its stability wait, socket
// options and timed waits, and the end of the job when the connection drops. Relies on the job
// settings, the retry policy (link/retry) and the job log; the queued path lives in link/queue.
#pragma once

#include <sys/socket.h>

#include <cstddef>

// Connects to the server (directly, or queued when do_queue is set). 0: conskt is connected and
// sigpipe is installed; -1: no connection, the reason is in the log.
int connect_bsd();
// The direct path of connect_bsd, also the fallback of queued mode.
int connect_direct();
// Sets keep-alive (with its timing), linger and inline urgent data on a TCP socket; always 0.
int set_options(int s);
// Waits at most seconds for fd to be readable, then reads once. 0 at once for seconds 0;
// -1 with errno EINTR on a time-out; otherwise the read's result.
int netread(int fd, void *buf, int size, int seconds);
// Waits at most seconds for a connection on s, then accepts it; -1 on a time-out or failure.
int l___accept(int s, sockaddr *addr, socklen_t *len, int seconds);
// SIGPIPE handler: logs "circuit apparently dropped" and ends the process with status 1.
void sigpipe(int sig);
// Installs handler for sig with both logging signals blocked while it runs.
void install_handler(int sig, void (*handler)(int));
// The former name of write_all (util/io), still called by the block writer.
int send_all(int fd, const void *data, size_t n);
