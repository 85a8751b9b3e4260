#include "spooler/job_report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/retry.h"
#include "log/log_texts.h"
#include "spooler/report_words.h"

namespace {

// A spooler message line holds at most this many characters of log text.
const size_t kMaxMessage = 1000;

constexpr std::string_view kFatal = kErrorHeader;
constexpr std::string_view kConnected = kConnectedLine;
constexpr std::string_view kRetries = kRetriesLine;
constexpr std::string_view kPrintcap = kPrintcapFileLine;
constexpr std::string_view kRenamed = kRenamedLine;
constexpr std::string_view kServer = kServerLine;
constexpr std::string_view kDeliveryCheck = kDeliveryCheckLine;
constexpr std::string_view kConnectWords = kConnectFailedInWords;
constexpr std::string_view kResetAfterAll = kResetAfterAllAcknowledged;

// Stamped steps of the transfer that are shown as INFO:, in plain words (exact: the whole text
// must match, so that the per-trigger "Polling printer @ offset" lines stay DEBUG only). A step
// shown as "" is told by its own code.
struct Step {
  std::string_view text;
  bool exact;
  std::string_view shown;
};
constexpr Step kInfoSteps[] = {
    {kConnected, true, ""},
    {"Sending Prefix control string", true, "Sending the prefix string"},
    {"Polling printer", true, "Polling the printer"},
    {"Sending Data...", true, "Sending the job"},
    {"Transfer complete", false, ""},
    {"Sending suffix control string", true, "Sending the suffix string"},
    {kDeliveryCheck, true, "Waiting for the printer to finish"},
    {"Attempting completion check connection", true, "Checking completion with a second connection"},
    {"Remote print complete", true, "The printer took the whole job"},
};

// A delivery that counts although the server did not confirm it, as the log tells it, and the
// words of its WARNING: after the server's name.
struct Unconfirmed {
  std::string_view text;
  std::string_view shown;
};
constexpr Unconfirmed kUnconfirmed[] = {
    {"Server did not confirm the end of the job", " did not confirm the end of the job"},
    {"Server closed its side before the end of the job", " closed its side before the end of the job"},
};

// (The first bytes are compared before the rest: most lines differ there.)
bool starts_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && (p.empty() || (s[0] == p[0] && s.compare(0, p.size(), p) == 0));
}
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The line without its elapsed-time stamp ("HH:MM:SS ", fields possibly wider or negative), or
// false when it does not begin with one.
bool strip_stamp(std::string_view line, std::string_view &rest) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank < 5) return false;
  int colons = 0;
  bool digit = false;
  for (size_t i = 0; i < blank; ++i) {
    char c = line[i];
    if (c == ':') {
      if (!digit) return false;
      ++colons;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '-') {
      return false;
    }
  }
  if (colons != 2 || !digit) return false;
  rest = line.substr(blank + 1);
  return true;
}

// The whole number at the start of s (optionally negative, at most 9 digits); false if none.
bool leading_number(std::string_view s, long &n) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t i = 0;
  n = 0;
  for (; i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + (s[i] - '0');
  if (neg) n = -n;
  return i > 0;
}

// The error text of errno value err, beginning in lower case.
std::string error_words(long err) {
  std::string s;
  append_error_words(s, err);
  return s;
}

// The errno value of a "... errno = N." line.
long errno_of(std::string_view rest) {
  size_t at = rest.find("errno = ");
  long n = 0;
  if (at == std::string_view::npos || !leading_number(rest.substr(at + 8), n)) return 0;
  return n;
}

