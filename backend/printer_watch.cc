// The backend's look at the printer over SNMP; see printer_watch.h.
#include "backend/printer_watch.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "spooler/printer_state.h"
#include "util/clock.h"
#include "util/io.h"

// True needs a line that starts with the key and has False as its value, such as
// "*cupsSNMPSupplies: False"; reading stops there. A missing or unreadable file gives false.
bool model_turns_snmp_off(const char *ppd_path) {
  if (ppd_path == nullptr || ppd_path[0] == '\0') return false;
  FILE *f = std::fopen(ppd_path, "re");
  if (f == nullptr) return false;
  bool off = false;
  char line[1024];
  while (!off && std::fgets(line, sizeof line, f) != nullptr) {
    const char *key = "*cupsSNMPSupplies:";
    if (std::strncmp(line, key, std::strlen(key)) != 0) continue;
    const char *v = line + std::strlen(key);
    while (*v == ' ' || *v == '\t') ++v;
    off = std::strncmp(v, "False", 5) == 0;
  }
  std::fclose(f);
  return off;
}

PrinterWatch::PrinterWatch(std::string option, std::string community)
    : option_(std::move(option)), community_(std::move(community)) {}

bool PrinterWatch::open(const std::string &host, std::string &out) {
  // Set before the attempt, so that a host that cannot be opened is not tried again at each tick.
  tried_ = true;
  if (session_.open(host, community_)) return true;
  out += "INFO: SNMP: " + session_.error() + "; no printer state, supplies or page count for this job\n";
  told_silent_ = true;
  return false;
}

void PrinterWatch::say_silent(std::string &out) {
  // The silence is told once, and just for an open session, since open has already told of its own
  // failure.
  if (told_silent_ || session_.responding() || !session_.is_open()) return;
  told_silent_ = true;
  out += "INFO: SNMP: " + session_.error() +
         "; no printer state, supplies or page count for this job (snmp=no in the device URI turns SNMP off)\n";
}

SnmpSession *PrinterWatch::session() { return session_.responding() ? &session_ : nullptr; }

void PrinterWatch::look(bool full, std::string &out) {
  if (!session_.responding()) return;
  PrinterSnapshot snap = read_printer(session_, full);
  // The read above may be what finds the printer silent, so the check comes after it.
  say_silent(out);
  if (!snap.have_status && !snap.have_errors && !snap.have_supplies && !snap.have_pages) return;
  if (!full) {  // the parts not read this time stay as they were
    // snap replaces last_ at the end; without these copies a short look would wipe the supplies
    // and page count of the last full one.
    snap.have_supplies = last_.have_supplies;
    snap.supplies = last_.supplies;
    snap.have_pages = last_.have_pages;
    snap.pages = last_.pages;
  }
  const std::vector<std::string> now = state_keywords(snap);
  // keywords_ still holds the previous look's set here, so it may be replaced just after this
  // call. On the first look the null pointer says that there is no earlier set.
  out += state_lines(have_keywords_ ? &keywords_ : nullptr, now);
  keywords_ = now;
  have_keywords_ = true;
  if (full)
    out += supply_lines(snap.supplies) + "DEBUG: SNMP: the printer at " + session_.host() + ": status " +
           (snap.have_status ? printer_status_name(snap.printer_status) : "not read") + ", " +
           std::to_string(snap.supplies.size()) + " supplies, page counter " +
           (snap.have_pages ? std::to_string(snap.pages) : "not read") + "\n";
  last_ = std::move(snap);
}

void PrinterWatch::start(const std::string &server_host, std::string &out) {
  if (!enabled() || tried_) return;
  const std::string &host = option_.empty() ? server_host : option_;
  // Returning before open leaves tried_ false, so tick calls start again with the host it is
  // given.
  if (host.empty()) return;  // the job's log names the server later
  if (!open(host, out)) return;
  look(true, out);
  // finish compares the counter after the job with this first reading.
  have_start_pages_ = last_.have_pages;
  start_pages_ = last_.pages;
  next_look_ = monotonic_seconds() + kStateSeconds;
}

void PrinterWatch::tick(const std::string &server_host, std::string &out) {
  if (!enabled()) return;
  if (!tried_) {
    start(server_host, out);
    return;
  }
  if (!session_.responding() || monotonic_seconds() < next_look_) return;
  look(false, out);
  // Timed from the end of the look, so that slow answers do not make the looks follow each other
  // without a pause.
  next_look_ = monotonic_seconds() + kStateSeconds;
}

void PrinterWatch::finish(bool sent, const volatile sig_atomic_t &cancel, std::string &out) {
  if (!enabled() || !tried_ || cancel || !session_.responding()) {
    say_silent(out);
    return;
  }
  // A printer that is still printing (or warming up) has not counted the job's last pages yet.
  if (sent) {
    const double until = monotonic_seconds() + kFinishWaitSeconds;
    bool waited = false;
    for (;;) {
      look(false, out);
      const bool busy = last_.have_status && (last_.printer_status == 4 || last_.printer_status == 5);
      if (!busy || !session_.responding() || monotonic_seconds() >= until || cancel) break;
      if (!waited) out += "STATE: +cups-waiting-for-job-completed\nINFO: Waiting for the printer to finish\n";
      waited = true;
      // Written out before the sleep so that the spooler sees the messages during the wait;
      // clearing out keeps the caller from getting them a second time.
      write_all(STDERR_FILENO, out.data(), out.size());
      out.clear();
      // Ten sleeps of 100 ms put about a second between looks, yet a cancel is noticed after one
      // of them.
      for (int i = 0; i < 10 && !cancel; ++i) sleep_fully_ms(100);
    }
    if (waited) out += "STATE: -cups-waiting-for-job-completed\n";
  }
  // The short looks carry the old page count along, so a full look has to read the counter after
  // the job.
  look(true, out);
  const char *missing = !have_start_pages_ ? "before the job" : !last_.have_pages ? "after the job" : nullptr;
  if (missing != nullptr) {
    out += std::string("INFO: SNMP: the printer's page counter could not be read ") + missing +
           "; no page count for this job\n";
  } else if (last_.pages < start_pages_) {
    out += "INFO: SNMP: the printer's page counter went back (" + std::to_string(start_pages_) + " before the job, " +
           std::to_string(last_.pages) + " after); no page count for this job\n";
  } else {
    out += "DEBUG: SNMP: page counter " + std::to_string(start_pages_) + " before the job, " +
           std::to_string(last_.pages) + " after\n";
    // Equal readings come here too. With 1200 before and 1205 after, page_lines gets both numbers,
    // a difference of 5 pages.
    out += page_lines(start_pages_, last_.pages);
  }
}
