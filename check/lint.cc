#include "check/lint.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "check/check.h"
#include "check/job_run.h"
#include "check/names.h"
#include "config/command_line.h"
#include "config/printcap.h"
#include "config/printcap_read.h"
#include "config/settings.h"
#include "driver/filter.h"
#include "link/address.h"
#include "log/job_log.h"
#include "log/log_move.h"
#include "log/log_texts.h"
#include "util/plain_file.h"

namespace {

// ---- numbers -----------------------------------------------------------------------------------

// Whether text is a decimal number as written (blanks around it allowed); *big when it is one
// beyond the int range.
bool plain_number(const std::string &text, bool *big) {
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == n) return false;
  long long v = 0;
  *big = false;
  for (size_t k = i; k < n; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (text[k] - '0');
  }
  *big = v > INT_MAX;
  return true;
}

// ---- findings -----------------------------------------------------------------------------------

class Entry {
 public:
  Entry(LineCounter &lines, size_t start, size_t end) : lines_(lines), start_(start), end_(end) {}
  void warn(size_t offset, const std::string &t) { found_.push_back({offset, line(offset), false, t}); }
  void fail(size_t offset, const std::string &t) { found_.push_back({offset, line(offset), true, t}); }
  const std::vector<Finding> &findings() const { return found_; }
  int line(size_t offset) { return lines_.line(offset); }
  size_t start() const { return start_; }
  size_t end() const { return end_; }

 private:
  LineCounter &lines_;
  size_t start_, end_;
  std::vector<Finding> found_;
};

// The line layout of the entry: CR LF line ends, blanks after the backslash or after the last ":".
void check_layout(const std::string &text, Entry &e, const std::vector<Field> &fields) {
  for (size_t i = e.start(); i < e.end() && i + 1 < text.size(); ++i) {
    if (text[i] == '\r' && text[i + 1] == '\n') {
      e.warn(i, "CR LF line ends (a job reads them; other readers of the printcap may not)");
      break;
    }
  }
  size_t last = e.end();
  while (last > e.start() && text[last - 1] == '\r') --last;
  size_t blanks = last;
  while (blanks > e.start() && (text[blanks - 1] == ' ' || text[blanks - 1] == '\t')) --blanks;
  if (blanks == last) return;
  if (blanks > e.start() && text[blanks - 1] == '\\') {
    e.fail(blanks,
           "blanks after the backslash end the entry on this line; the lines after it are read as "
           "another entry");
    return;
  }
  const std::string &tail = fields.back().text;
  if (fields.size() > 1 && tail.find_first_not_of(" \t\r") == std::string::npos)
    e.warn(blanks, "blanks after the last \":\"");
}

// Every field of the entry: unknown names, names not at the start of their field, capabilities
// given twice. Fills first with the offset of each capability's first field.
void check_names(Entry &e, const std::vector<Field> &fields, std::map<const Capability *, size_t> *first) {
  for (size_t i = 1; i < fields.size(); ++i) {
    const Field &f = fields[i];
    const std::string name = name_of(f.text);
    if (const Capability *row = find_capability(name.c_str())) {
      auto seen = first->find(row);
      if (seen == first->end()) {
        (*first)[row] = f.offset;
      } else {
        e.warn(f.offset,
               name + " is given again; a job uses the first one, on line " + std::to_string(e.line(seen->second)));
      }
      continue;
    }
    size_t lead = f.text.find_first_not_of(" \t\r\n\\");
    if (lead == std::string::npos) continue;  // the blanks and backslash of a continued line
    if (lead > 0) {
      const std::string inner = name_of(f.text.substr(lead));
      if (find_capability(inner.c_str()) != nullptr) {
        e.warn(f.offset + lead, inner +
                                    " does not start its field (a \":\" is missing before it); a job does not "
                                    "see it");
        continue;
      }
    }
    if (name == "tc=") {
      e.warn(f.offset,
             "tc= is not followed; a job reads only the capabilities written in this entry itself (copy "
             "those of the other entry in)");
      continue;
    }
    if (!meant_as_capability(name)) continue;
    e.warn(f.offset, not_a_capability(name));
  }
}

