#include "link/retry.h"

#include <unistd.h>

#include <cstring>

#include "config/jobstate.h"
#include "util/clock.h"

// max_connects is the number of attempts a job may make (retry=N gives N + 1): the failures before
// the last allowed attempt are retried, the failure of the last one ends the retrying. So the
// summary's "Max Retries: N" (max_connects - 1) is the number of retries actually made at most.
int tries_exhausted() {
  if (attempt_number < __INT_MAX__) ++attempt_number;
  return (max_connects >= 0 && attempt_number >= max_connects) ? 1 : 0;
}

void idle_time(int n) {
  sleep_fully(idle_seconds(n));  // a handled signal does not shorten the pause
}

void zero_str(void *p, int len) {
  if (len > 0) std::memset(p, 0, static_cast<size_t>(len));
}
