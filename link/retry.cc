#include "link/retry.h"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "config/settings.h"
#include "link/net.h"
#include "util/clock.h"

// settings.max_connects is the number of attempts a job may make (retry=N gives N + 1): the
// failures before the last allowed attempt are retried, the failure of the last one ends the
// retrying. So the summary's "Max Retries: N" (settings.max_connects - 1) is the number of retries
// actually made at most.
int tries_exhausted() {
  if (server_link.failures < INT_MAX) ++server_link.failures;
  const int limit = server_link.step_attempts != 0 ? server_link.step_attempts : settings.max_connects;
  return (limit >= 0 && server_link.failures >= limit) ? 1 : 0;
}

void reset_failures(int attempts) {
  server_link.failures = 0;
  server_link.step_attempts = attempts;
}

void idle_time(int n) {
  sleep_fully(idle_seconds(n));  // a handled signal does not shorten the pause
}