// An IPv6 address written without its brackets: a job's value ends at its first ":". True when the
// field at offset at holds one (the finding is made).
bool ipv6_without_brackets(const std::string &text, size_t at, const Capability &row, const std::string &v, Entry &e) {
  const size_t from = at + std::strlen(row.name);
  size_t to = from;
  while (to < text.size() &&
         (std::isxdigit(static_cast<unsigned char>(text[to])) || text[to] == ':' || text[to] == '.' || text[to] == '%'))
    ++to;
  std::string written = text.substr(from, to - from);
  while (!written.empty() && written.back() == ':') written.pop_back();
  std::string bare = written.substr(0, written.find('%'));
  in6_addr six;
  if (bare.find(':') == std::string::npos || inet_pton(AF_INET6, bare.c_str(), &six) != 1) return false;
  e.warn(at, std::string(row.name) + written + " is an IPv6 address without its brackets; a job reads " +
                 (v.empty() ? std::string("it as empty") : "only \"" + v + "\" of it") + " (write " + row.name + "[" +
                 written + "])");
  return true;
}

// The value of one capability, as a job would read it.
void check_value(const std::string &text, Entry &e, const Capability &row, size_t at) {
  std::string v;
  int r = value_of(text, e.start(), row.name, &v);
  const std::string name = row.name;
  if (r == kValueCutOff) {
    std::string t = name +
                    " is cut off by the end of the file; a job reads it as empty (end it with \":\" and a "
                    "newline)";
    if (row.kind == CapKind::kPort || row.kind == CapKind::kAddress)
      e.fail(at, t);
    else
      e.warn(at, t);
    return;
  }
  if (row.kind == CapKind::kAddress && ipv6_without_brackets(text, at, row, v, e)) return;
  if (r <= 0) return;
  if (static_cast<unsigned>(r) >= row.size) {
    e.fail(at, name + " is too long (" + std::to_string(r) + " characters, at most " + std::to_string(row.size - 1) +
                   "); a job fails with \"value of " + name + " too long\"");
    return;
  }
  bool big = false;
  const bool number = plain_number(v, &big);
  const int read = parse_decimal(v.c_str());
  switch (row.kind) {
    case CapKind::kPort: {
      uint16_t port = 0;
      if (parse_port(v.c_str(), &port) != 0) {
        e.fail(at, name + v + " is out of range (1 to 65535); a job refuses it");
      } else if (!number) {
        e.fail(at, name + v + " is not a number; a job reads it as port " + std::to_string(ntohs(port)));
      }
      break;
    }
    case CapKind::kNumber:
      if (!number) {
        e.warn(at, name + v + " is not a number; a job reads it as " + std::to_string(read));
      } else if (big) {
        e.warn(at, name + v + " is out of range; a job reads it as " + std::to_string(read));
      } else if (row.number == &settings.max_connects && read == -1) {
        e.warn(at, name + v + " gives the default of " + std::to_string(kJobDefaultAttempts - 1) +
                       " retries (retry=-1 on the command line means no limit)");
      }
      break;
    case CapKind::kFlag: {
      bool known = false;
      std::string words;
      for (const char *w : row.words) {
        if (w == nullptr) continue;
        known = known || v == w;
        words += (words.empty() ? "" : " or ") + std::string(w);
      }
      if (!known) {
        e.warn(at, name + v + " is not understood (only " + words + " is); a job " +
                       (row.bad_line != nullptr ? "logs \"" + std::string(row.bad_line) + "\" and " : "") +
                       "goes on without it");
      }
      break;
    }
    case CapKind::kText:
      if ((row.text == settings.poll_trigger || row.text == settings.delay_trigger) && v.size() > 1)
        e.warn(at, name + v + ": only its first character is the trigger");
      if (row.text == settings.prefix_string || row.text == settings.suffix_string) {
        for (const char *spelled : {"\\033", "^["}) {
          if (v.find(spelled) == std::string::npos) continue;
          e.warn(at, name + " holds the characters " + spelled +
                         ", which a job sends as they stand, not as an "
                         "escape character (values are raw bytes: write the escape byte itself)");
          break;
        }
      }
      break;
    case CapKind::kLogName: {
      size_t slash = v.rfind('/');
      std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : v.substr(0, slash);
      if (access(dir.c_str(), W_OK | X_OK) != 0) {
        e.warn(at, "the folder of " + name + v + " (" + dir + ") cannot be written by this user (" +
                       std::strerror(errno) + "); a job logs \"log rename failed\" and keeps its log in /tmp");
      } else if (!trusted_log_folder(dir.c_str())) {
        e.warn(at, "the way to the folder of " + name + v + " (" + dir +
                       ") passes a folder or link of another "
                       "user, or a folder others may write that is not sticky; a job logs \"log rename failed\" and "
                       "keeps its log in /tmp");
      }
      break;
    }
    case CapKind::kAddress: {
      // The job takes what inet_addr takes: "2001" or "10.1" are addresses to it too. Only the
      // dotted four-part form (or an IPv6 address in brackets) means what it looks like.
      in_addr four;
      const in_addr_t as_read = inet_addr(v.c_str());
      if (v[0] == '[' || as_read == INADDR_NONE || inet_pton(AF_INET, v.c_str(), &four) == 1) break;
      four.s_addr = as_read;
      e.warn(at, name + v + " is not a dotted IPv4 address; a job reads it as " + inet_ntoa(four) +
                     " (an IPv6 address stands in brackets: " + name + "[ADDRESS])");
      break;
    }
  }
}

