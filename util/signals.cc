/*
 * Blocks a fixed signal set through sigprocmask; each guard restores the mask it saved, so ending
 * an inner guard leaves an outer one's block in place.
 */
#include "util/signals.h"

void job_signal_set(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGHUP);
  sigaddset(set, SIGQUIT);
  sigaddset(set, SIGPIPE);
}

JobSignalsBlocked::JobSignalsBlocked() {
  sigset_t s;
  job_signal_set(&s);
  sigprocmask(SIG_BLOCK, &s, &old_);
}

JobSignalsBlocked::~JobSignalsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
