/*
 * Builds short English sentences from a byte count, a log line's text and a host name, keeping no
 * state between calls; a log line of another shape gets a general sentence, and a host that does
 * not resolve gets an empty hint.
 */
#include "spooler/report_words.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace {

// The digits at the start of s; false when there are none.
bool digits_at(std::string_view s, std::string_view &out) {
  // A run of more than 18 digits is cut to its first 18 and still counts as found.
  size_t n = 0;
  while (n < s.size() && n < 18 && s[n] >= '0' && s[n] <= '9') ++n;
  out = s.substr(0, n);
  return n > 0;
}

}  // namespace

std::string progress_words(long long bytes) {
  std::string s = "Sending the job: ";
  if (bytes >= 1'000'000)
    s += std::to_string(bytes / 1'000'000) + " MB";
  else if (bytes >= 1000)
    s += std::to_string(bytes / 1000) + " kB";
  else
    s += std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  return s + " so far";
}

std::string transfer_words(std::string_view line) {
  const size_t open = line.find('(');
  const size_t in = line.find(" bytes in ");
  std::string_view bytes, seconds;
  // Both marks must stand in this order with a digit right after each; 10 is the length of " bytes
  // in ". "(12 bytes in 1 seconds)" gives 12 and 1.
  if (open == std::string_view::npos || in == std::string_view::npos || in < open ||
      !digits_at(line.substr(open + 1), bytes) || !digits_at(line.substr(in + 10), seconds))
    return "The job is sent";
  return "Sent " + std::string(bytes) + " bytes in " + std::string(seconds) + " s";
}

std::string port_hint(const std::string &host) {
  // A slash marks a path, so the resolver is not asked about it.
  if (host.empty() || host.find('/') != std::string::npos) return "";
  unsigned char buf[sizeof(in6_addr)];
  const bool v4 = inet_pton(AF_INET, host.c_str(), buf) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), buf) == 1;
  if (!v4 && !v6) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // What counts is whether the name resolves, so the list is freed unread.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "";
    freeaddrinfo(found);
  }
  const std::string shown = v6 ? "[" + host + "]" : host;
  return "; if " + host + " is the print server, add :PORT (e.g. tpfeed://" + shown + ":9100/)";
}
