// The job's signal handlers: the one handler of SIGTERM, SIGINT and SIGHUP, with the small state it
// may touch (the job's cancel phase), and the SIGPIPE handler of a dropped connection. Relies on the job log's signal-safe writers, the filter stage's running
// command, and the temporary file names and the job log.
#pragma once

// What a cancel signal does, by how far the job has come.
enum CancelPhase {
  // Nothing of the job's data has gone out (filter stage, connecting, stability wait, prefix
  // string, pre-data poll): the job ends by the cancel path, exit status 2.
  kCancelEndsJob = 0,
  // The data is going out, up to the closed connection: the cancel is held off, the log says so
  // once.
  kCancelHeldOff = 1,
  // The job was sent and the completion check runs: the check ends, the job ends with status 0.
  kCancelEndsCheck = 2,
};

// Sets the phase and installs the handler for the three signals.
void install_cancel_handler(CancelPhase phase);
// Moves the job to another phase.
void set_cancel_phase(CancelPhase phase);
// The handler; never returns in phases kCancelEndsJob and kCancelEndsCheck.
void cancel_signal(int sig);
// Installs the SIGPIPE handler: a connection that drops while the job writes to it logs "circuit
// apparently dropped", removes the temporary files and ends the process with status 1.
void install_sigpipe_handler();
// Installs handler for sig with every handled signal of the job (util/signals) blocked while it
// runs, and interrupted calls restarted.
void install_handler(int sig, void (*handler)(int));