// Each byte as a message line shows it: printable ASCII and tab as themselves, any other as "?".
struct ShownBytes {
  char of[256];
  constexpr ShownBytes() : of() {
    for (int c = 0; c < 256; ++c) of[c] = c == '\t' || (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
};
constexpr ShownBytes kShown;

// Appends text made printable (see printable) to out: copied as it is, then every 8 bytes that
// hold a byte outside blank..tilde (or a tab) put through the table, the last few bytes one by one.
void append_printable(std::string &out, std::string_view text) {
  text = text.substr(0, kMaxMessage);
  const size_t from = out.size();
  out.append(text);
  char *p = out.data() + from;
  char *const end = p + text.size();
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t del = w ^ (kOnes * 0x7f);
    // Some byte has its high bit set, lies below blank, or is DEL: the lowest such byte always
    // sets the high bit of its own place in these sums (a byte above it may be flagged as well,
    // which costs only the table).
    if (((w | ((w - kOnes * 0x20) & ~w) | ((del - kOnes) & ~del)) & kHigh) != 0)
      for (int i = 0; i < 8; ++i) p[i] = kShown.of[static_cast<unsigned char>(p[i])];
  }
  for (; p < end; ++p) *p = kShown.of[static_cast<unsigned char>(*p)];
}

// A message line: tag ("DEBUG: " and the like), then text made printable.
void emit(std::string &out, std::string_view tag, std::string_view text) {
  out += tag;
  append_printable(out, text);
  out += '\n';
}

}  // namespace

std::string printable(std::string_view text) {
  std::string s;
  append_printable(s, text);
  return s;
}

void LogReport::append_server(std::string &s) const {
  s += host_.empty() ? printer_ : host_;
  if (!port_.empty()) {
    s += " port ";
    s += port_;
  }
}

std::string LogReport::server() const {
  std::string s;
  append_server(s);
  return s;
}

void LogReport::failed_try(std::string &out) {
  ++tries_;
  last_failure_ = words_;
  words_ += "; try ";
  words_ += std::to_string(tries_);
  if (total_tries_ > 0 && tries_ <= total_tries_) {
    words_ += " of ";
    words_ += std::to_string(total_tries_);
  }
  if (total_tries_ > 0 && tries_ >= total_tries_) {
    words_ += ", no tries left";
  } else {
    words_ += ", next in ";
    words_ += std::to_string(idle_seconds(static_cast<int>(tries_)));
    words_ += " s";
  }
  emit(out, "WARNING: ", words_);
}

void LogReport::line(std::string_view text, std::string &out) {
  emit(out, "DEBUG: ", text);
  std::string_view rest;
  if (strip_stamp(text, rest)) {
    if (starts_with(rest, kFatal)) {
      rest.remove_prefix(kFatal.size());
      if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      fatal_.assign(rest.substr(0, kMaxMessage));
      return;
    }
    // A failed try: its words made in words_ (kept between lines, so that it seldom grows).
    words_.clear();
    if (starts_with(rest, kConnectWords)) {  // a failure the job tells in words of its own
      words_.assign(rest.substr(kConnectWords.size(), kMaxMessage));
      failed_try(out);
      return;
    }
    if (starts_with(rest, kConnectFailed)) {
      append_connect_failure(words_, errno_of(rest), server());
      failed_try(out);
      return;
    }
    if (starts_with(rest, kStabilityReadFailed)) {
      append_server(words_);
      words_ += " dropped the connection at once (";
      append_error_words(words_, errno_of(rest));
      words_ += ")";
      failed_try(out);
      return;
    }
    if (rest == kClosedInStabilityWait) {
      append_server(words_);
      words_ += " closed the connection during the stability wait";
      failed_try(out);
      return;
    }
    if (starts_with(rest, kSocketFailed)) {
      words_ += "cannot make a socket: ";
      append_error_words(words_, errno_of(rest));
      failed_try(out);
      return;
    }
    if (starts_with(rest, "Filter: ")) filter_.assign(rest.substr(8, kMaxMessage));
    for (const Unconfirmed &u : kUnconfirmed) {
      if (!starts_with(rest, u.text)) continue;
      words_.clear();
      append_server(words_);
      words_ += u.shown;
      words_ += rest.substr(u.text.size());
      words_ += ", so the job counts as printed";
      emit(out, "WARNING: ", words_);
      return;
    }
    // A job cut during its data: "Received SIGTERM signal: job cut after N bytes".
    constexpr std::string_view kCut = " signal: job cut after ";
    const size_t cut = starts_with(rest, "Received SIG") ? rest.find(kCut) : std::string_view::npos;
    long n = 0;
    if (cut != std::string_view::npos && leading_number(rest.substr(cut + kCut.size()), n)) sent_bytes_ = n;
    for (const Step &s : kInfoSteps) {
      if (s.exact ? rest == s.text : starts_with(rest, s.text)) {
        if (!s.shown.empty()) {
          emit(out, "INFO: ", s.shown);
        } else if (rest == kConnected) {
          words_ = "Connected to ";
          append_server(words_);
          emit(out, "INFO: ", words_);
        } else {
          emit(out, "INFO: ", transfer_words(rest));
        }
        if (rest == kConnected) {
          connected_ = true;
          if (connecting_) out += "STATE: -connecting-to-device\n";
          connecting_ = false;
        }
        if (rest == "Sending Data...") sending_ = true;
        if (starts_with(rest, "Transfer complete")) {
          sending_ = false;
          sent_ = true;
          long count = 0;
          if (starts_with(rest, "Transfer complete (") && leading_number(rest.substr(19), count)) sent_bytes_ = count;
        }
        return;
      }
    }
    return;
  }
  if (starts_with(text, kPrintcap)) {
    printcap_.assign(text.substr(kPrintcap.size()));
    printcap_opened_ = true;
    return;
  }
  if (starts_with(text, kRenamed)) {
    renamed_to_.assign(text.substr(kRenamed.size()));
    return;
  }
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return;
  std::string_view body = text.substr(first);
  long n = 0;
  if (starts_with(body, kRetries)) {
    body.remove_prefix(kRetries.size());
    if (starts_with(body, "Unlimited"))
      total_tries_ = 0;
    else if (leading_number(body, n))
      total_tries_ = n >= 0 ? n + 1 : 0;
    return;
  }
  if (starts_with(body, kServer)) {
    std::string_view addr = body.substr(kServer.size());
    host_.assign(addr.substr(0, addr.find(',')));
    size_t p = addr.find("Port: ");
    if (p != std::string_view::npos && leading_number(addr.substr(p + 6), n)) port_ = std::to_string(n);
    words_ = "Connecting to ";
    append_server(words_);
    emit(out, "INFO: ", words_);
    if (!connecting_) {
      connecting_ = true;
      out += "STATE: +connecting-to-device\n";
    }
  }
}

