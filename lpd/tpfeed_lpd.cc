// tpfeed-lpd: BSD lpd's input filter (if=) for a printer that tpfeed feeds. lpd starts it in the
// printer's spool folder with its filter arguments, the job's data on standard input and the
// printer device (lp=) on standard output. It finds the printcap entry whose spool folder is the
// working directory, takes the entry's lp= value as tpfeed's printer name (tpfeed then reads the
// same entry's tpfd_ capabilities) and the job number from lpd's lock file, and runs tpfeed (no
// shell) with no limit on its retries, so that a printer that is down never makes lpd drop the job.
// While tpfeed runs, its diagnosis reaches lpd's error file and lpq (relay).
// Relies on lpd_job (arguments, printcap, lock file), relay and util's plain-file reader.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "config/printcap_read.h"
#include "lpd/lpd_job.h"
#include "lpd/relay.h"
#include "util/plain_file.h"

// The tpfeed program it runs and the printcap file that lpd reads; both fixed by the build.
#ifndef TPFEED_LPD_PROGRAM
#define TPFEED_LPD_PROGRAM "/usr/local/sbin/tpfeed"
#endif
#ifndef TPFEED_LPD_PRINTCAP
#define TPFEED_LPD_PRINTCAP "/etc/printcap"
#endif

namespace {

// lpd's status for a job that cannot be printed: it is dropped, not retried.
const int kCannotPrint = 2;

[[noreturn]] void fail(const std::string &msg) {
  std::string line = "tpfeed-lpd: " + msg + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  std::exit(kCannotPrint);
}

// The largest lock file read (the printcap's bound is kLargestPrintcap): no real one comes near (a
// link to a device such as /dev/zero would otherwise be read until memory runs out).
const off_t kLargestLock = off_t{64} << 10;

bool same_folder(const struct stat &a, const std::string &path) {
  struct stat b;
  return stat(path.c_str(), &b) == 0 && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// LPRng names the printer and the job itself (its filter line "-$ tpfeed-lpd --lprng DEVICE $-j"),
// and shows what a filter writes to standard error in lpq's status.
int run_for_lprng(const std::vector<std::string> &args) {
  if (args.size() < 3 || args[1].empty() || args[2].empty())
    fail("--lprng needs the printer (the lp= device) and the job number");
  char cwd[PATH_MAX];
  const std::string folder = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  std::vector<std::string> targs = {TPFEED_LPD_PROGRAM, args[1], args[2], "retry=-1"};
  const std::string log = folder.empty() ? "" : lpd::log_name_for(folder, "job " + args[2]);
  if (!log.empty()) targs.push_back("lognm=" + log);
  const int result = lpd::run_and_relay(targs, {args[1], args[2], "", TPFEED_LPD_PRINTCAP});
  if (result == 0 && !folder.empty()) lpd::forget_log_name(folder);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "--lprng") return run_for_lprng(args);
  lpd::FilterArgs fa;
  std::string error;
  if (!lpd::parse_filter_args(args, &fa, &error)) fail(error);

  char cwd[PATH_MAX];
  struct stat here;
  if (getcwd(cwd, sizeof cwd) == nullptr || stat(".", &here) != 0)
    fail(std::string("cannot tell the working directory (the spool folder): ") + std::strerror(errno));

  const std::string printcap = TPFEED_LPD_PRINTCAP;
  std::string text;
  int err = 0;
  if (!read_plain_file(printcap.c_str(), kLargestPrintcap, &text, &err))
    fail("cannot read the printcap file " + printcap + ": " + plain_file_error(err));

  // Only the entry of this spool folder is kept; the others are read where they lie in the text.
  std::optional<lpd::Entry> found;
  lpd::PrintcapReader reader(text);
  lpd::EntryView e;
  while (reader.next(&e)) {
    if (!same_folder(here, std::string(e.sd))) continue;
    if (found)
      fail("the printcap entries " + found->names[0] + " and " + std::string(e.first_name()) +
           " both have the spool folder " + cwd + " (sd=); each printer needs its own");
    found = lpd::keep_entry(e);
  }
  if (!found)
    fail(std::string("no entry in ") + printcap + " has the spool folder " + cwd +
         " (sd=); run by lpd as the if= filter of a printer");
  if (!found->has_lp || found->lp.empty())
    fail("the printcap entry " + found->names[0] +
         " has no lp= (the dummy device, which is also tpfeed's "
         "printer name)");

  const std::string lock = found->lo.empty() || found->lo[0] == '/' ? found->lo : std::string(cwd) + "/" + found->lo;
  std::string lock_text;
  // lpd writes the lock file itself: a FIFO, a device or a link there is not lpd's.
  if (!read_plain_file(lock.c_str(), kLargestLock, &lock_text, &err, false))
    fail("cannot read lpd's lock file " + lock + ": " + plain_file_error(err));
  const std::string job = lpd::job_number_from_lock(lock_text);
  if (job.empty()) fail("lpd's lock file " + lock + " names no job (no control file on its second line)");

  // The job keeps trying while the printer cannot be reached (a tpfd_retry= of the entry wins):
  // lpd's own runs of a failing filter are few, and it drops the job after the last.
  std::vector<std::string> targs = {TPFEED_LPD_PROGRAM, found->lp, job, "retry=-1"};
  if (!found->has_log_name) {
    const std::string log = lpd::log_name_for(cwd, lpd::control_file_from_lock(lock_text));
    if (!log.empty()) targs.push_back("lognm=" + log);
  }
  if (fa.literal) targs.push_back("-text");
  const std::string status = found->st.empty() || found->st[0] == '/' ? found->st : std::string(cwd) + "/" + found->st;
  const int result = lpd::run_and_relay(targs, {found->names[0], job, status, printcap});
  if (result == 0) lpd::forget_log_name(cwd);
  return result;
}
