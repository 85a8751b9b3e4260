// tpfeed-lpd: BSD lpd's input filter (if=) for a printer that tpfeed feeds. lpd starts it in the
// printer's spool folder with its filter arguments, the job's data on standard input and the
// printer device (lp=) on standard output. It finds the printcap entry whose spool folder is the
// working directory, takes the entry's lp= value as tpfeed's printer name (tpfeed then reads the
// same entry's tpfd_ capabilities) and the job number from lpd's lock file, and replaces itself
// with tpfeed (no shell), so tpfeed's exit status and lpd's signals need no relaying. One job of a
// printer at a time: the job holds a lock on the printer's dummy device for as long as it runs,
// and the next one waits for it, since lpd starts the next job as soon as it has signalled a
// cancelled one. Relies on lpd_job (arguments, printcap, lock file).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lpd/lpd_job.h"

// The tpfeed program it runs and the printcap file that lpd reads; both fixed by the build.
#ifndef TPFEED_LPD_PROGRAM
#define TPFEED_LPD_PROGRAM "/usr/local/sbin/tpfeed"
#endif
#ifndef TPFEED_LPD_PRINTCAP
#define TPFEED_LPD_PRINTCAP "/etc/printcap"
#endif

namespace {

// lpd's status for a job that cannot be printed: it is dropped, not retried; and for one that lpd
// tries again later.
const int kCannotPrint = 2;
const int kTryLater = 1;
// How long a job waits for the printer's previous job to end (a cancelled one needs a second, one
// with cancel=finish up to ten more), looking every 20 ms.
const int kPreviousJobWaits = 1500;
const long kPreviousJobLookNs = 20 * 1000 * 1000L;

[[noreturn]] void fail(const std::string &msg) {
  std::string line = "tpfeed-lpd: " + msg + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  std::exit(kCannotPrint);
}

bool read_whole(const std::string &path, std::string *out, int *err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = errno;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Takes the printer's lock: an exclusive lock on its dummy device, held through the exec by tpfeed
// (and whatever it starts) until the job has ended. A device that cannot be opened is not locked.
void wait_for_previous_job(const std::string &device) {
  const int fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  for (int i = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (i == kPreviousJobWaits) {
      std::string line = "tpfeed-lpd: the printer's previous job is still running after 30 s; lpd tries again later\n";
      (void)!write(STDERR_FILENO, line.data(), line.size());
      std::exit(kTryLater);
    }
    struct timespec pause = {0, kPreviousJobLookNs};
    nanosleep(&pause, nullptr);
  }
}

bool same_folder(const struct stat &a, const std::string &path) {
  struct stat b;
  return stat(path.c_str(), &b) == 0 && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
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
  if (!read_whole(printcap, &text, &err))
    fail("cannot read the printcap file " + printcap + ": " + std::strerror(err));

  const lpd::Entry *found = nullptr;
  std::vector<lpd::Entry> entries = lpd::parse_printcap(text);
  for (const lpd::Entry &e : entries) {
    if (!same_folder(here, e.sd)) continue;
    if (found != nullptr)
      fail("the printcap entries " + found->names[0] + " and " + e.names[0] + " both have the spool folder " +
           cwd + " (sd=); each printer needs its own");
    found = &e;
  }
  if (found == nullptr)
    fail(std::string("no entry in ") + printcap + " has the spool folder " + cwd +
         " (sd=); run by lpd as the if= filter of a printer");
  if (!found->has_lp || found->lp.empty())
    fail("the printcap entry " + found->names[0] + " has no lp= (the dummy device, which is also tpfeed's "
         "printer name)");

  const std::string lock = found->lo.empty() || found->lo[0] == '/' ? found->lo : std::string(cwd) + "/" + found->lo;
  std::string lock_text;
  if (!read_whole(lock, &lock_text, &err)) fail("cannot read lpd's lock file " + lock + ": " + std::strerror(err));
  const std::string job = lpd::job_number_from_lock(lock_text);
  if (job.empty()) fail("lpd's lock file " + lock + " names no job (no control file on its second line)");

  wait_for_previous_job(found->lp);
  std::vector<std::string> targs = {TPFEED_LPD_PROGRAM, found->lp, job};
  if (fa.literal) targs.push_back("-text");
  std::vector<char *> av;
  for (std::string &a : targs) av.push_back(a.data());
  av.push_back(nullptr);
  execv(av[0], av.data());
  fail(std::string("cannot run ") + TPFEED_LPD_PROGRAM + ": " + std::strerror(errno));
}
