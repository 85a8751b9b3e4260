#include "config/check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "config/command_line.h"
#include "config/printcap.h"
#include "config/settings.h"
#include "driver/filter.h"
#include "driver/job_state.h"
#include "driver/poll.h"
#include "link/address.h"
#include "link/connect.h"
#include "link/net.h"
#include "log/job_log.h"
#include "util/clock.h"
#include "util/io.h"

namespace {

const char kUsage[] =
    "usage: tpfeed-check [-f PRINTCAP] [-q]\n"
    "       tpfeed-check [-f PRINTCAP] PRINTER [job options...]\n"
    "       tpfeed-check [-f PRINTCAP] --probe PRINTER [job options...]\n";
const char kJobId[] = "job=check";
const int kProbePollSeconds = 10;  // the probe's wait for a poll answer when pi= sets none

// ---- the job's log, kept in memory --------------------------------------------------------

// The lookup and the connection log as in a job; here the log is a file in memory (no file in any
// folder), read back after each step.
class LogCapture {
 public:
  void start() {
    int fd = memfd_create("tpfeed-check-log", MFD_CLOEXEC);
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    log_switch_fd(fd);
    fd_ = fd;
    read_ = 0;
  }
  // The log lines written since the last call.
  std::string take() {
    log_flush();
    std::string text;
    read_ += read_from_offset(fd_, read_, text);
    return text;
  }

