// The descriptor loops every program shares: writing a whole buffer and copying one descriptor's
// contents to another, both through interrupted and partial calls. Relies on write(2) and read(2)
// only, so signal handlers may call write_all too.
#pragma once

#include <cstddef>

// Writes all n bytes to fd: continues partial writes and retries EINTR. 0, or -1 when a write
// fails (errno tells why) or makes no progress. Async-signal-safe.
int write_all(int fd, const void *data, size_t n);

// Copies everything from in (to its end) to out, through interrupted and partial calls. 0, or -1
// when a read or write fails.
int copy_fd(int in, int out);
