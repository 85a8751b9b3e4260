// The descriptor loops every program shares: writing a whole buffer, copying one descriptor's
// contents to another and reading a file's rest, through interrupted and partial calls. Relies on
// write(2), read(2) and pread(2) only, so signal handlers may call write_all too.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Writes all n bytes to fd: continues partial writes and retries EINTR. 0, or -1 when a write
// fails (errno tells why) or makes no progress. Async-signal-safe.
int write_all(int fd, const void *data, size_t n);

// Copies everything from in (to its end) to out, through interrupted and partial calls. 0, or -1
// when a read or write fails.
int copy_fd(int in, int out);

// Appends to text what the file open on fd holds from offset to its end, read at that offset (the
// descriptor's own offset, where a writer may append, stays as it is). The number of bytes
// appended; a failed read ends the text there.
off_t read_from_offset(int fd, off_t offset, std::string &text);
