// Fuzz target: what tpfeed-lpd reads from lpd and from its spool folder (lpd/lpd_job): its filter
// arguments (parse_filter_args), the lock file's line that names the job's control file
// (control_file_from_lock, job_number_from_lock), the record of the job's log that names the log
// for that control file (log_from_record) and the printcap (PrintcapReader, keep_entry), each
// checked against a model written from how they are laid out: arguments of flags with values of
// their own word or glued to the flag, the accounting file last; the control file's name as "cf", a
// letter and the job number; the record as the control file's name and a log's name made from the
// relay's template, a line each; printcap entries as lines joined where a backslash ends one,
// comment lines dropped, fields between colons, names between bars, the first sd=, lo=, lp= and st=
// of an entry counting.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "lpd/lpd_job.h"

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void check_args(const std::vector<std::string> &args) {
  lpd::FilterArgs got;
  std::string error;
  const bool ok = lpd::parse_filter_args(args, &got, &error);
  bool literal = false;
  std::string_view login, host, accounting;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      accounting = a;
    } else if (a[1] == 'n' || a[1] == 'h' || a[1] == 'j') {
      std::string_view value;
      if (a.size() > 2) {
        value = a.substr(2);
      } else if (i + 1 < args.size()) {
        value = args[++i];  // the next word is the value, whatever it looks like
      } else {
        const std::string_view why = error, head = "option ", tail = " lacks its value";
        check(!ok && why.size() == head.size() + a.size() + tail.size() && starts(why, head) &&
                  why.substr(head.size(), a.size()) == a && why.ends_with(tail),
              "a flag without its value is refused by name");
        return;
      }
      if (a[1] == 'n') login = value;
      if (a[1] == 'h') host = value;
    } else if (a == "-c") {
      literal = true;
    }
  }
  check(ok, "arguments with every value given are taken");
  check(got.literal == literal, "-c");
  check(got.login == login && got.host == host, "-n and -h");
  check(got.accounting == accounting, "the accounting file is the last word that is no flag");
}

// The lock file's control file and job number, then the record of the job's log for that control
// file.
void check_lock_and_record(const std::string &lock, const std::string &record) {
  const std::string cf = lpd::control_file_from_lock(lock);
  const size_t nl = lock.find('\n');
  const std::string_view second = nl == std::string::npos ? std::string_view() : std::string_view(lock).substr(nl + 1);
  check(cf == second.substr(0, second.find('\n')), "the control file is the lock file's second line");

  const std::string job = lpd::job_number_from_lock(lock);
  size_t digits = 0;
  while (3 + digits < cf.size() && is_digit(cf[3 + digits])) ++digits;
  const bool names_job = cf.size() >= 4 && starts(cf, "cf");
  check(job == (names_job ? std::string_view(cf).substr(3, digits) : std::string_view()),
        "the job number is the digits after the control file's three-letter prefix");

  // A log is named exactly when the record is the control file's name, a line break, a name of the
  // template's length that is the template with alphanumerics for its X's, and at most a line break.
  const std::string log = lpd::log_from_record(record, cf);
  const std::string_view t = lpd::kLogTemplate;
  const std::string_view r = record;
  bool names_log = !cf.empty() && starts(r, cf) && r.size() > cf.size() && r[cf.size()] == '\n';
  std::string_view name = names_log ? r.substr(cf.size() + 1) : std::string_view();
  if (name.size() == t.size() + 1 && name.back() == '\n') name.remove_suffix(1);
  names_log = names_log && name.size() == t.size();
  for (size_t i = 0; names_log && i < t.size(); ++i) names_log = t[i] == 'X' ? is_alnum(name[i]) : name[i] == t[i];
  check(log == (names_log ? name : std::string_view()),
        "a record names its control file's log, one made from the template");
}