// The filter program as a job's filter stage finds and runs it; empty when it would do.
std::string filter_problem(const char *name) {
  const std::string path = resolve_filter(name);
  if (path.empty()) return std::string("filter program ") + name + " is not found or not executable";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "filter program " + path + " is missing (" + std::strerror(errno) + ")";
  if (!S_ISREG(st.st_mode)) return "filter program " + path + " is not a file";
  if (access(path.c_str(), X_OK) != 0) return "filter program " + path + " is not executable";
  if (access(path.c_str(), R_OK) != 0) return "filter program " + path + " cannot be read";
  return "";
}

// (the caller made sure no earlier entry holds its name), over the entry's own bytes in memory:
// the same search and reading as over the file, without reading the whole file again for every
// entry. Its failures and whether it sought the printer name come from the lookup itself; the
// log is not read.
void check_job(const std::string &text, Entry &e, const std::string &printer,
               const std::map<const Capability *, size_t> &first) {
  static const std::string kEntryName = "(the entry)";
  const size_t end = std::min(e.end() + 1, text.size());
  start_job(kEntryName, printer.c_str(), 0, nullptr);
  use_printcap_text(kEntryName.c_str(), text.data() + e.start(), end - e.start());
  static Watched w;  // kept: its room serves every entry
  const int r = watched_lookup(printer.c_str(), &w);
  // A tpfd_n= that is no address: the job resolves the printer name instead, whether or not that
  // name resolves. (One written without the brackets of an IPv6 address has its finding already.)
  const Capability *n = find_capability("tpfd_n=");
  auto at_n = first.find(n);
  const std::vector<std::string> &fatal = w.errors;
  const bool name_sought = w.by_name && (w.address == kAddressSet || w.address == kAddressNotFound);
  if (at_n != first.end() && !w.value_for(n).empty() && name_sought)
    e.warn(at_n->second, std::string("tpfd_n=") + w.value_for(n) +
                             " is not an address; a job resolves the printer name " + printer + " instead");
  if (r != 0) {
    for (const std::string &f : fatal)
      if (f.find("too long") == std::string::npos &&
          f.find("is out of range") == std::string::npos)  // said at the field
        e.fail(e.start(), "a job fails: " + f);
    return;
  }
  if (settings.tcp_port == 0 && settings.queued == 0)
    e.fail(e.start(),
           "no TCP port (tpfd_p=); a job fails with \"no TCP port specified\" unless its command line "
           "gives one");
  if (settings.filter_name[0] != '\0') {
    std::string p = filter_problem(settings.filter_name);
    auto at_f = first.find(find_capability("tpfd_f="));
    if (!p.empty()) e.fail(at_f != first.end() ? at_f->second : e.start(), p);
  }
  (void)text;
}

