// The job-wide retry policy shared by every retried step (connecting, queuing, polling): one
// failure count per job against settings.max_connects, and pauses that grow with the count. Relies
// on the job settings only.
#pragma once

// Counts one failure; 1 when retrying must stop (settings.max_connects attempts, or those of the
// step reset_failures began, have failed), 0 to retry.
int tries_exhausted();
// Starts the count again: a new step of the job (the completion check) has attempts attempts
// (negative: no limit) in place of the job's settings.max_connects.
void reset_failures(int attempts);
// Pauses n seconds for n up to 5, 15 seconds for 6 to 29, 30 seconds from 30 on.
void idle_time(int n);
// The pause idle_time(n) makes, in seconds (inline: the spooler backend tells it in its messages).
inline int idle_seconds(int n) {
  if (n <= 5) return n > 0 ? n : 0;
  if (n < 30) return 15;
  return 30;
}
