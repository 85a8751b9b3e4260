/*
 * Reads CLOCK_MONOTONIC as whole milliseconds or fractional seconds, and sleeps by repeating
 * nanosleep.
 */
#include "util/clock.h"

#include <cerrno>
#include <ctime>

long long monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_fully_ms(long long ms) {
  if (ms <= 0) return;
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the unslept time back into ts, so each retry waits only for
  // the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void sleep_fully(int seconds) { sleep_fully_ms(static_cast<long long>(seconds) * 1000); }
