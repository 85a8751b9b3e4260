#include "check/job_run.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "config/printcap_read.h"
#include "driver/job_state.h"
#include "link/address.h"
#include "log/job_log.h"
#include "util/io.h"
#include "util/plain_file.h"

LogCapture check_log;

void LogCapture::start() {
  int fd = memfd_create("tpfeed-check-log", MFD_CLOEXEC);
  if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  log_switch_fd(fd);
  fd_ = fd;
  read_ = 0;
}

void LogCapture::stop() {
  if (log_fd() >= 0) log_switch_fd(-1);
  fd_ = -1;
  read_ = 0;
}

std::string LogCapture::take() {
  if (fd_ < 0) return {};
  log_flush();
  std::string text;
  read_ += read_from_offset(fd_, read_, text);
  return text;
}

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

bool read_file(const std::string &path, std::string *text, int *err) {
  return read_plain_file(path.c_str(), kLargestPrintcap, text, err);
}

namespace {

// The newlines among the bytes from..to of data.
int newlines(const char *data, size_t from, size_t to) {
  int n = 0;
  while (from < to) {
    const void *nl = std::memchr(data + from, '\n', to - from);
    if (nl == nullptr) break;
    from = static_cast<size_t>(static_cast<const char *>(nl) - data) + 1;
    ++n;
  }
  return n;
}

}  // namespace

int line_of(const std::string &text, size_t offset) {
  return 1 + newlines(text.data(), 0, std::min(offset, text.size()));
}

int LineCounter::line(size_t offset) {
  offset = std::min(offset, text_.size());
  if (offset >= at_)
    line_ += newlines(text_.data(), at_, offset);
  else
    line_ -= newlines(text_.data(), offset, at_);
  at_ = offset;
  return line_;
}

std::vector<Field> fields_of(const std::string &text, size_t start) {
  std::vector<Field> out;
  printcap_fields(text.data(), text.size(), static_cast<long>(start), [&](size_t offset, const std::string &field) {
    out.push_back({offset, field});
  });
  return out;
}

std::string name_of(const std::string &field) {
  size_t eq = field.find('=');
  return eq == std::string::npos ? field : field.substr(0, eq + 1);
}

int value_of(const std::string &text, size_t start, const char *name, std::string *value) {
  // A value ends before the data does: the rest of the data always holds it.
  const size_t size = std::min<size_t>(text.size() - std::min(start, text.size()) + 2, UINT_MAX);
  static std::vector<char> buf;  // kept: the checker reads every value of every entry
  if (buf.size() < size) buf.resize(size);
  int r =
      printcap_value(text.data(), text.size(), static_cast<long>(start), name, buf.data(), static_cast<unsigned>(size));
  value->assign(r > 0 ? buf.data() : "");
  return r;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// What a and b share at their start and at their end takes no edit ("tpfd_" and "=" of most names
// a field is held against), so only the parts between are compared. Of their table only the cells
// within kFar - 1 of its diagonal can hold less than kFar, so only they are worked out: a long
// field costs nothing against the short names.
size_t distance(const std::string &whole_a, const std::string &whole_b) {
  // (what they share takes nothing from the difference of their lengths)
  if (whole_a.size() + 1 > whole_b.size() + kFar || whole_b.size() + 1 > whole_a.size() + kFar) return kFar;
  size_t lead = 0, trail = 0;
  const size_t shorter = std::min(whole_a.size(), whole_b.size());
  while (lead < shorter && whole_a[lead] == whole_b[lead]) ++lead;
  while (trail < shorter - lead && whole_a[whole_a.size() - 1 - trail] == whole_b[whole_b.size() - 1 - trail]) ++trail;
  const std::string_view a(whole_a.data() + lead, whole_a.size() - lead - trail);
  const std::string_view b(whole_b.data() + lead, whole_b.size() - lead - trail);
  const size_t n = a.size(), m = b.size(), band = kFar - 1;
  if (n > m + band || m > n + band) return kFar;
  static std::vector<size_t> row;  // kept: the checker asks this for every field and name
  row.assign(m + 1, kFar);
  for (size_t j = 0; j <= std::min(m, band); ++j) row[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    const size_t lo = i > band ? i - band : 0, hi = std::min(m, i + band);
    size_t diag, j;
    if (lo == 0) {
      diag = row[0];
      row[0] = std::min(i, kFar);
      j = 1;
    } else {
      diag = row[lo - 1];
      row[lo - 1] = kFar;  // left of the band
      j = lo;
    }
    size_t least = lo == 0 ? row[0] : kFar;
    for (; j <= hi; ++j) {
      const size_t up = row[j];
      const size_t step = std::min(up, row[j - 1]) + 1;
      const size_t swap = diag + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min(std::min(step, swap), kFar);
      diag = up;
      least = std::min(least, row[j]);
    }
    if (least >= kFar) return kFar;  // no later row gets below its smallest
  }
  return row[m];
}

std::string quoted(const char *text) { return "\"" + escaped_text(text) + "\""; }

void start_job(const std::string &file, const char *printer, int nopts, char **opts) {
  static const char kJobId[] = "job=check";
  std::vector<std::string> words = {printer, kJobId};
  for (int i = 0; i < nopts; ++i) words.emplace_back(opts[i]);
  start_job_state(words);  // the log's stamps count from here, as from a job's start
  use_printcap_file(file.c_str());
}

CapUse Watched::use_for(const Capability *row) const {
  const size_t i = static_cast<size_t>(row - capability_table().data());
  return i < use.size() ? use[i] : CapUse::kAbsent;
}

const std::string &Watched::value_for(const Capability *row) const {
  static const std::string none;
  const size_t i = static_cast<size_t>(row - capability_table().data());
  return i < value.size() ? value[i] : none;
}

int watched_lookup(const char *printer, Watched *w) {
  const std::span<const Capability> table = capability_table();
  w->use.assign(table.size(), CapUse::kAbsent);
  w->value.resize(table.size());
  for (std::string &v : w->value) v.clear();
  w->errors.clear();
  w->by_name = false;
  w->address = kAddressNotFound;
  log_errors_into(&w->errors);
  const Capability *base = table.data();  // two pointers: the watch fits a std::function's own room
  int r = lookup_printer(printer, [w, base](const Capability &row, CapUse use, const char *value) {
    const size_t i = static_cast<size_t>(&row - base);
    w->use[i] = use;
    w->value[i] = value;
  });
  if (r == 0) {
    w->address = resolve_server(printer, &w->by_name);
    if (w->address != kAddressSet) r = -1;
  }
  log_errors_into(nullptr);
  return r;
}
