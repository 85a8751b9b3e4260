#include "lpd/lpd_job.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace lpd {

bool parse_filter_args(const std::vector<std::string> &args, FilterArgs *out, std::string *error) {
  *out = FilterArgs();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      out->accounting = a;  // the accounting file comes last; anything else is not lpd's
      continue;
    }
    char flag = a[1];
    if (flag == 'n' || flag == 'h' || flag == 'j') {
      // A value of its own word, or glued to the flag.
      std::string value;
      if (a.size() > 2) {
        value = a.substr(2);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        *error = "option " + a + " lacks its value";
        return false;
      }
      if (flag == 'n') out->login = value;
      if (flag == 'h') out->host = value;
    } else if (a == "-c") {
      out->literal = true;
    }
    // -w, -l, -i (page size and indent) and flags of other lpd versions mean nothing to a raw port.
  }
  return true;
}

namespace {

// A blank as isspace() sees one in the C locale, the only one this filter runs in.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_blank_line(std::string_view s) {
  for (char c : s)
    if (!is_blank(c)) return false;
  return true;
}

std::string_view trim_front(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

// Whether field f sets the two-letter capability cap ("sd" for "sd=/var/spool/lpd/q1").
bool sets(std::string_view f, const char (&cap)[3]) {
  return f.size() >= 3 && f[0] == cap[0] && f[1] == cap[1] && f[2] == '=';
}

std::string_view control_file_in(std::string_view text) {
  const size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {};
  const std::string_view rest = text.substr(nl + 1);
  return rest.substr(0, rest.find('\n'));
}

}  // namespace

bool PrintcapReader::next(EntryView *e) {
  while (at_ < text_.size()) {
    // The logical line: a view of the text while it is one physical line, else joined_.
    std::string_view line;
    size_t pieces = 0;
    while (at_ < text_.size()) {
      const size_t nl = std::min(text_.find('\n', at_), text_.size());
      std::string_view physical = text_.substr(at_, nl - at_);
      at_ = nl + 1;
      if (!physical.empty() && physical[0] == '#') continue;
      const bool more = !physical.empty() && physical.back() == '\\';
      if (more) physical.remove_suffix(1);
      if (pieces == 0) {
        line = physical;
      } else {
        if (pieces == 1) joined_.assign(line);
        joined_ += physical;
        line = joined_;
      }
      ++pieces;
      if (!more) break;
    }
    if (is_blank_line(line)) continue;

    *e = EntryView();
    const size_t first = std::min(line.find(':'), line.size());
    e->names = line.substr(0, first);
    bool seen_sd = false, seen_lo = false, seen_st = false;
    for (size_t start = first; start < line.size();) {
      const size_t colon = std::min(line.find(':', start + 1), line.size());
      const std::string_view f = trim_front(line.substr(start + 1, colon - start - 1));
      start = colon;
      if (!seen_sd && sets(f, "sd")) {
        e->sd = f.substr(3);
        seen_sd = true;
      } else if (!seen_lo && sets(f, "lo")) {
        e->lo = f.substr(3);
        seen_lo = true;
      } else if (!e->has_lp && sets(f, "lp")) {
        e->lp = f.substr(3);
        e->has_lp = true;
      } else if (!seen_st && sets(f, "st")) {
        e->st = f.substr(3);
        seen_st = true;
      } else if (f.starts_with("tpfd_lognm=")) {
        e->has_log_name = true;
      }
    }
    return true;
  }
  return false;
}

Entry keep_entry(const EntryView &v) {
  Entry e;
  for (size_t p = 0;;) {
    const size_t bar = v.names.find('|', p);
    e.names.emplace_back(v.names.substr(p, bar == std::string_view::npos ? std::string_view::npos : bar - p));
    if (bar == std::string_view::npos) break;
    p = bar + 1;
  }
  e.sd = v.sd;
  e.lo = v.lo;
  e.lp = v.lp;
  e.has_lp = v.has_lp;
  e.st = v.st;
  e.has_log_name = v.has_log_name;
  return e;
}

std::vector<Entry> parse_printcap(const std::string &text) {
  std::vector<Entry> entries;
  PrintcapReader reader(text);
  EntryView e;
  while (reader.next(&e)) entries.push_back(keep_entry(e));
  return entries;
}

std::string control_file_from_lock(const std::string &text) { return std::string(control_file_in(text)); }

std::string job_number_from_lock(const std::string &text) {
  const std::string_view cf = control_file_in(text);
  if (cf.size() < 4 || !cf.starts_with("cf")) return "";
  size_t i = 3;
  while (i < cf.size() && cf[i] >= '0' && cf[i] <= '9') ++i;
  return std::string(cf.substr(3, i - 3));
}

std::string log_from_record(const std::string &record, const std::string &control_file) {
  const size_t nl = record.find('\n');
  if (nl == std::string::npos || control_file.empty() || record.compare(0, nl, control_file) != 0) return "";
  std::string_view name = std::string_view(record).substr(nl + 1);
  if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
  // Only a name the relay could have made: the template with its six characters filled in.
  const std::string_view t = kLogTemplate;
  if (name.size() != t.size() || name.substr(0, 9) != t.substr(0, 9) || name.substr(15) != t.substr(15)) return "";
  for (size_t i = 9; i < 15; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return "";
  return std::string(name);
}

}  // namespace lpd
