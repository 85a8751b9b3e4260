// tpfeed-check: checks a printcap, shows the settings of a printer's job, or probes its server.
// This is its command line; the three parts are check/lint, check/settings_view and check/probe,
// and the probe's look at the printer over SNMP is check/snmp_look.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/snmp_look.h"
#include "config/printcap.h"

namespace {

const char kUsage[] =
    "usage: tpfeed-check [-f PRINTCAP] [-q]\n"
    "       tpfeed-check [-f PRINTCAP] PRINTER [job options...]\n"
    "       tpfeed-check [-f PRINTCAP] --probe PRINTER [job options...] [snmp=HOST|no]\n";

}  // namespace

int check_main(int argc, char **argv, const ProbeExtra &extra) {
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
  return probe ? probe_printer(file, argc - i, argv + i, stdout, extra)
               : show_settings(file, argc - i, argv + i, stdout);
}

int main(int argc, char **argv) {
  // "snmp=HOST" or "snmp=no", as the device URI gives it, is the checker's own word.
  std::string snmp;
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "snmp=", 5) == 0)
      snmp = argv[i] + 5;
    else
      args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  ProbeExtra look;
  if (snmp != "no")
    look = [&](const std::string &server, FILE *out) { show_printer(snmp.empty() ? server : snmp, out); };
  return check_main(static_cast<int>(args.size()) - 1, args.data(), look);
}
