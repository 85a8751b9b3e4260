// What the lpd input filter learns about its job: lpd's filter arguments, the printcap entry whose
// spool folder is the working directory (read as lpd reads it: classic entries, fields between
// colons, no tc= followed), the job number from the control file named in the lock file and the
// log named in the record of a job's log. Pure functions over texts; relies on nothing else of the
// tree.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace lpd {

// lpd's filter arguments: [-c] -wN -lN -iN -n login -h host [-j name] [accounting-file].
struct FilterArgs {
  bool literal = false;  // -c: the job is to pass unchanged (lpr -l)
  std::string login, host, accounting;
};
// Parses them; false (with a reason in *error) for a value that is missing.
bool parse_filter_args(const std::vector<std::string> &args, FilterArgs *out, std::string *error);

// lpd's defaults for an entry that does not say.
inline constexpr char kDefaultSpoolFolder[] = "/var/spool/lpd";
inline constexpr char kDefaultLock[] = "lock";
inline constexpr char kDefaultStatus[] = "status";

// One printcap entry: its names and the capabilities this filter reads.
struct Entry {
  std::vector<std::string> names;
  std::string sd = kDefaultSpoolFolder;
  std::string lo = kDefaultLock;
  std::string lp;
  bool has_lp = false;
  std::string st = kDefaultStatus;  // the status file that lpq shows
  bool has_log_name = false;        // the entry names tpfeed's log itself (tpfd_lognm=)
};

// One entry as the printcap's text gives it: views into the text, or into the reader's joined line
// for an entry continued over lines, valid until the reader moves on.
struct EntryView {
  std::string_view names;  // the first field, the names between bars
  std::string_view sd = kDefaultSpoolFolder, lo = kDefaultLock, lp, st = kDefaultStatus;
  bool has_lp = false, has_log_name = false;
  std::string_view first_name() const { return names.substr(0, names.find('|')); }
};
// The entry copied out of the text, its names split.
Entry keep_entry(const EntryView &e);

// Reads a printcap text an entry at a time, in one pass: its logical lines are the physical lines
// joined where a backslash ends one, comment lines dropped (also inside an entry), blank lines no
// entry; fields go between colons, the first field of a name counts.
class PrintcapReader {
 public:
  explicit PrintcapReader(std::string_view text) : text_(text) {}
  // The next entry into *e; false after the last.
  bool next(EntryView *e);

 private:
  std::string_view text_;
  size_t at_ = 0;       // where the next physical line starts
  std::string joined_;  // the logical line, when it is made of more than one physical line
};

// Every entry of a printcap text, in order, copied.
std::vector<Entry> parse_printcap(const std::string &text);

// The control file named on the second line of a lock file's text ("" when there is none).
std::string control_file_from_lock(const std::string &text);
// The job number of a lock file's text: the digits after the three-letter prefix of the control
// file name on its second line ("cfA042host" gives "042"); empty when it names no job.
std::string job_number_from_lock(const std::string &text);

// The log that the record of a job's log names (tpfeed-lpd's file in the spool folder: the control
// file's name, a line break, the log's name, a line break): the log's name when the record is
// control_file's and names a log the relay could have made, else "".
std::string log_from_record(const std::string &record, const std::string &control_file);
// The log names the relay makes: mkstemps' template, its six X's filled in.
inline constexpr char kLogTemplate[] = "/tmp/tpfdXXXXXX.log";

}  // namespace lpd
