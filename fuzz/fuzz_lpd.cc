// Fuzz target: what tpfeed-lpd reads from lpd (lpd/lpd_job): its filter arguments
// (parse_filter_args), the lock file's line that names the job's control file
// (job_number_from_lock) and the printcap (parse_printcap), each checked against a model written
// from how lpd lays them out: arguments of flags with values of their own word or glued to the
// flag, the accounting file last; the control file's name as "cf", a letter and the job number;
// printcap entries as lines joined where a backslash ends one, comment lines dropped, fields
// between colons, names between bars, the first sd=, lo= and lp= of an entry counting.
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

void check_args(const std::vector<std::string> &args) {
  lpd::FilterArgs got;
  std::string error;
  const bool ok = lpd::parse_filter_args(args, &got, &error);
  lpd::FilterArgs want;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      want.accounting = a;
    } else if (a[1] == 'n' || a[1] == 'h' || a[1] == 'j') {
      std::string value;
      if (a.size() > 2) {
        value = a.substr(2);
      } else if (i + 1 < args.size()) {
        value = args[++i];  // the next word is the value, whatever it looks like
      } else {
        check(!ok && error == "option " + a + " lacks its value", "a flag without its value is refused by name");
        return;
      }
      if (a[1] == 'n') want.login = value;
      if (a[1] == 'h') want.host = value;
    } else if (a == "-c") {
      want.literal = true;
    }
  }
  check(ok, "arguments with every value given are taken");
  check(got.literal == want.literal, "-c");
  check(got.login == want.login && got.host == want.host, "-n and -h");
  check(got.accounting == want.accounting, "the accounting file is the last word that is no flag");
}

void check_lock(const std::string &text) {
  const std::string job = lpd::job_number_from_lock(text);
  const size_t nl = text.find('\n');
  const std::string_view second =
      nl == std::string::npos ? std::string_view() : std::string_view(text).substr(nl + 1);
  const std::string_view cf = second.substr(0, second.find('\n'));
  size_t digits = 0;
  while (3 + digits < cf.size() && is_digit(cf[3 + digits])) ++digits;
  const bool names_job = nl != std::string::npos && cf.size() >= 4 && starts(cf, "cf");
  check(job == (names_job ? cf.substr(3, digits) : std::string_view()),
        "the job number is the digits after the control file's three-letter prefix");
}

// Checks one logical line of the model against the entry parsed for it (got[*k], then *k moves on);
// a blank line is no entry. Views into the line: no copies, which under the address sanitizer cost
// more than the parsing.
void check_entry(std::string_view line, const std::vector<lpd::Entry> &got, size_t *k) {
  size_t lead = 0;
  while (lead < line.size() && is_blank(line[lead])) ++lead;
  if (lead == line.size()) return;
  check(*k < got.size(), "one entry per logical line that is not blank");
  const lpd::Entry &e = got[(*k)++];
  const size_t first_colon = std::min(line.find(':'), line.size());
  const std::string_view names = line.substr(0, first_colon);
  size_t n = 0, from = 0;
  for (;;) {
    const size_t bar = std::min(names.find('|', from), names.size());
    check(n < e.names.size() && e.names[n] == names.substr(from, bar - from), "the names are the first field's, between bars");
    ++n;
    if (bar == names.size()) break;
    from = bar + 1;
  }
  check(n == e.names.size(), "every name between bars");
  std::string_view sd = "/var/spool/lpd", lo = "lock", lp;
  bool has_sd = false, has_lo = false, has_lp = false;
  size_t at = first_colon;
  while (at < line.size()) {
    const size_t end = std::min(line.find(':', at + 1), line.size());
    std::string_view f = line.substr(at + 1, end - at - 1);
    at = end;
    while (!f.empty() && is_blank(f[0])) f.remove_prefix(1);
    if (!has_sd && starts(f, "sd=")) sd = f.substr(3), has_sd = true;
    else if (!has_lo && starts(f, "lo=")) lo = f.substr(3), has_lo = true;
    else if (!has_lp && starts(f, "lp=")) lp = f.substr(3), has_lp = true;
  }
  check(e.sd == sd && e.lo == lo, "the first sd= and lo= count, else lpd's defaults");
  check(e.has_lp == has_lp && e.lp == lp, "the first lp= counts");
}

void check_printcap(const std::string &text) {
  const std::vector<lpd::Entry> got = lpd::parse_printcap(text);
  static std::string line;  // the logical line being joined
  bool open = false;
  size_t k = 0, at = 0;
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
    if (!more) check_entry(line, got, &k);
  }
  if (open) check_entry(line, got, &k);
  check(k == got.size(), "no entry beyond the logical lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The readers go a word, a line and an entry at a time: what a longer input reaches, a shorter one
  // does, and inputs of several kilobytes (which the fuzzer grows towards) only make every run slower.
  if (size > 1024) return -1;  // not kept in the corpus
  FuzzedDataProvider in(data, size);
  // The arguments (up to 12 words), the lock file, then the printcap.
  static std::vector<std::string> args;
  args.clear();
  const int n = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < n; ++i) args.push_back(in.ConsumeRandomLengthString(40));
  const std::string lock = in.ConsumeRandomLengthString(80);
  const std::string printcap = in.ConsumeRemainingBytesAsString();
  check_args(args);
  check_lock(lock);
  check_printcap(printcap);
  return 0;
}
