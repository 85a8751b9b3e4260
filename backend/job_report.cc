/*
 * Follows tpfeed's job log as it grows and, once the run has ended, turns its wait status into a
 * backend code with a reason. feed cuts the bytes into lines and hands them to line, which copies
 * each out as DEBUG, adds INFO, WARNING and STATE messages, and stores what it learns: the server,
 * the tries, the filter command, the fatal error and how far the transfer came. finish has to
 * follow the last feed and come before verdict, because a fatal error may sit in an unfinished
 * last line. verdict and cancel_line then read that stored state without changing it.
 */
#include "backend/job_report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "link/retry.h"

namespace {

// A spooler message line holds at most this many characters of log text.
const size_t kMaxMessage = 1000;

// These texts are matched byte for byte, tabs included. They have to stay arrays: sizeof minus 1
// gives the length to cut off, and on a pointer it would give the pointer's size.
const char kFatal[] = "FATAL ERROR - ";
const char kServerLine[] = "Connecting to Server: ";
const char kConnected[] = "Connection Established";
const char kRetries[] = "Max Retries: ";
const char kPrintcap[] = "\t\t Printcap file: ";
const char kRenamed[] = "\t\t log file renamed to ";

// Stamped steps of the transfer that are shown as INFO: (exact: the whole text must match, so that
// the per-trigger "Polling printer @ offset" lines stay DEBUG only).
struct Step {
  const char *text;
  bool exact;
};
// line takes the first entry that matches. It also compares some of these texts again to set its
// flags, so a changed wording has to change there too.
const Step kInfoSteps[] = {
    {kConnected, true},
    {"Sending Prefix control string", true},
    {"Polling printer", true},
    {"Sending Data...", true},
    {"Transfer complete", false},
    {"Sending suffix control string", true},
    {"Attempting completion check connection", true},
    {"Remote print complete", true},
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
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
  // Each colon needs a digit before it, and so does the end: "00:01:-5" passes, while "12::30"
  // fails at its second colon. A minus sign is let through but does not count as a digit.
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
  // Nine digits fit a 32-bit long, so n cannot overflow; a tenth is left unread, and "1234567890"
  // gives 123456789.
  for (; i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + (s[i] - '0');
  if (neg) n = -n;
  return i > 0;
}

// The error text of errno value err, beginning in lower case.
std::string error_words(long err) {
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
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

// Appends text made printable (see printable) to out.
void append_printable(std::string &out, std::string_view text) {
  // The cut comes before the resize, so out grows by at most 1000 characters, one for each input
  // byte; a multi-byte UTF-8 character shows as several "?".
  text = text.substr(0, kMaxMessage);
  const size_t from = out.size();
  out.resize(from + text.size());
  char *to = out.data() + from;
  // Where char is signed, a byte such as 0xE9 would index before the table without this cast.
  for (const char c : text) *to++ = kShown.of[static_cast<unsigned char>(c)];
}

// A newline inside text becomes "?", so one call makes exactly one message line.
void emit(std::string &out, const char *tag, std::string_view text) {
  out += tag;
  out += ": ";
  append_printable(out, text);
  out += '\n';
}

}  // namespace

std::string printable(std::string_view text) {
  std::string s;
  append_printable(s, text);
  return s;
}

// Until the log names a server, the printer's name stands in for the host. Host "lab1" with port
// "9100" gives "lab1 port 9100".
std::string LogReport::server() const {
  return (host_.empty() ? printer_ : host_) + (port_.empty() ? "" : " port " + port_);
}

// A total_tries_ of 0 means that there is no limit to report. After "Max Retries: 2" it is 3, so
// the second failure reads "try 2 of 3, next in ..." and the third "try 3 of 3, no tries left".
void LogReport::failed_try(std::string_view words, std::string &out) {
  ++tries_;
  last_failure_ = std::string(words);
  std::string w = last_failure_ + "; try " + std::to_string(tries_);
  if (total_tries_ > 0 && tries_ <= total_tries_) w += " of " + std::to_string(total_tries_);
  if (total_tries_ > 0 && tries_ >= total_tries_)
    w += ", no tries left";
  else
    w += ", next in " + std::to_string(idle_seconds(static_cast<int>(tries_))) + " s";
  emit(out, "WARNING", w);
}

// The DEBUG copy goes out first, whatever the line holds. The stamp then decides which texts are
// looked for: errors, failed tries and steps in stamped lines, the run's settings and server in
// the others.
void LogReport::line(std::string_view text, std::string &out) {
  emit(out, "DEBUG", text);
  std::string_view rest;
  if (strip_stamp(text, rest)) {
    if (starts_with(rest, kFatal)) {
      rest.remove_prefix(sizeof kFatal - 1);
      if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      // No message goes out here: verdict words the reason from this text. A later fatal line
      // replaces an earlier one.
      fatal_ = std::string(rest.substr(0, kMaxMessage));
      return;
    }
    if (starts_with(rest, "Connect failed.")) {
      long err = errno_of(rest);
      std::string s = server();
      if (err == ECONNREFUSED)
        failed_try("connection refused by " + s, out);
      else if (err == ETIMEDOUT)
        failed_try("no answer from " + s + " (connection timed out)", out);
      else if (err == EHOSTUNREACH || err == ENETUNREACH)
        failed_try("no route to " + s, out);
      else
        failed_try("cannot connect to " + s + ": " + error_words(err), out);
      return;
    }
    if (starts_with(rest, "Stability read failed.")) {
      failed_try(server() + " dropped the connection at once (" + error_words(errno_of(rest)) + ")",
                 out);
      return;
    }
    if (rest == "Server closed the connection during the stability wait.") {
      failed_try(server() + " closed the connection during the stability wait", out);
      return;
    }
    if (starts_with(rest, "Socket failed.")) {
      failed_try("cannot make a socket: " + error_words(errno_of(rest)), out);
      return;
    }
    // Kept so that verdict can look for the filter's program if the filter fails.
    if (starts_with(rest, "Filter: ")) filter_ = std::string(rest.substr(8, kMaxMessage));
    for (const Step &s : kInfoSteps) {
      if (s.exact ? rest == s.text : starts_with(rest, s.text)) {
        emit(out, "INFO", rest);
        if (rest == kConnected) {
          connected_ = true;
          // The state is taken back here just when connecting_ says that it was set, which keeps
          // the "+" and "-" lines in pairs.
          if (connecting_) out += "STATE: -connecting-to-device\n";
          connecting_ = false;
        }
        // sending_ lets verdict say that a connection dropped during the data; sent_ lets
        // cancel_line place a cancel after the transfer.
        if (rest == "Sending Data...") sending_ = true;
        if (starts_with(rest, "Transfer complete")) {
          sending_ = false;
          sent_ = true;
        }
        return;
      }
    }
    return;
  }
  if (starts_with(text, kPrintcap)) {
    printcap_ = std::string(text.substr(sizeof kPrintcap - 1));
    // With this set, verdict reads a missing entry as a printcap without that printer, not as a
    // printcap that could not be read.
    printcap_opened_ = true;
    return;
  }
  if (starts_with(text, kRenamed)) {
    renamed_to_ = std::string(text.substr(sizeof kRenamed - 1));
    return;
  }
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return;
  std::string_view body = text.substr(first);
  long n = 0;
  if (starts_with(body, kRetries)) {
    body.remove_prefix(sizeof kRetries - 1);
    // Retries come after a first try, so 2 retries make 3 tries. "Unlimited" and a negative number
    // give 0; text without a number leaves the old value.
    if (starts_with(body, "Unlimited")) total_tries_ = 0;
    else if (leading_number(body, n)) total_tries_ = n >= 0 ? n + 1 : 0;
    return;
  }
  if (starts_with(body, kServerLine)) {
    std::string_view addr = body.substr(sizeof kServerLine - 1);
    // "lab1, Port: 9100" gives host "lab1" and port "9100". Without a comma, find returns npos and
    // the whole text becomes the host.
    host_ = std::string(addr.substr(0, addr.find(',')));
    size_t p = addr.find("Port: ");
    if (p != std::string_view::npos && leading_number(addr.substr(p + 6), n))
      port_ = std::to_string(n);
    emit(out, "INFO", body);
    if (!connecting_) {
      connecting_ = true;
      out += "STATE: +connecting-to-device\n";
    }
  }
}

void LogReport::feed(const char *data, size_t len, std::string &out) {
  // A line at a time: the bytes up to the next newline join the partial line (up to its limit);
  // a line that lies whole in this read is taken from it as it is.
  const size_t limit = 4 * kMaxMessage;
  while (len > 0) {
    const char *nl = static_cast<const char *>(std::memchr(data, '\n', len));
    const size_t run = nl != nullptr ? static_cast<size_t>(nl - data) : len;
    if (nl != nullptr && partial_.empty()) {
      line(std::string_view(data, run < limit ? run : limit), out);
    } else {
      // With 3990 of the 4000 bytes held and 50 more arriving, 10 are added and 40 dropped. The
      // rest of an overlong line is skipped up to its newline, so partial_ stays bounded.
      const size_t room = limit - (partial_.size() < limit ? partial_.size() : limit);
      partial_.append(data, run < room ? run : room);
      if (nl == nullptr) return;
      line(partial_, out);
      partial_.clear();
    }
    data += run + 1;
    len -= run + 1;
  }
}

void LogReport::finish(std::string &out) {
  // The unfinished line comes first because it may itself start or end the connecting state, which
  // is closed below.
  if (!partial_.empty()) {
    line(partial_, out);
    partial_.clear();
  }
  if (connecting_) {
    connecting_ = false;
    out += "STATE: -connecting-to-device\n";
  }
}

// The order of the tests matters: exit status 0 wins over a cancel, so a job already done counts
// as sent, and a cancel wins over a fatal error that it may have caused.
Verdict LogReport::verdict(int wait_status, bool cancelled) const {
  bool exited = WIFEXITED(wait_status);
  // A run ended by a signal gets -1, which can pass neither for success nor for status 2.
  int code = exited ? WEXITSTATUS(wait_status) : -1;
  if (code == 0) return {kBackendOk, ""};
  if (cancelled) return {kBackendCancel, ""};
  // Without a fatal-error line: the status says what it can; 2 is a failure before connecting.
  int by_status = code == 2 ? kBackendStop : kBackendFailed;
  const std::string &f = fatal_;
  const std::string in_printcap = " in the printcap " + printcap_;
  if (f.empty()) {
    if (exited) return {by_status, "tpfeed ended with status " + std::to_string(code)};
    return {kBackendFailed, "tpfeed was ended by signal " + std::to_string(WTERMSIG(wait_status)) +
                                " (" + strsignal(WTERMSIG(wait_status)) + ")"};
  }
  // What no retry mends stops the queue; what may pass is left to the queue's error policy.
  if (f == "no TCP port specified")
    return {kBackendStop, "no TCP port for printer " + printer_ +
                              ": give its entry a tpfd_p= port" + in_printcap};
  if (starts_with(f, "get_server_info: No printcap or print data entry")) {
    if (printcap_opened_) return {kBackendStop, "no entry with lp=" + printer_ + in_printcap};
    // The log did not show the printcap as opened, so it is opened here to learn the errno.
    // O_NONBLOCK keeps a FIFO at that path from blocking the backend.
    int fd = open(printcap_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string why = fd < 0 ? error_words(errno) : "it could not be read";
    if (fd >= 0) close(fd);
    return {kBackendStop, "cannot read the printcap " + printcap_ + ": " + why};
  }
  if (starts_with(f, "could not resolve printer name")) {
    std::string r = "cannot resolve the host name " + printer_;
    if (ends_with(f, "no IP in printcap")) r += " (its entry" + in_printcap + " has no tpfd_n= address)";
    return {kBackendFailed, r};
  }
  if (f == "can't connect to the printer. retries exhausted" ||
      f == "tpfeed termination: cannot connect")
    return {kBackendFailed, "gave up after " + std::to_string(tries_) + " tries; the last: " +
                                last_failure_};
  if (f == "circuit apparently dropped")
    return {kBackendFailed, server() + " dropped the connection" +
                                (sending_ ? " during the data" : "")};
  // Leaving off the first letter matches both "Filter failed" and "filter failed". A program that
  // cannot be run stops the queue; other filter failures go to the error policy.
  if (ends_with(f, "ilter failed")) {
    std::string missing = missing_program(filter_);
    if (!missing.empty()) return {kBackendStop, missing};
    return {kBackendFailed, "the filter failed: " + filter_};
  }
  // "Received SIGTERM signal." (or SIGINT, SIGHUP): a cancel that the backend did not send.
  if (starts_with(f, "Received SIG") && ends_with(f, " signal.")) {
    // Cuts the 9 characters of "Received " and the 8 of " signal.": "Received SIGTERM signal." has
    // 24, which leaves the 7 of "SIGTERM".
    std::string_view sig = std::string_view(f).substr(9, f.size() - 9 - 8);
    return {kBackendFailed,
            "tpfeed was ended by a " + std::string(sig) + " that did not come from the spooler"};
  }
  return {by_status, f};
}

// A negative killed_after means that there was no kill to mention.
std::string LogReport::cancel_line(int killed_after) const {
  std::string line = "tpfeed-backend: the spooler cancelled the job ";
  line += !connected_ ? "before the transfer" : sent_ ? "after the transfer" : "during the transfer";
  if (killed_after >= 0)
    line += "; tpfeed was killed " + std::to_string(killed_after) + " s after its SIGTERM";
  return line + "\n";
}

std::string choose_program(const char *override_value, bool privileged,
                           const std::string &built_in) {
  if (!privileged && override_value != nullptr && override_value[0] == '/') return override_value;
  return built_in;
}

// An empty result means that no missing program was found or that the command could not be read,
// not that the filter works. Just the first word is checked, so later stages of a pipe are not.
std::string missing_program(std::string_view command) {
  std::string word;
  size_t i = command.find_first_not_of(' ');
  if (i == std::string_view::npos) return "";
  if (command[i] == '\'') {  // the stage quotes a word that is not plain
    size_t end = command.find('\'', i + 1);
    if (end == std::string_view::npos) return "";
    word = std::string(command.substr(i + 1, end - i - 1));
  } else {
    // "gs|cat" gives "gs". Without a separator the length is huge and substr takes the rest of the
    // command.
    word = std::string(command.substr(i, command.find_first_of(" \t;<>|&", i) - i));
  }
  if (word.empty()) return "";
  if (word.find('/') != std::string::npos) {
    if (access(word.c_str(), X_OK) == 0) return "";
    return "the filter program " + word + " cannot be run: " + error_words(errno);
  }
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // The test is <= so that an empty last entry is seen: "/bin:" gives "/bin" and then "", which
  // means the current folder.
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(at, colon - at);
    if (access(((dir.empty() ? "." : dir) + "/" + word).c_str(), X_OK) == 0) return "";
    at = colon + 1;
  }
  return "the filter program " + word + " is in no folder of PATH (" + dirs + ")";
}
