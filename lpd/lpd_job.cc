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

// Logical lines: physical lines joined where a backslash ends one; comment lines dropped.
std::vector<std::string> logical_lines(const std::string &text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_entry = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line[0] == '#') continue;
    bool more = !line.empty() && line.back() == '\\';
    if (more) line.remove_suffix(1);
    cur += line;
    in_entry = true;
    if (!more) {
      out.push_back(std::move(cur));
      cur.clear();
      in_entry = false;
    }
  }
  if (in_entry) out.push_back(std::move(cur));
  return out;
}

std::string_view trim_front(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

std::vector<Entry> parse_printcap(const std::string &text) {
  std::vector<Entry> entries;
  for (const std::string &text_line : logical_lines(text)) {
    const std::string_view line = text_line;
    if (trim_front(line).empty()) continue;
    // Fields between colons, the first one the names between bars (views into the line).
    const size_t first = std::min(line.find(':'), line.size());
    Entry e;
    const std::string_view names = line.substr(0, first);
    size_t p = 0;
    for (;;) {
      size_t bar = names.find('|', p);
      e.names.emplace_back(names.substr(p, bar == std::string_view::npos ? std::string_view::npos : bar - p));
      if (bar == std::string_view::npos) break;
      p = bar + 1;
    }
    // The first field of a name counts, as with lpd.
    bool seen_sd = false, seen_lo = false, seen_st = false;
    for (size_t start = first; start < line.size();) {
      size_t colon = std::min(line.find(':', start + 1), line.size());
      std::string_view f = trim_front(line.substr(start + 1, colon - start - 1));
      start = colon;
      if (f.compare(0, 3, "sd=") == 0 && !seen_sd) {
        e.sd = f.substr(3);
        seen_sd = true;
      } else if (f.compare(0, 3, "lo=") == 0 && !seen_lo) {
        e.lo = f.substr(3);
        seen_lo = true;
      } else if (f.compare(0, 3, "lp=") == 0 && !e.has_lp) {
        e.lp = f.substr(3);
        e.has_lp = true;
      } else if (f.compare(0, 3, "st=") == 0 && !seen_st) {
        e.st = f.substr(3);
        seen_st = true;
      } else if (f.compare(0, 11, "tpfd_lognm=") == 0) {
        e.has_log_name = true;
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string control_file_from_lock(const std::string &text) {
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return "";
  size_t end = text.find('\n', nl + 1);
  return text.substr(nl + 1, end == std::string::npos ? std::string::npos : end - nl - 1);
}

std::string job_number_from_lock(const std::string &text) {
  const std::string cf = control_file_from_lock(text);
  if (cf.size() < 4 || cf.compare(0, 2, "cf") != 0) return "";
  size_t i = 3;
  while (i < cf.size() && std::isdigit(static_cast<unsigned char>(cf[i]))) ++i;
  return cf.substr(3, i - 3);
}

}  // namespace lpd
