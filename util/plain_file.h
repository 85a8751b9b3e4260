// Opening a file that should be a plain file (a printcap, lpd's lock file, a filter program)
// without being held or flooded by what stands there instead: a FIFO would block the open until a
// writer comes, a device such as /dev/zero never ends. It owns nothing; relies on open(2),
// fstat(2) and read(2) only.
#pragma once

#include <sys/types.h>

#include <string>

// The error number open_plain_file reports for something that is not a regular file (a FIFO, a
// device, a socket); it lies outside the system's own numbers. A folder is EISDIR, a file larger
// than the limit EFBIG.
inline constexpr int kNotPlainFile = 0x7001;

// Opens path for reading without waiting and keeps it only when it is a regular file of at most
// limit bytes; with follow_link false a symbolic link at path itself is refused too. The
// descriptor (close-on-exec, blocking reads), or -1 with errno set.
int open_plain_file(const char *path, off_t limit, bool follow_link = true);
// Reads the whole plain file at path (see open_plain_file) into *text; false with *err set.
bool read_plain_file(const char *path, off_t limit, std::string *text, int *err, bool follow_link = true);
// Words for an error number of these functions: the system's own, or "not a regular file".
std::string plain_file_error(int err);
