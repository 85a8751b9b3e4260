/*
 * Fills the job settings still unset with defaults and turns the one signed poll interval into
 * separate pre-data, trigger and post-data polls.
 */
#include "config/settings.h"

#include <climits>

#include "log/job_log.h"

JobSettings settings;

namespace {

const int kDefaultTriggerPoll = 2;  // seconds of a trigger's poll when pi= gives none

}  // namespace

int poll_seconds(int interval) {
  // Negating INT_MIN would overflow, so it is capped.
  if (interval == INT_MIN) return INT_MAX;
  return interval < 0 ? -interval : interval;
}

void complete_settings() {
  JobSettings &s = settings;
  if (s.max_connects == 0) s.max_connects = kJobDefaultAttempts;
  // Here 0 is a real value and stays; only a negative means unset.
  if (s.eof_wait < 0) s.eof_wait = kJobDefaultEofWait;
  if (s.connect_timeout < 0) s.connect_timeout = kJobDefaultConnectTimeout;
  if (s.reset_ok < 0) s.reset_ok = 0;
  s.check_connects = s.command_line_connects > 0 ? s.command_line_connects : kCheckDefaultAttempts;
  if (log_must_be_kept()) s.remove_log = 0;

  const bool poll_trigger = s.poll_trigger[0] != '\0';
  const bool delay_trigger = s.delay_trigger[0] != '\0';
  int seconds = poll_seconds(s.poll_interval);
  if (seconds == 0 && (poll_trigger || delay_trigger)) seconds = kDefaultTriggerPoll;
  // The sign picks the side: without a poll trigger, -5 gives a pre-data poll of 5, and a delay
  // trigger adds a post-data poll of 5.
  s.pre_data_poll = !poll_trigger && s.poll_interval < 0 ? seconds : 0;
  s.trigger_poll = poll_trigger ? seconds : 0;
  s.post_data_poll = !poll_trigger && (s.poll_interval > 0 || delay_trigger) ? seconds : 0;
}