// The name an entry goes by in the findings: its lp= value, else its first name.
std::string entry_label(const std::string &text, size_t start, const std::vector<Field> &fields, bool *has_lp) {
  std::string lp;
  *has_lp = value_of(text, start, "lp=", &lp) > 0;
  if (*has_lp) return lp;
  std::string names = fields.empty() ? std::string() : fields[0].text;
  names = names.substr(0, names.find('|'));
  names.erase(0, names.find_first_not_of(" \t"));
  return names.empty() ? "-" : names;
}

void remember(FieldSet *earlier, const std::vector<Field> &fields) {
  for (const Field &f : fields) {
    if (f.text.rfind("lp=", 0) != 0) continue;  // only an lp= field can hold a printer's name
    std::string t = f.text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
    earlier->insert(t);
  }
}

}  // namespace

void print_finding(FILE *out, const std::string &file, const std::string &printer, const Finding &f) {
  // Names and values come from the file: shown so that no byte of it reaches the terminal as such.
  std::fprintf(out, "%s:%d: %s: %s: %s\n", escaped_text(file.c_str()).c_str(), f.line,
               escaped_text(printer.c_str()).c_str(), f.error ? "error" : "warning",
               escaped_text(f.text.c_str()).c_str());
}

bool check_entry(const std::string &text, size_t start, size_t end, FieldSet *earlier, std::string *printer,
                 std::vector<Finding> *found, LineCounter *lines) {
  const std::vector<Field> fields = fields_of(text, start);
  bool has_lp = false;
  *printer = entry_label(text, start, fields, &has_lp);
  bool ours = false;
  for (size_t i = 1; i < fields.size() && !ours; ++i) {
    size_t lead = fields[i].text.find_first_not_of(" \t\r\n\\");
    ours = lead != std::string::npos && meant_as_capability(name_of(fields[i].text.substr(lead)));
  }
  if (!ours) {
    remember(earlier, fields);
    return false;
  }
  LineCounter own(text);
  Entry e(lines != nullptr ? *lines : own, start, end);
  check_layout(text, e, fields);
  std::map<const Capability *, size_t> first;
  check_names(e, fields, &first);
  for (const auto &[row, offset] : first) check_value(text, e, *row, offset);
  bool reached = true;
  if (!has_lp) {
    e.warn(start, "no lp= field; a job never reads this entry");
    reached = false;
  } else {
    const std::string key = "lp=" + *printer;
    // Only a name some earlier field bears can be held already; the job's own search says by which.
    long holder = earlier->count(key) != 0 ? printcap_find_entry(text.data(), text.size(), key.c_str())
                                           : static_cast<long>(start);
    if (holder >= 0 && static_cast<size_t>(holder) != start) {
      size_t lp_at = start;
      for (const Field &f : fields)
        if (f.text.rfind("lp=", 0) == 0) {
          lp_at = f.offset;
          break;
        }
      e.fail(lp_at, key + " is already held by the entry at line " +
                        std::to_string(line_of(text, static_cast<size_t>(holder))) + "; a job never reads this entry");
      reached = false;
    }
  }
  remember(earlier, fields);
  if (reached) check_job(text, e, *printer, first);
  *found = e.findings();
  std::stable_sort(found->begin(), found->end(),
                   [](const Finding &a, const Finding &b) { return a.offset < b.offset; });
  return true;
}

