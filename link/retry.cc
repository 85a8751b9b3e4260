#include "link/retry.h"

#include <unistd.h>

#include <cstring>

#include "config/jobstate.h"

int tries_exhausted() {
  if (attempt_number < __INT_MAX__) ++attempt_number;
  return (max_connects >= 0 && attempt_number > max_connects) ? 1 : 0;
}

void idle_time(int n) {
  unsigned left = static_cast<unsigned>(idle_seconds(n));
  while (left > 0) left = sleep(left);  // a handled signal does not shorten the pause
}

void zero_str(void *p, int len) {
  if (len > 0) std::memset(p, 0, static_cast<size_t>(len));
}
