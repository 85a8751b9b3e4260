#include "backend/job_report.h"

#include <sys/wait.h>

namespace {

// A spooler message line holds at most this many characters of log text.
const size_t kMaxMessage = 1000;

const char kFatal[] = "FATAL ERROR - ";
const char kServerLine[] = "Connecting to Server: ";
const char kConnected[] = "Connection Established";

// Stamped steps of the connection and the transfer that are shown as INFO: (exact: the whole text
// must match, so that the per-trigger "Polling printer @ offset" lines stay DEBUG only).
struct Step {
  const char *text;
  bool exact;
};
const Step kInfoSteps[] = {
    {"Socket failed.", false},
    {"Connect failed.", false},
    {"Stability read failed.", false},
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

void emit(std::string &out, const char *tag, std::string_view text) {
  out += tag;
  out += ": ";
  out += printable(text);
  out += '\n';
}

}  // namespace

std::string printable(std::string_view text) {
  std::string s;
  size_t n = text.size() < kMaxMessage ? text.size() : kMaxMessage;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    s += (c == '\t' || (c >= 0x20 && c < 0x7f)) ? static_cast<char>(c) : '?';
  }
  return s;
}

int backend_exit_code(int wait_status, bool cancelled) {
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code == 0) return kBackendOk;
    if (cancelled) return kBackendCancel;
    if (code == 2) return kBackendStop;  // configuration or filter failure before connecting
    return kBackendFailed;               // 1: connect or send failure; anything else alike
  }
  return cancelled ? kBackendCancel : kBackendFailed;
}

void LogReport::line(std::string_view text, std::string &out) {
  emit(out, "DEBUG", text);
  std::string_view rest;
  if (strip_stamp(text, rest)) {
    if (starts_with(rest, kFatal)) {
      rest.remove_prefix(sizeof kFatal - 1);
      if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      saw_fatal_ = true;
      emit(out, "ERROR", rest);
      return;
    }
    for (const Step &s : kInfoSteps) {
      if (s.exact ? rest == s.text : starts_with(rest, s.text)) {
        emit(out, "INFO", rest);
        if (rest == kConnected && connecting_) {
          connecting_ = false;
          out += "STATE: -connecting-to-device\n";
        }
        return;
      }
    }
    return;
  }
  size_t first = text.find_first_not_of(' ');
  if (first != std::string_view::npos && starts_with(text.substr(first), kServerLine)) {
    emit(out, "INFO", text.substr(first));
    if (!connecting_) {
      connecting_ = true;
      out += "STATE: +connecting-to-device\n";
    }
  }
}

void LogReport::feed(const char *data, size_t len, std::string &out) {
  for (size_t i = 0; i < len; ++i) {
    if (data[i] == '\n') {
      line(partial_, out);
      partial_.clear();
    } else if (partial_.size() < 4 * kMaxMessage) {
      partial_ += data[i];
    }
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

std::string choose_program(const char *override_value, bool privileged,
                           const std::string &built_in) {
  if (!privileged && override_value != nullptr && override_value[0] == '/') return override_value;
  return built_in;
}
