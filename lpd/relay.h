// What the lpd input filter tells the spooler while tpfeed runs a job: tpfeed runs as its child
// with a copy of its log on a pipe, and the log's lines, put into words by the backend's log report
// (spooler/job_report), go on as lpd shows them: every failed attempt and the outcome of a failed
// job as a line on standard error (lpd's error file, lf=), the current step and the last failure in
// the spool folder's status file (what lpq shows); for LPRng, which shows a filter's standard error
// in its queue status, everything on standard error. The job's log keeps one name for every run lpd
// makes of the same job. Relies on the log report, lpd_job (the record of the log), lpd's status file
// and plain system calls.
#pragma once

#include <string>
#include <vector>

namespace lpd {

// Where the relay writes, and for which job.
struct RelayTo {
  std::string queue;     // the printer's name, which starts each status line as with lpd
  std::string job;       // the job number, in each line of the error file
  std::string status;    // the status file; "": none, the steps go to standard error too (LPRng)
  std::string printcap;  // the printcap tpfeed reads, for the reasons that name it
};

// Runs argv (argv[0] the tpfeed program) and relays what it logs. Returns the status lpd is to see:
// 0 printed; 2 for what no new run mends (a configuration fault, a cancel); 1 for what may pass
// (lpd runs the job again later). A cancel signal (SIGINT, SIGTERM, SIGHUP) is passed on to
// tpfeed.
int run_and_relay(const std::vector<std::string> &argv, const RelayTo &to);

// The lines that the relay writes for the spooler's messages of one tpfeed log line (the log
// report's "WARNING: ..." and "INFO: ..." lines): the error file's lines in *err, and the status
// line, if any, in *status (left as it was when none).
void relay_lines(const std::string &messages, const RelayTo &to, std::string *err, std::string *status);

// The log name one job keeps over lpd's runs of it: the record in folder (the spool folder) names
// the control file and the log; a record of the same control file gives its log back, otherwise a
// new /tmp/tpfdXXXXXX.log is made (exclusively) and recorded. "" when none can be had.
std::string log_name_for(const std::string &folder, const std::string &control_file);
// Forgets the record (the job has been printed).
void forget_log_name(const std::string &folder);

}  // namespace lpd
