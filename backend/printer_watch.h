// The backend's look at the printer over SNMP during one job: the state, supplies and page counter
// before the job, the state while it runs (every few seconds, so that a printer waiting for paper
// shows media-empty), and after it the state, the supplies and the job's pages from the counter,
// all as the spooler's messages. Owns the job's one SNMP session (the side channel asks through
// it too). A printer that does not answer costs at most one wait (kSnmpTimeoutMs) per job and is
// told once. Relies on snmp (requests) and printer_state (messages).
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "spooler/snmp.h"

// Whether the queue's model file (the spooler's PPD, at ppd_path) says the printer has no SNMP
// supply monitoring ("*cupsSNMPSupplies: False"); false when there is none or it cannot be read.
bool model_turns_snmp_off(const char *ppd_path);

class PrinterWatch {
 public:
  // option: the URI's snmp= value ("" the server's address, "no" off, else the host to ask);
  // community: the one to ask with.
  PrinterWatch(std::string option, std::string community);
  PrinterWatch(const PrinterWatch &) = delete;
  PrinterWatch &operator=(const PrinterWatch &) = delete;

  // Whether the backend asks at all (not snmp=no).
  bool enabled() const { return option_ != "no"; }
  // The host is known before tpfeed runs (snmp=HOST, or a direct URI's server): the first look
  // is taken now. Otherwise it is taken once the job's log names the server (tick).
  void start(const std::string &server_host, std::string &out);
  // One round of the backend's loop while tpfeed runs; server_host: the server the job's log
  // names ("" until it does). Looks at the printer when it is time to.
  void tick(const std::string &server_host, std::string &out);
  // The job has ended (sent: every byte was taken; cancel: set when the spooler cancels it, which
  // ends the watch at once). After a sent job it waits, a bounded time, for the printer to stop
  // printing (the wait's messages go to standard error as it starts); then the last look and the
  // page count.
  void finish(bool sent, const volatile sig_atomic_t &cancel, std::string &out);

  // The session while the printer answers, else nullptr (no host yet, turned off, or silent).
  SnmpSession *session();
  // The last look at the printer (empty before the first).
  const PrinterSnapshot &last() const { return last_; }

  // Seconds between looks at the state while tpfeed runs, and the longest wait after a job for
  // a printer that is still printing.
  static constexpr double kStateSeconds = 3;
  static constexpr int kFinishWaitSeconds = 60;

 private:
  bool open(const std::string &host, std::string &out);
  void look(bool full, std::string &out);
  void say_silent(std::string &out);

  std::string option_, community_;
  SnmpSession session_;
  bool tried_ = false;        // a session was opened (or failed to be)
  bool told_silent_ = false;  // the printer's silence has been told
  bool have_keywords_ = false;
  std::vector<std::string> keywords_;  // the state keywords the spooler was last told
  PrinterSnapshot last_;
  bool have_start_pages_ = false;
  long long start_pages_ = 0;
  double next_look_ = 0;
};