namespace {

// An entry's spool folder as lpd reads it (sd=, lpd's default when the entry has none), and
// whether tpfeed-lpd is its input filter (if=).
struct Spool {
  size_t start;      // the entry's start
  size_t at;         // its sd= field, or its start
  std::string name;  // its first name
  std::string sd;
  bool lpd_filter;
};

std::vector<Spool> spools_of(const std::string &text) {
  std::vector<Spool> out;
  // Only an entry whose if= names tpfeed-lpd has its folder checked: without those words in the
  // file there is none.
  if (text.find("tpfeed-lpd") == std::string::npos) return out;
  size_t at = 0, start = 0, end = 0;
  while (at <= text.size() && printcap_next_entry(text.data(), text.size(), at, &start, &end)) {
    at = end + 1;
    Spool s{start, start, "", "/var/spool/lpd", false};
    printcap_fields(text.data(), text.size(), static_cast<long>(start), [&](size_t offset, const std::string &f) {
      if (offset == start) s.name = f.substr(0, f.find('|'));
      if (f.rfind("sd=", 0) == 0 && s.at == start) {
        s.sd = f.substr(3);
        s.at = offset;
      }
      if (f.rfind("if=", 0) == 0) s.lpd_filter = f.find("tpfeed-lpd") != std::string::npos;
    });
    while (s.sd.size() > 1 && s.sd.back() == '/') s.sd.pop_back();
    out.push_back(s);
  }
  return out;
}

// tpfeed-lpd finds its printer by the spool folder it runs in: an entry that shares its folder with
// another makes it refuse every job of both.
void check_spool(const std::vector<Spool> &spools, size_t start, const std::string &text, std::vector<Finding> *found) {
  auto self = std::find_if(spools.begin(), spools.end(), [&](const Spool &s) { return s.start == start; });
  if (self == spools.end() || !self->lpd_filter) return;
  for (const Spool &other : spools) {
    if (other.start == start || other.sd != self->sd) continue;
    found->push_back({self->at, line_of(text, self->at), true,
                      "sd=" + self->sd + " is also the spool folder of " + other.name + " (line " +
                          std::to_string(line_of(text, other.start)) +
                          "); tpfeed-lpd refuses the jobs of both (each printer needs its own)"});
    break;
  }
  std::stable_sort(found->begin(), found->end(),
                   [](const Finding &a, const Finding &b) { return a.offset < b.offset; });
}

}  // namespace

int check_printcap(const std::string &file, bool quiet, FILE *out) {
  std::string text;
  int err = 0;
  if (!read_file(file, &text, &err)) {
    std::fprintf(out, "%s: error: cannot read the printcap: %s\n", escaped_text(file.c_str()).c_str(),
                 plain_file_error(err).c_str());
    return 2;
  }
  return check_printcap_text(file, text, quiet, out);
}

int check_printcap_text(const std::string &file, const std::string &text, bool quiet, FILE *out) {
  check_log.stop();  // the job's lookup for each entry tells the checker what it did directly
  const std::vector<Spool> spools = spools_of(text);
  LineCounter lines(text);
  int errors = 0, warnings = 0, entries = 0;
  FieldSet earlier;
  size_t at = 0, start = 0, end = 0;
  while (at <= text.size() && printcap_next_entry(text.data(), text.size(), at, &start, &end)) {
    at = end + 1;
    std::string printer;
    std::vector<Finding> found;
    if (!check_entry(text, start, end, &earlier, &printer, &found, &lines)) continue;
    check_spool(spools, start, text, &found);
    ++entries;
    for (const Finding &f : found) {
      print_finding(out, file, printer, f);
      (f.error ? errors : warnings)++;
    }
    if (found.empty() && !quiet)
      std::fprintf(out, "%s:%d: %s: ok\n", escaped_text(file.c_str()).c_str(), lines.line(start),
                   escaped_text(printer.c_str()).c_str());
  }
  if (!quiet)
    std::fprintf(out, "%s: %d %s checked: %d %s, %d %s\n", escaped_text(file.c_str()).c_str(), entries,
                 entries == 1 ? "entry" : "entries", errors, errors == 1 ? "error" : "errors", warnings,
                 warnings == 1 ? "warning" : "warnings");
  return errors > 0 ? 2 : warnings > 0 ? 1 : 0;
}