// Checks one logical line of the model against the entry the reader gives for it; a blank line is
// no entry. Views of the line against the reader's views: no copies, which under the address
// sanitizer cost more than the reading. The first entry is also kept, as tpfeed-lpd keeps the one
// of its spool folder.
void check_entry(std::string_view line, lpd::PrintcapReader *reader, size_t *entries) {
  size_t lead = 0;
  while (lead < line.size() && is_blank(line[lead])) ++lead;
  if (lead == line.size()) return;
  lpd::EntryView e;
  check(reader->next(&e), "one entry per logical line that is not blank");
  const size_t first_colon = std::min(line.find(':'), line.size());
  const std::string_view names = line.substr(0, first_colon);
  check(e.names == names, "the names are the first field");
  check(e.first_name() == names.substr(0, names.find('|')), "the first name goes to the first bar");
  std::string_view sd = lpd::kDefaultSpoolFolder, lo = lpd::kDefaultLock, st = lpd::kDefaultStatus, lp;
  bool has_sd = false, has_lo = false, has_st = false, has_lp = false, has_log_name = false;
  size_t at = first_colon;
  while (at < line.size()) {
    const size_t end = std::min(line.find(':', at + 1), line.size());
    std::string_view f = line.substr(at + 1, end - at - 1);
    at = end;
    while (!f.empty() && is_blank(f[0])) f.remove_prefix(1);
    if (!has_sd && starts(f, "sd="))
      sd = f.substr(3), has_sd = true;
    else if (!has_lo && starts(f, "lo="))
      lo = f.substr(3), has_lo = true;
    else if (!has_lp && starts(f, "lp="))
      lp = f.substr(3), has_lp = true;
    else if (!has_st && starts(f, "st="))
      st = f.substr(3), has_st = true;
    else if (starts(f, "tpfd_lognm="))
      has_log_name = true;
  }
  check(e.sd == sd && e.lo == lo && e.st == st, "the first sd=, lo= and st= count, else lpd's defaults");
  check(e.has_lp == has_lp && e.lp == lp, "the first lp= counts");
  check(e.has_log_name == has_log_name, "tpfd_lognm= anywhere in the entry");
  if ((*entries)++ != 0) return;
  const lpd::Entry kept = lpd::keep_entry(e);
  size_t n = 0, from = 0;
  for (;;) {
    const size_t bar = std::min(names.find('|', from), names.size());
    check(n < kept.names.size() && kept.names[n] == names.substr(from, bar - from), "the names are kept between bars");
    ++n;
    if (bar == names.size()) break;
    from = bar + 1;
  }
  check(n == kept.names.size(), "every name between bars");
  check(kept.sd == sd && kept.lo == lo && kept.st == st && kept.lp == lp && kept.has_lp == has_lp &&
            kept.has_log_name == has_log_name,
        "the kept entry is the one read");
}

void check_printcap(const std::string &text) {
  lpd::PrintcapReader reader(text);
  static std::string line;  // the logical line being joined
  bool open = false;
  size_t entries = 0, at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string_view physical = std::string_view(text).substr(at, nl - at);
    at = nl + 1;
    if (starts(physical, "#")) continue;  // a comment line, also inside an entry
    const bool more = !physical.empty() && physical.back() == '\\';
    if (more) physical.remove_suffix(1);
    if (!open) line.clear();
    line += physical;
    open = more;
    if (!more) check_entry(line, &reader, &entries);
  }
  if (open) check_entry(line, &reader, &entries);
  lpd::EntryView e;
  check(!reader.next(&e), "no entry beyond the logical lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The readers go a word, a line and an entry at a time: what a longer input reaches, a shorter one
  // does, and inputs of several kilobytes (which the fuzzer grows towards) only make every run slower.
  if (size > 1024) return -1;  // not kept in the corpus
  FuzzedDataProvider in(data, size);
  // The arguments (up to 12 words), the lock file, the record of the log, then the printcap.
  static std::vector<std::string> args;
  args.clear();
  const int n = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < n; ++i) args.push_back(in.ConsumeRandomLengthString(40));
  const std::string lock = in.ConsumeRandomLengthString(80);
  const std::string record = in.ConsumeRandomLengthString(80);
  const std::string printcap = in.ConsumeRemainingBytesAsString();
  check_args(args);
  check_lock_and_record(lock, record);
  check_printcap(printcap);
  return 0;
}