 private:
  int fd_ = -1;
  off_t read_ = 0;
};

LogCapture the_capture;

// The lines of a text, without their newlines.
std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The fatal-error texts of log lines ("... FATAL ERROR -  TEXT"), without the stamp.
std::vector<std::string> fatal_lines(const std::string &log) {
  std::vector<std::string> out;
  for (const std::string &line : split_lines(log)) {
    size_t f = line.find(kErrorHeader);
    if (f == std::string::npos) continue;
    std::string text = line.substr(f + std::strlen(kErrorHeader));
    while (!text.empty() && text[0] == ' ') text.erase(0, 1);
    out.push_back(text);
  }
  return out;
}

// ---- reading the file ------------------------------------------------------------------------

const size_t kLargestPrintcap = size_t{256} << 20;

// The file's bytes; false with *err set when it cannot be read whole.
bool read_file(const std::string &path, std::string *text, int *err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kLargestPrintcap) {  // no printcap is this long (a device such as /dev/zero)
      *err = EFBIG;
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// The line number (from 1) of offset in text.
int line_of(const std::string &text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

struct Field {
  size_t offset;
  std::string text;
};

std::vector<Field> fields_of(const std::string &text, size_t start) {
  std::vector<Field> out;
  printcap_fields(text.data(), text.size(), static_cast<long>(start),
                  [&](size_t offset, const std::string &field) { out.push_back({offset, field}); });
  return out;
}

// A field's capability name: up to and including its first "=", or the whole field.
std::string name_of(const std::string &field) {
  size_t eq = field.find('=');
  return eq == std::string::npos ? field : field.substr(0, eq + 1);
}

// The value of capability name in the entry at start, read the way a job reads it. The return is
// printcap_value's: -1 absent, -3 cut off by the end of the file, else the length.
int value_of(const std::string &text, size_t start, const char *name, std::string *value) {
  // A value ends before the data does: the rest of the data always holds it.
  const size_t size = std::min<size_t>(text.size() - std::min(start, text.size()) + 2, UINT_MAX);
  std::unique_ptr<char[]> buf(new char[size]);
  int r = printcap_value(text.data(), text.size(), static_cast<long>(start), name, buf.get(),
                         static_cast<unsigned>(size));
  value->assign(r > 0 ? buf.get() : "");
  return r;
}

// ---- nearest names ---------------------------------------------------------------------------

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

size_t distance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// A capability's name without "tpfd_" and "=" ("p" for "tpfd_p=").
std::string body_of(const std::string &name) {
  std::string b = lower(name);
  if (b.rfind("tpfd_", 0) == 0) {
    b.erase(0, 5);
  } else if (b.rfind("tpfd", 0) == 0) {
    b.erase(0, 4);
  }
  if (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// The known capability nearest to an unknown name: one named by the command line's keyword for
// the same setting, else the longest whose short name begins the unknown one ("tpfd_port=" is
// tpfd_p=), else the one fewest edits away. Null when none is close.
const Capability *nearest(const std::string &name) {
  static const std::map<std::string, std::string> keyword_names = {
      {"filter", "tpfd_f="}, {"service", "tpfd_s="}, {"phyport", "tpfd_pp="}, {"log", "tpfd_lognm="},
      {"lognm", "tpfd_lognm="}};
  const std::string body = body_of(name);
  auto kw = keyword_names.find(body);
  if (kw != keyword_names.end()) return find_capability(kw->second.c_str());
  const Capability *best = nullptr;
  for (const Capability &row : capability_table()) {
    std::string b = body_of(row.name);
    if (!body.empty() && body.rfind(b, 0) == 0 && (best == nullptr || b.size() > body_of(best->name).size()))
      best = &row;
  }
  if (best != nullptr) return best;
  size_t best_d = 3;
  for (const Capability &row : capability_table()) {
    size_t d = distance(lower(name), row.name);
    if (d < best_d) {
      best_d = d;
      best = &row;
    }
  }
  return best;
}

// Whether a field name that is not a capability looks meant as one.
bool meant_as_capability(const std::string &name) {
  if (lower(name).rfind("tpfd", 0) == 0) return true;
  for (const Capability &row : capability_table())
    if (distance(lower(name), row.name) <= 2) return true;
  return false;
}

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

std::string quoted(const char *text) { return "\"" + printable(text) + "\""; }

// ---- findings -----------------------------------------------------------------------------------

struct Finding {
  size_t offset;
  int line;
  bool error;
  std::string text;
};

class Entry {
 public:
  Entry(const std::string &text, size_t start, size_t end) : text_(text), start_(start), end_(end) {}
  void warn(size_t offset, const std::string &t) { found_.push_back({offset, line_of(text_, offset), false, t}); }
  void fail(size_t offset, const std::string &t) { found_.push_back({offset, line_of(text_, offset), true, t}); }
  const std::vector<Finding> &findings() const { return found_; }
  int line(size_t offset) const { return line_of(text_, offset); }
  size_t start() const { return start_; }
  size_t end() const { return end_; }

 private:
  const std::string &text_;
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
    e.fail(blanks, "blanks after the backslash end the entry on this line; the lines after it are read as "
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
        e.warn(f.offset, name + " is given again; a job uses the first one, on line " +
                             std::to_string(e.line(seen->second)));
      }
      continue;
    }
    size_t lead = f.text.find_first_not_of(" \t\r\n\\");
    if (lead == std::string::npos) continue;  // the blanks and backslash of a continued line
    if (lead > 0) {
      const std::string inner = name_of(f.text.substr(lead));
      if (find_capability(inner.c_str()) != nullptr) {
        e.warn(f.offset + lead, inner + " does not start its field (a \":\" is missing before it); a job does not "
                                        "see it");
        continue;
      }
    }
    if (!meant_as_capability(name)) continue;
    const Capability *near = nearest(name);
    e.warn(f.offset, near != nullptr ? name + " is not a capability; did you mean " + near->name + "?"
                                     : name + " is not a capability");
  }
}

// The value of one capability, as a job would read it.
void check_value(const std::string &text, Entry &e, const Capability &row, size_t at) {
  std::string v;
  int r = value_of(text, e.start(), row.name, &v);
  const std::string name = row.name;
  if (r == -3) {
    std::string t = name + " is cut off by the end of the file; a job reads it as empty (end it with \":\" and a "
                           "newline)";
    if (row.kind == CapKind::kPort || row.kind == CapKind::kAddress)
      e.fail(at, t);
    else
      e.warn(at, t);
    return;
  }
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
      const unsigned port = static_cast<unsigned>(read) & 0xFFFFu;
      if (!number) {
        e.fail(at, name + v + " is not a number; a job reads it as port " + std::to_string(port));
      } else if (big || read < 0 || read > 65535) {
        e.fail(at, name + v + " is out of range (1 to 65535); a job uses port " + std::to_string(port));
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
      break;
    case CapKind::kLogName: {
      size_t slash = v.rfind('/');
      std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : v.substr(0, slash);
      if (access(dir.c_str(), W_OK | X_OK) != 0) {
        e.warn(at, "the folder of " + name + v + " (" + dir + ") cannot be written by this user (" +
                       std::strerror(errno) + "); a job logs \"log rename failed\" and keeps its log in /tmp");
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

// Puts the job settings where a job for printer with the job options opts starts them.
void start_job(const std::string &file, const char *printer, int nopts, char **opts) {
  std::vector<std::string> words = {printer, kJobId};
  for (int i = 0; i < nopts; ++i) words.emplace_back(opts[i]);
  start_job_state(words);  // the log's stamps count from here, as from a job's start
  use_printcap_file(file.c_str());
}

// What a job's lookup did with each capability.
struct Watched {
  std::map<const Capability *, CapUse> use;
  std::map<const Capability *, std::string> value;
};

int watched_lookup(const char *printer, Watched *w) {
  return lookup_printer(printer, [w](const Capability &row, CapUse use, const char *value) {
    w->use[&row] = use;
    w->value[&row] = value;
  });
}

// The job's own lookup for the entry's printer, and what its settings show.
// The lookup reads the entry alone, from a file in memory: the same entry as in the whole file
// (the caller made sure no earlier entry holds its name), without reading the whole file again for
// every entry.
void check_job(const std::string &text, Entry &e, const std::string &printer,
               const std::map<const Capability *, size_t> &first) {
  static int entry_fd = memfd_create("tpfeed-check-entry", MFD_CLOEXEC);
  static std::string entry_file;
  const size_t end = std::min(e.end() + 1, text.size());
  if (entry_fd < 0 || ftruncate(entry_fd, 0) != 0 ||
      pwrite(entry_fd, text.data() + e.start(), end - e.start(), 0) != static_cast<ssize_t>(end - e.start())) {
    e.fail(e.start(), std::string("cannot hold the entry for the job's lookup: ") + std::strerror(errno));
    return;
  }
  entry_file = "/proc/self/fd/" + std::to_string(entry_fd);
  start_job(entry_file, printer.c_str(), 0, nullptr);
  Watched w;
  the_capture.take();
  const int r = watched_lookup(printer.c_str(), &w);
  const std::string log = the_capture.take();
  if (r != 0) {
    for (const std::string &f : fatal_lines(log))
      if (f.find("too long") == std::string::npos) e.fail(e.start(), "a job fails: " + f);
    return;
  }
  const Capability *n = find_capability("tpfd_n=");
  auto at_n = first.find(n);
  if (at_n != first.end() && !w.value[n].empty() && log.find("resolved by system call") != std::string::npos)
    e.warn(at_n->second, std::string("tpfd_n=") + w.value[n] + " is not an address; a job resolves the printer name " +
                             printer + " instead");
  if (settings.tcp_port == 0 && settings.queued == 0)
    e.fail(e.start(), "no TCP port (tpfd_p=); a job fails with \"no TCP port specified\" unless its command line "
                      "gives one");
  if (settings.filter_name[0] != '\0') {
    std::string p = filter_problem(settings.filter_name);
    auto at_f = first.find(find_capability("tpfd_f="));
    if (!p.empty()) e.fail(at_f != first.end() ? at_f->second : e.start(), p);
  }
  (void)text;
}

void print_finding(FILE *out, const std::string &file, const std::string &printer, const Finding &f) {
  // Names and values come from the file: shown so that no byte of it reaches the terminal as such.
  std::fprintf(out, "%s:%d: %s: %s: %s\n", printable(file.c_str()).c_str(), f.line, printable(printer.c_str()).c_str(),
               f.error ? "error" : "warning", printable(f.text.c_str()).c_str());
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

}  // namespace

namespace {

// The fields of every entry read so far (trailing blanks cut): an lp= name none of them bears is
// held by no earlier entry.
using FieldSet = std::set<std::string>;

void remember(FieldSet *earlier, const std::vector<Field> &fields) {
  for (const Field &f : fields) {
    std::string t = f.text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
    earlier->insert(t);
  }
}

// Checks the entry from start to end (the newline that ends it); false when it has nothing of
// tpfeed in it (another printer of the spooler's), which is not checked. The findings in the order
// of the file.
bool check_entry(const std::string &text, size_t start, size_t end, FieldSet *earlier, std::string *printer,
                 std::vector<Finding> *found) {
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
  Entry e(text, start, end);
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
  std::stable_sort(found->begin(), found->end(), [](const Finding &a, const Finding &b) { return a.offset < b.offset; });
  return true;
}

}  // namespace

int check_printcap(const std::string &file, bool quiet, FILE *out) {
  std::string text;
  int err = 0;
  if (!read_file(file, &text, &err)) {
    std::fprintf(out, "%s: error: cannot read the printcap: %s\n", file.c_str(), std::strerror(err));
    return 2;
  }
  the_capture.start();
  int errors = 0, warnings = 0, entries = 0;
  FieldSet earlier;
  size_t at = 0, start = 0, end = 0;
  while (at <= text.size() && printcap_next_entry(text.data(), text.size(), at, &start, &end)) {
    at = end + 1;
    std::string printer;
    std::vector<Finding> found;
    if (!check_entry(text, start, end, &earlier, &printer, &found)) continue;
    ++entries;
    for (const Finding &f : found) {
      print_finding(out, file, printer, f);
      (f.error ? errors : warnings)++;
    }
    if (found.empty() && !quiet)
      std::fprintf(out, "%s:%d: %s: ok\n", printable(file.c_str()).c_str(), line_of(text, start),
                   printable(printer.c_str()).c_str());
  }
  if (!quiet)
    std::fprintf(out, "%s: %d %s checked: %d %s, %d %s\n", file.c_str(), entries, entries == 1 ? "entry" : "entries",
                 errors, errors == 1 ? "error" : "errors", warnings, warnings == 1 ? "warning" : "warnings");
  return errors > 0 ? 2 : warnings > 0 ? 1 : 0;
}

namespace {

// ---- the settings of one job ---------------------------------------------------------------

std::string or_none(const char *text) { return text[0] != '\0' ? quoted(text) : "none"; }
std::string port_text(uint16_t port) { return port != 0 ? std::to_string(ntohs(port)) : "none"; }
std::string seconds_text(int s) { return std::to_string(s) + " s"; }

std::string address_text() {
  if (target_is_ipv6()) return settings.server_text;  // as written, as the job's log shows it
  const unsigned char *a = reinterpret_cast<const unsigned char *>(&settings.server_address);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return buf;
}

std::string retries_text() {
  if (settings.max_connects < 0) return "no limit";
  if (settings.max_connects == 0) return "not set";
  return std::to_string(settings.max_connects - 1) + ", " + std::to_string(settings.max_connects) +
         (settings.max_connects == 1 ? " attempt" : " attempts") + " in all";
}

std::string eof_text() {
  if (settings.eof_wait < 0) return "not set";
  if (settings.eof_wait == 0) return "none (the acknowledgement suffices)";
  return seconds_text(settings.eof_wait);
}

std::string poll_timeout_text() {
  if (settings.poll_interval == 0) return "none (no poll)";
  const long long s = settings.poll_interval < 0 ? -static_cast<long long>(settings.poll_interval) : settings.poll_interval;
  if (settings.poll_trigger[0] != '\0') return std::to_string(s) + " s, a poll at each poll trigger in the data";
  return std::to_string(s) + (settings.poll_interval < 0 ? " s, a poll before the data" : " s, a poll after the data");
}

std::string filter_text() {
  if (settings.filter_name[0] == '\0') return "none";
  std::string path = resolve_filter(settings.filter_name);
  std::string t = quoted(settings.filter_name);
  if (path.empty()) return t + " (not found)";
  if (path != settings.filter_name) t += " (runs " + printable(path.c_str()) + ")";
  return t;
}

std::string log_name_text() {
  if (settings.log_name_given != 0) return quoted(settings.log_name);
  if (std::strcmp(settings.log_folder, "/tmp") != 0)
    return "a new tpfdXXXXXX.log in " + quoted(settings.log_folder);
  return "a new /tmp/tpfdXXXXXX.log";
}

struct Setting {
  const char *words;  // as the manual's tables say it
  const char *cap;    // the capability that sets it, or null
  std::string (*show)();
};

const Setting kSettings[] = {
    {"server address", "tpfd_n=", address_text},
    {"TCP port", "tpfd_p=", [] { return port_text(settings.tcp_port); }},
    {"physical port", "tpfd_pp=", [] { return port_text(settings.physical_port); }},
    {"service name", "tpfd_s=", [] { return or_none(settings.service); }},
    {"filter program", "tpfd_f=", filter_text},
    {"filter parameters", nullptr, [] { return settings.filter_parms[0] != '\0' ? quoted(settings.filter_parms + 1) : "none"; }},
    {"prefix control string", "tpfd_pcs=", [] { return or_none(settings.prefix_string); }},
    {"suffix control string", "tpfd_scs=", [] { return or_none(settings.suffix_string); }},
    {"job log", "tpfd_ld=",
     [] { return std::string(settings.remove_log != 0 ? "removed after a successful job" : "kept"); }},
    {"job log name", "tpfd_lognm=", log_name_text},
    {"queued mode", "tpfd_q=", [] { return std::string(settings.queued != 0 ? "on" : "off"); }},
    {"stability wait", "tpfd_cd=",
     [] { return settings.connect_delay > 0 ? seconds_text(settings.connect_delay) : std::string("none"); }},
    {"retries", "tpfd_retry=", retries_text},
    {"delivery check wait", "tpfd_eof=", eof_text},
    {"cancel", "tpfd_cancel=",
     [] {
       return std::string(settings.cancel_finish == 1 ? "finish (cut once the server has taken no byte for 10 s)"
                                                      : "cuts the job within a second");
     }},
    {"data mode", "tpfd_text=", [] { return std::string(settings.binary != 0 ? "binary" : "text"); }},
    {"queue datagram dump", "tpfd_terse=", [] { return std::string(settings.dump_datagrams != 0 ? "on" : "off"); }},
    {"completion check", "tpfd_tc=",
     [] { return std::string(settings.check_completion == 0 ? "off" : "on (a second connection after the job)"); }},
    {"poll string", "tpfd_ps=", [] { return or_none(settings.poll_string); }},
    {"poll answer", "tpfd_pr=", [] { return or_none(settings.poll_response); }},
    {"poll time-out", "tpfd_pi=", poll_timeout_text},
    {"poll trigger", "tpfd_pt=", [] { return or_none(settings.poll_trigger); }},
    {"delay trigger", "tpfd_dd=", [] { return or_none(settings.delay_trigger); }},
};

std::vector<std::string> snapshot() {
  std::vector<std::string> out;
  for (const Setting &s : kSettings) out.push_back(s.show());
  return out;
}

struct Resolved {
  std::string header;                    // where the settings come from
  std::vector<std::string> value, origin;  // per row of kSettings
  std::string text;                      // the printcap's bytes
  long entry = -1;                       // where the printer's entry starts in them
  std::vector<std::string> failures;     // why a job fails before connecting
};

// Runs the job's command-line parser and lookup for argv[0] with the options argv[1..], and works
// out where each setting came from: the command line when it differs from a job without options,
// the printcap line of the capability the lookup took, else the built-in default.
bool resolve(const std::string &file, int argc, char **argv, Resolved *res) {
  const char *printer = argv[0];
  the_capture.start();
  start_job(file, printer, 0, nullptr);
  const std::vector<std::string> plain = snapshot();
  start_job(file, printer, argc - 1, argv + 1);
  const std::vector<std::string> given = snapshot();
  if (settings.refused_keyword != nullptr) {
    res->failures.push_back(std::string("value of ") + settings.refused_keyword + " too long");
    return false;
  }
  Watched w;
  const int r = watched_lookup(printer, &w);
  const std::string log = the_capture.take();
  if (r != 0) {
    // A printcap that cannot be read is a step line of its own before the fatal one.
    for (const std::string &line : split_lines(log)) {
      size_t at = line.find("Cannot read printcap file ");
      if (at != std::string::npos) res->failures.push_back(line.substr(at));
    }
    for (const std::string &f : fatal_lines(log)) res->failures.push_back(f);
    if (res->failures.empty()) res->failures.push_back("the printcap lookup failed");
    return false;
  }
  std::string &text = res->text;
  int err = 0;
  std::vector<Field> fields;
  if (settings.use_printcap != 0 && read_file(file, &text, &err)) {
    fields = fields_of(text, static_cast<size_t>(printcap.entry_offset));
    res->entry = printcap.entry_offset;
  }
  auto line_for = [&](const char *cap) {
    for (const Field &f : fields)
      if (name_of(f.text) == cap) return "printcap line " + std::to_string(line_of(text, f.offset));
    return std::string("printcap");
  };
  if (settings.use_printcap == 0) {
    res->header = std::string(printer) + ": no printcap search (-pc): the printer name is the server's host";
  } else {
    res->header = std::string(printer) + ": printcap " + file + ", entry at line " +
                  std::to_string(line_of(text, static_cast<size_t>(printcap.entry_offset)));
  }
  // The job's own defaults for what neither the command line nor the printcap set.
  const bool default_connects = settings.max_connects == 0, default_eof = settings.eof_wait < 0;
  if (default_connects) settings.max_connects = kJobDefaultAttempts;
  if (default_eof) settings.eof_wait = kJobDefaultEofWait;
  const std::vector<std::string> now = snapshot();
  const bool name_resolved = log.find("resolved by system call") != std::string::npos;
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Setting &s = kSettings[i];
    const Capability *row = s.cap != nullptr ? find_capability(s.cap) : nullptr;
    CapUse use = CapUse::kAbsent;
    if (row != nullptr && w.use.count(row) != 0) use = w.use[row];
    std::string value = now[i], origin;
    if (use == CapUse::kApplied && row->kind == CapKind::kLogName) value = quoted(w.value[row].c_str());
    if (row != nullptr && row->kind == CapKind::kAddress) {
      origin = settings.use_printcap == 0 ? "command line, -pc: the printer name"
               : name_resolved ? "the printer name, resolved"
                               : line_for(row->name);
    } else if (use == CapUse::kApplied) {
      origin = line_for(row->name);
    } else if (given[i] != plain[i]) {
      origin = "command line";
    } else {
      origin = "built-in default";
    }
    res->value.push_back(value);
    res->origin.push_back(origin);
  }
  return true;
}

void print_failures(FILE *out, const char *printer, const Resolved &res) {
  for (const std::string &f : res.failures) std::fprintf(out, "%s: error: a job fails: %s\n", printer, f.c_str());
}

}  // namespace

int show_settings(const std::string &file, int argc, char **argv, FILE *out) {
  Resolved res;
  if (!resolve(file, argc, argv, &res)) {
    print_failures(out, argv[0], res);
    return 2;
  }
  std::fprintf(out, "%s\n", res.header.c_str());
  for (size_t i = 0; i < std::size(kSettings); ++i)
    std::fprintf(out, "%s: %s (%s)\n", kSettings[i].words, res.value[i].c_str(), res.origin[i].c_str());
  // Then what the whole-printcap check finds in this entry.
  int status = 0;
  size_t start = 0, end = 0;
  if (res.entry >= 0 && printcap_next_entry(res.text.data(), res.text.size(), static_cast<size_t>(res.entry), &start,
                                            &end)) {
    FieldSet earlier;  // none: the job's lookup found this entry first
    std::string printer;
    std::vector<Finding> found;
    check_entry(res.text, start, end, &earlier, &printer, &found);
    for (const Finding &f : found) {
      print_finding(out, file, printer, f);
      status = std::max(status, f.error ? 2 : 1);
    }
  }
  return status;
}

int probe_printer(const std::string &file, int argc, char **argv, FILE *out) {
  const char *printer = argv[0];
  Resolved res;
  if (!resolve(file, argc, argv, &res)) {
    print_failures(out, printer, res);
    return 2;
  }
  // One attempt, unless the command line or the printcap asks for retries.
  size_t retries_row = 0;
  while (std::strcmp(kSettings[retries_row].words, "retries") != 0) ++retries_row;
  if (res.origin[retries_row] == "built-in default") settings.max_connects = 1;
  std::fprintf(out, "probe of %s: no job data and no control strings are sent\n", printer);
  std::fprintf(out, "connecting to %s port %s (%s)\n", address_text().c_str(), port_text(settings.tcp_port).c_str(),
               settings.max_connects < 0 ? "attempts without limit"
               : settings.max_connects == 1 ? "1 attempt"
                                   : (std::to_string(settings.max_connects) + " attempts").c_str());
  if (settings.connect_delay > 0)
    std::fprintf(out, "the stability wait of %d s is part of connecting\n", settings.connect_delay);
  std::fflush(out);
  auto show_log = [&]() {
    for (const std::string &line : split_lines(the_capture.take())) std::fprintf(out, "  log: %s\n", line.c_str());
  };
  server_link.failures = 0;
  double t0 = monotonic_seconds();
  const int r = connect_to_server();
  const double took = monotonic_seconds() - t0;
  show_log();
  if (r != 0) {
    std::fprintf(out, "not connected (after %.3f s)\n", took);
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);  // a write to a closed connection fails here rather than ending the probe
  std::fprintf(out, "connected in %.3f s%s\n", took, settings.connect_delay > 0 ? ", the stability wait included" : "");
  bool ok = true;
  const size_t len = strnlen(settings.poll_string, sizeof settings.poll_string - 1);
  if (len == 0) {
    std::fprintf(out, "no poll string set: no poll\n");
  } else {
    const int seconds = settings.poll_interval == 0 ? kProbePollSeconds
                        : settings.poll_interval == INT_MIN ? INT_MAX
                        : settings.poll_interval < 0 ? -settings.poll_interval
                                            : settings.poll_interval;
    const int answer_length = start_poll_window();
    t0 = monotonic_seconds();
    if (write_all(server_link.data_socket, settings.poll_string, len) != 0) {
      std::fprintf(out, "sending the poll string %s failed: %s\n", quoted(settings.poll_string).c_str(), std::strerror(errno));
      ok = false;
    } else if (answer_length == 0) {
      std::fprintf(out, "poll string %s sent; no poll answer is set, so none is awaited\n", quoted(settings.poll_string).c_str());
    } else {
      std::fprintf(out, "poll string %s sent; waiting up to %d s for the answer %s\n", quoted(settings.poll_string).c_str(),
                   seconds, quoted(settings.poll_response).c_str());
      std::fflush(out);
      const int p = poll_check(seconds);
      const double waited = monotonic_seconds() - t0;
      if (p == 1) {
        std::fprintf(out, "poll answer received in %.3f s\n", waited);
      } else if (p == 0) {
        std::fprintf(out, "no poll answer within %d s (a job asks again after each silence)\n", seconds);
        ok = false;
      } else {
        std::fprintf(out, "the connection ended during the poll, after %.3f s (a job fails with \"printer poll "
                          "failed\")\n",
                     waited);
        ok = false;
      }
    }
  }
  show_log();
  close_data_socket();
  if (server_link.listen_socket >= 0) close(server_link.listen_socket);
  server_link.listen_socket = -1;
  std::fprintf(out, "connection closed; nothing else was sent\n");
  return ok ? 0 : 1;
}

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