void LogReport::feed(const char *data, size_t len, std::string &out) {
  // A line at a time: a line that lies whole in this read is taken from it as it is; the bytes of
  // one that does not join the partial line (up to its limit), which is taken once its newline
  // comes.
  const size_t limit = 4 * kMaxMessage;  // the partial line never holds more
  const char *const end = data + len;
  while (data != end) {
    const char *nl = static_cast<const char *>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    const size_t run = static_cast<size_t>((nl != nullptr ? nl : end) - data);
    const size_t room = limit - partial_.size();
    if (nl != nullptr && partial_.empty()) {
      line(std::string_view(data, run < limit ? run : limit), out);
    } else {
      partial_.append(data, run < room ? run : room);
      if (nl == nullptr) return;
      line(partial_, out);
      partial_.clear();
    }
    data = nl + 1;
  }
}

void LogReport::finish(std::string &out) {
  if (!partial_.empty()) {
    line(partial_, out);
    partial_.clear();
  }
  if (connecting_) {
    connecting_ = false;
    out += "STATE: -connecting-to-device\n";
  }
}

Verdict LogReport::verdict(int wait_status, bool cancelled) const {
  bool exited = WIFEXITED(wait_status);
  int code = exited ? WEXITSTATUS(wait_status) : -1;
  if (code == 0) return {kBackendOk, ""};
  if (cancelled) return {kBackendCancel, ""};
  // Without a fatal-error line: the status says what it can; 2 is a failure before connecting.
  int by_status = code == 2 ? kBackendStop : kBackendFailed;
  const std::string &f = fatal_;
  const auto in_printcap = [this] { return " in the printcap " + printcap_; };
  if (f.empty()) {
    if (exited) return {by_status, "tpfeed ended with status " + std::to_string(code)};
    return {kBackendFailed, "tpfeed was ended by signal " + std::to_string(WTERMSIG(wait_status)) + " (" +
                                strsignal(WTERMSIG(wait_status)) + ")"};
  }
  // What no retry mends stops the queue; what may pass is left to the queue's error policy.
  if (f == "no TCP port specified")
    return {kBackendStop, "no TCP port for printer " + printer_ + ": give its entry a tpfd_p= port" + in_printcap()};
  if (starts_with(f, "get_server_info: No printcap or print data entry")) {
    if (printcap_opened_) return {kBackendStop, "no entry with lp=" + printer_ + in_printcap() + port_hint(printer_)};
    int fd = open(printcap_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string why = fd < 0 ? error_words(errno) : "it could not be read";
    if (fd >= 0) close(fd);
    return {kBackendStop, "cannot read the printcap " + printcap_ + ": " + why};
  }
  if (starts_with(f, "could not resolve printer name")) {
    std::string r = "cannot resolve the host name " + printer_;
    if (ends_with(f, "no IP in printcap")) r += " (its entry" + in_printcap() + " has no tpfd_n= address)";
    return {kBackendFailed, r};
  }
  if (f == "can't connect to the printer. retries exhausted" || f == "tpfeed termination: cannot connect")
    return {kBackendFailed, "gave up after " + std::to_string(tries_) + " tries; the last: " + last_failure_};
  if (f == kResetAfterAll)
    return {kBackendFailed, f + " (a printer that ends every job with a reset can be trusted so with resetok=enable)"};
  if (f == "circuit apparently dropped")
    return {kBackendFailed, server() + " dropped the connection" + (sending_ ? " during the data" : "")};
  if (ends_with(f, "ilter failed")) {
    std::string missing = missing_program(filter_);
    if (!missing.empty()) return {kBackendStop, missing};
    return {kBackendFailed, "the filter failed: " + filter_};
  }
  // "Received SIGTERM signal." (or SIGINT, SIGHUP), or "Received SIGTERM signal: job cut ...": a
  // cancel that the backend did not send.
  if (starts_with(f, "Received SIG")) {
    const size_t end = f.find(" signal");
    if (end != std::string::npos && (ends_with(f, " signal.") || f.compare(end, 8, " signal:") == 0 ||
                                     f.compare(end, 18, " signal after the ") == 0))
      return {kBackendFailed, "tpfeed was ended by a " + f.substr(9, end - 9) + " that did not come from the spooler"};
  }
  return {by_status, f};
}

std::string LogReport::cancel_line(int killed_after) const {
  std::string line;
  line.reserve(128);  // room for the longest, made at once
  line += "tpfeed-backend: the spooler cancelled the job ";
  line += !connected_ ? "before the transfer" : sent_ ? "after the transfer" : "during the transfer";
  if (killed_after >= 0) {
    line += "; tpfeed was killed ";
    line += std::to_string(killed_after);
    line += " s after its SIGTERM";
  }
  line += '\n';
  return line;
}

std::string LogReport::cancelled_words() const {
  if (sent_bytes_ >= 0) return "job cancelled after " + std::to_string(sent_bytes_) + " bytes";
  if (!sending_) return "job cancelled after 0 bytes";
  return "job cancelled during the transfer";
}

std::string choose_program(const char *override_value, bool privileged, const std::string &built_in) {
  if (!privileged && override_value != nullptr && override_value[0] == '/') return override_value;
  return built_in;
}

std::string missing_program(std::string_view command) {
  std::string word;
  size_t i = command.find_first_not_of(' ');
  if (i == std::string_view::npos) return "";
  if (command[i] == '\'') {  // the stage quotes a word that is not plain
    size_t end = command.find('\'', i + 1);
    if (end == std::string_view::npos) return "";
    word = std::string(command.substr(i + 1, end - i - 1));
  } else {
    word = std::string(command.substr(i, command.find_first_of(" \t;<>|&", i) - i));
  }
  if (word.empty()) return "";
  if (word.find('/') != std::string::npos) {
    if (access(word.c_str(), X_OK) == 0) return "";
    return "the filter program " + word + " cannot be run: " + error_words(errno);
  }
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(at, colon - at);
    if (access(((dir.empty() ? "." : dir) + "/" + word).c_str(), X_OK) == 0) return "";
    at = colon + 1;
  }
  return "the filter program " + word + " is in no folder of PATH (" + dirs + ")";
}
