// What the lpd input filter learns about its job: lpd's filter arguments, the printcap entry whose
// spool folder is the working directory (read as lpd reads it: classic entries, fields between
// colons, no tc= followed) and the job number from the control file named in the lock file.
// Pure functions over texts and a folder identity; relies on nothing else of the tree.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lpd {

// lpd's filter arguments: [-c] -wN -lN -iN -n login -h host [-j name] [accounting-file].
struct FilterArgs {
  bool literal = false;  // -c: the job is to pass unchanged (lpr -l)
  std::string login, host, accounting;
};
// Parses them; false (with a reason in *error) for a value that is missing.
bool parse_filter_args(const std::vector<std::string> &args, FilterArgs *out, std::string *error);

// One printcap entry: its names and the capabilities this filter reads.
struct Entry {
  std::vector<std::string> names;
  std::string sd = "/var/spool/lpd";  // lpd's defaults when the entry does not say
  std::string lo = "lock";
  std::string lp;
  bool has_lp = false;
  std::string st = "status";  // the status file that lpq shows
  bool has_log_name = false;  // the entry names tpfeed's log itself (tpfd_lognm=)
};
// Every entry of a printcap text, in order.
std::vector<Entry> parse_printcap(const std::string &text);

// The control file named on the second line of a lock file's text ("" when there is none).
std::string control_file_from_lock(const std::string &text);
// The job number of a lock file's text: the digits after the three-letter prefix of the control
// file name on its second line ("cfA042host" gives "042"); empty when it names no job.
std::string job_number_from_lock(const std::string &text);

}  // namespace lpd
