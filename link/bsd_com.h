// Kept only while the block writer (driver/transfer) still includes this header and calls
// send_all: both go once it includes util/io.h and calls write_all.
#pragma once

#include <cstddef>

#include "util/io.h"

inline int send_all(int fd, const void *data, size_t n) { return write_all(fd, data, n); }
