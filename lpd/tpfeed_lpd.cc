// tpfeed-lpd: BSD lpd's input filter (if=) for a printer that tpfeed feeds. lpd starts it in the
// printer's spool folder with its filter arguments, the job's data on standard input and the
// printer device (lp=) on standard output. It finds the printcap entry whose spool folder is the
// working directory, takes the entry's lp= value as tpfeed's printer name (tpfeed then reads the
// same entry's tpfd_ capabilities) and the job number from lpd's lock file, and replaces itself
// with tpfeed (no shell), so tpfeed's exit status and lpd's signals need no relaying.
// Relies on lpd_job (arguments, printcap, lock file).
#include <sys/stat.h>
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

// lpd's status for a job that cannot be printed: it is dropped, not retried.
const int kCannotPrint = 2;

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

  std::vector<std::string> targs = {TPFEED_LPD_PROGRAM, found->lp, job};
  if (fa.literal) targs.push_back("-text");
  std::vector<char *> av;
  for (std::string &a : targs) av.push_back(a.data());
  av.push_back(nullptr);
  execv(av[0], av.data());
  fail(std::string("cannot run ") + TPFEED_LPD_PROGRAM + ": " + std::strerror(errno));
}
