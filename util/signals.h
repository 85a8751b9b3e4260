// The signals whose handlers a job installs, as one set: the four that cancel a job (SIGTERM,
// SIGINT, SIGHUP, SIGQUIT) and SIGPIPE. Code that changes what a handler reads (the log's buffer, the names
// of temporary files, the filter's process id) holds them off for that while with a guard. Relies
// on sigprocmask(2) only.
#pragma once

#include <signal.h>

// Fills *set with the job's handled signals.
void job_signal_set(sigset_t *set);

// Blocks the job's handled signals while it lives; the mask before it is put back at its end.
class JobSignalsBlocked {
 public:
  JobSignalsBlocked();
  ~JobSignalsBlocked();
  JobSignalsBlocked(const JobSignalsBlocked &) = delete;
  JobSignalsBlocked &operator=(const JobSignalsBlocked &) = delete;

 private:
  sigset_t old_;
};
