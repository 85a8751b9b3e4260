// tpfeed-check: checks a printcap, shows the settings of a printer's job, or probes its server.
// This is its command line; the three parts are check/lint, check/settings_view and check/probe.
#include <cstdio>
#include <string>

#include "check/check.h"
#include "config/printcap.h"

namespace {

const char kUsage[] =
    "usage: tpfeed-check [-f PRINTCAP] [-q]\n"
    "       tpfeed-check [-f PRINTCAP] PRINTER [job options...]\n"
    "       tpfeed-check [-f PRINTCAP] --probe PRINTER [job options...]\n";

}  // namespace

int check_main(int argc, char **argv) {
  std::string file = printcap.path;
  bool quiet = false, probe = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-f" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "-q") {
      quiet = true;
    } else if (a == "--probe") {
      probe = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a[0] == '-') {
      std::fputs(kUsage, stderr);
      return 2;
    } else {
      break;
    }
  }
  if (i == argc) {
    if (probe) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return check_printcap(file, quiet, stdout);
  }
  return probe ? probe_printer(file, argc - i, argv + i, stdout) : show_settings(file, argc - i, argv + i, stdout);
}

int main(int argc, char **argv) { return check_main(argc, argv); }
