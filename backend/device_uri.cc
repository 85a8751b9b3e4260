#include "backend/device_uri.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The printcap search key is "lp=" and the name in 80 bytes.
const size_t kMaxName = 76;

// kName: text that tpfeed writes into its log, so no control characters; kText: bytes for the
// printer (poll strings, triggers), where an escape or a control character is the point.
enum class Kind { kName, kText, kSigned, kPort, kChoice };

struct Choice {
  const char *value;
  const char *word;
};

// Every query option the backend accepts. Text values have tpfeed's capacities; numbers are
// checked for their form here so that tpfeed never sees a word it would read differently.
struct Allowed {
  const char *name;
  Kind kind;
  size_t cap;         // kText: longest value
  Choice choices[2];  // kChoice: accepted values and the tpfeed word for each
};

const Allowed kAllowed[] = {
    {"pi", Kind::kSigned, 0, {}},
    {"cd", Kind::kSigned, 0, {}},
    {"retry", Kind::kSigned, 0, {}},
    {"eof", Kind::kSigned, 0, {}},
    {"phyport", Kind::kPort, 0, {}},
    {"service", Kind::kName, 79, {}},
    {"ps", Kind::kText, 39, {}},
    {"pr", Kind::kText, 39, {}},
    {"pt", Kind::kText, 9, {}},
    {"dd", Kind::kText, 9, {}},
    {"text", Kind::kChoice, 0, {{"enable", "text=enable"}, {"disable", "-text"}}},
    {"ld", Kind::kChoice, 0, {{"keep", "-ld"}, {}}},
    {"tc", Kind::kChoice, 0, {{"disable", "-tc"}, {}}},
    {"q", Kind::kChoice, 0, {{"disable", "-q"}, {}}},
};

std::string allowed_names() {
  std::string s;
  for (const Allowed &a : kAllowed) {
    if (!s.empty()) s += ", ";
    s += a.name;
  }
  return s;
}

// The value of each byte as a hex digit, or -1.
struct HexDigits {
  int of[256];
  constexpr HexDigits() : of() {
    for (int c = 0; c < 256; ++c)
      of[c] = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
  }
};
constexpr HexDigits kHex;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal number of up to max_digits digits, optionally negative.
bool decimal_form(std::string_view s, bool allow_sign, size_t max_digits) {
  if (allow_sign && !s.empty() && s[0] == '-') s.remove_prefix(1);
  return all_digits(s) && s.size() <= max_digits;
}

// URI text quoted in a reason: control bytes (a decoded "%0A" among them) shown as "?", so that
// the reason stays one line.
std::string quoted(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool valid_name(std::string_view s, const char *what, std::string &error) {
  if (s.empty()) {
    error = std::string("the device URI names no ") + what;
    return false;
  }
  if (s.size() > kMaxName) {
    error = std::string("the ") + what + " in the device URI is longer than 76 characters";
    return false;
  }
  for (char c : s) {
    if (!name_char(c)) {
      error = std::string("the ") + what +
              " in the device URI may hold only letters, digits, \".\", \"-\" and \"_\"";
      return false;
    }
  }
  return true;
}

}  // namespace

bool percent_decode(std::string_view in, std::string &out) {
  out.clear();
  // The text between escapes goes over as it is, a run at a time.
  const char *p = in.data();
  const char *const end = p + in.size();
  while (p != end) {
    const char *pct = static_cast<const char *>(std::memchr(p, '%', static_cast<size_t>(end - p)));
    if (pct == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      break;
    }
    out.append(p, static_cast<size_t>(pct - p));
    if (end - pct < 3) return false;
    const int hi = kHex.of[static_cast<unsigned char>(pct[1])], lo = kHex.of[static_cast<unsigned char>(pct[2])];
    if ((hi | lo) < 0) return false;  // either is not a hex digit
    const int b = hi * 16 + lo;
    if (b == 0) return false;
    out += static_cast<char>(b);
    p = pct + 3;
  }
  return true;
}

bool query_option_word(const std::string &name, const std::string &value, std::string &word,
                       std::string &error) {
  const Allowed *a = nullptr;
  for (const Allowed &x : kAllowed) {
    if (name == x.name) {
      a = &x;
      break;
    }
  }
  if (a == nullptr) {
    error = "the device URI option \"" + quoted(name) +
            "\" is not supported (supported: " + allowed_names() + ")";
    return false;
  }
  switch (a->kind) {
    case Kind::kName:
      for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(c));
          error = "the device URI option " + name + " may not hold control characters (byte " +
                  hex + ")";
          return false;
        }
      }
      [[fallthrough]];
    case Kind::kText:
      if (value.empty() || value.size() > a->cap) {
        error = "the device URI option " + name + " needs a value of 1 to " +
                std::to_string(a->cap) + " characters";
        return false;
      }
      word = name + "=" + value;
      return true;
    case Kind::kSigned:
      if (!decimal_form(value, true, 9)) {
        error = "the device URI option " + name + " needs a whole number, not \"" + quoted(value) + "\"";
        return false;
      }
      word = name + "=" + value;
      return true;
    case Kind::kPort:
      if (!decimal_form(value, false, 5) || std::stol(value) > 65535) {
        error = "the device URI option " + name + " needs a number from 0 to 65535, not \"" +
                quoted(value) + "\"";
        return false;
      }
      word = name + "=" + value;
      return true;
    case Kind::kChoice: {
      std::string accepted;
      for (const Choice &c : a->choices) {
        if (c.value == nullptr) continue;
        if (value == c.value) {
          word = c.word;
          return true;
        }
        if (!accepted.empty()) accepted += " or ";
        accepted += c.value;
      }
      error = "the device URI option " + name + " takes the value " + accepted + ", not \"" +
              quoted(value) + "\"";
      return false;
    }
  }
  return false;
}

namespace {

bool port_word(std::string_view port, std::string &word, std::string &error) {
  if (!all_digits(port) || port.size() > 5 || std::stol(std::string(port)) < 1 ||
      std::stol(std::string(port)) > 65535) {
    error = "the port in the device URI must be a number from 1 to 65535";
    return false;
  }
  word = std::to_string(std::stol(std::string(port)));
  return true;
}

// "[ADDRESS]:PORT" or "[ADDRESS%25ZONE]:PORT": an IPv6 server reached directly. tpfeed gets the
// address bare, with "%ZONE" (the interface of a link-local address) as its own command line reads it.
bool parse_ipv6_authority(std::string_view authority, DeviceTarget &out, std::string &error) {
  size_t close = authority.find(']');
  if (close == std::string_view::npos) {
    error = "the device URI has an IPv6 address with no closing \"]\"";
    return false;
  }
  std::string_view inside = authority.substr(1, close - 1);
  std::string_view after = authority.substr(close + 1);
  std::string_view zone;
  size_t pct = inside.find('%');
  if (pct != std::string_view::npos) {
    zone = inside.substr(pct);
    inside = inside.substr(0, pct);
    if (zone.substr(0, 3) != "%25" || zone.size() == 3 || zone.size() > 3 + 15) {
      error = "the device URI names an IPv6 address's interface after \"%25\" (1 to 15 characters)";
      return false;
    }
    zone.remove_prefix(3);
    for (char c : zone) {
      if (!name_char(c)) {
        error = "the device URI names an interface with other than letters, digits, \".\", \"-\" and \"_\"";
        return false;
      }
    }
  }
  const std::string addr(inside);
  in6_addr parsed;
  if (addr.empty() || addr.size() > 45 || addr.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
      inet_pton(AF_INET6, addr.c_str(), &parsed) != 1) {
    error = "the device URI has no valid IPv6 address in \"[" + quoted(inside) + "]\"";
    return false;
  }
  if (after.empty()) {
    error = "the device URI needs a port after an IPv6 address: tpfeed://[ADDRESS]:PORT/";
    return false;
  }
  if (after[0] != ':') {
    error = "the device URI has \"" + quoted(after) + "\" after the IPv6 address; only \":PORT\" may follow it";
    return false;
  }
  if (!port_word(after.substr(1), out.port, error)) return false;
  out.direct = true;
  out.name = addr + (zone.empty() ? "" : "%" + std::string(zone));
  return true;
}

}  // namespace

bool parse_device_uri(std::string_view uri, DeviceTarget &out, std::string &error) {
  out = DeviceTarget{};
  const std::string_view scheme = "tpfeed://";
  bool scheme_ok = uri.size() >= scheme.size();
  for (size_t i = 0; scheme_ok && i < scheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    scheme_ok = c == scheme[i];
  }
  if (!scheme_ok) {
    error = "the device URI does not begin with tpfeed://";
    return false;
  }
  std::string_view rest = uri.substr(scheme.size());
  if (rest.find('#') != std::string_view::npos) {
    error = "the device URI may not have a fragment (\"#\")";
    return false;
  }

  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    error = "the device URI may not carry a user name";
    return false;
  }
  size_t colon = authority.find(':');
  if (!authority.empty() && authority[0] == '[') {
    if (!parse_ipv6_authority(authority, out, error)) return false;
  } else if (authority.find_first_of("[]") != std::string_view::npos) {
    error = "the device URI needs an IPv4 address, a host name or an IPv6 address in brackets";
    return false;
  } else if (colon == std::string_view::npos) {
    if (!valid_name(authority, "printer name", error)) return false;
    out.name = std::string(authority);
  } else {
    std::string_view host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (!valid_name(host, "host", error)) return false;
    if (!port_word(port, out.port, error)) return false;
    out.direct = true;
    out.name = std::string(host);
  }

  if (!tail.empty() && tail[0] == '/') tail.remove_prefix(1);
  if (tail.empty()) return true;
  if (tail[0] != '?') {
    error = "the device URI may have no path after the printer (only \"/\" and a query)";
    return false;
  }
  tail.remove_prefix(1);
  while (!tail.empty()) {
    size_t amp = tail.find('&');
    std::string_view item = tail.substr(0, amp);
    tail = amp == std::string_view::npos ? std::string_view() : tail.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string name, value, word;
    if (!percent_decode(item.substr(0, eq), name) ||
        (eq != std::string_view::npos && !percent_decode(item.substr(eq + 1), value))) {
      error = "the device URI has a bad %-escape in \"" + quoted(item) + "\"";
      return false;
    }
    if (eq == std::string_view::npos) {
      error = "the device URI option \"" + quoted(name) + "\" has no value (write name=value)";
      return false;
    }
    if (!query_option_word(name, value, word, error)) return false;
    out.options.push_back(word);
  }
  return true;
}

void apply_content_type(DeviceTarget &target, const char *content_type) {
  if (content_type == nullptr || content_type[0] == '\0') return;
  std::string type = content_type;
  for (char &c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (type.rfind("text/", 0) == 0) return;
  for (const std::string &w : target.options)
    if (w == "text=enable" || w == "-text") return;
  target.options.push_back("-text");
}

std::vector<std::string> printcap_names(std::string_view text) {
  // Comment lines left out; fields split at ":" and at the newline that ends an entry. A newline
  // after a backslash (carriage returns between them left out, as tpfeed does) continues the
  // entry, and tpfeed keeps those bytes in the field they fall in, so they stay here too (a field
  // they fall in names no printer).
  std::string joined;
  joined.reserve(text.size());
  bool line_start = true;
  // Where the next of each is from i on (npos: none), looked for again once i is past it.
  size_t next_backslash = text.find('\\'), next_newline = text.find('\n');
  for (size_t i = 0; i < text.size();) {
    if (line_start && text[i] == '#') {  // the comment line and its newline go
      if (next_newline < i) next_newline = text.find('\n', i);
      i = next_newline == std::string_view::npos ? text.size() : next_newline + 1;
      continue;
    }
    // The bytes up to the next backslash or newline go over as they are, a run at a time.
    if (next_backslash < i) next_backslash = text.find('\\', i);
    if (next_newline < i) next_newline = text.find('\n', i);
    const size_t p = next_backslash < next_newline ? next_backslash : next_newline;
    joined.append(text.substr(i, p == std::string_view::npos ? std::string_view::npos : p - i));
    if (p == std::string_view::npos) break;
    i = p + 1;
    line_start = true;
    if (text[p] == '\n') {
      joined += ':';
      continue;
    }
    size_t nl = p + 1;
    while (nl < text.size() && text[nl] == '\r') ++nl;
    if (nl < text.size() && text[nl] == '\n') {
      joined.append(text.substr(p, nl + 1 - p));
      i = nl + 1;
      continue;
    }
    joined += '\\';  // a backslash inside a line
    line_start = false;
  }
  std::vector<std::string> names;
  std::string error;
  for (size_t at = 0; at < joined.size() && names.size() < 1000;) {
    size_t end = joined.find(':', at);
    if (end == std::string::npos) end = joined.size();
    std::string_view field = std::string_view(joined).substr(at, end - at);
    if (field.substr(0, 3) == "lp=" && valid_name(field.substr(3), "printer name", error)) {
      std::string name(field.substr(3));
      bool seen = false;
      for (const std::string &n : names) seen = seen || n == name;
      if (!seen) names.push_back(name);
    }
    at = end + 1;
  }
  return names;
}

int copies_of(const char *s) {
  long n = 0;
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 1;
    n = n * 10 + (*p - '0');
    if (n > 100000) return 100000;
  }
  return n > 0 ? static_cast<int>(n) : 1;
}

std::vector<std::string> tpfeed_arguments(const std::string &program, const DeviceTarget &target,
                                          const std::string &job_id, const std::string &log_dir) {
  std::vector<std::string> args{program, target.name, job_id};
  if (target.direct) {
    args.push_back("-pc");
    args.push_back(target.port);
  }
  args.push_back("log=" + log_dir);
  args.insert(args.end(), target.options.begin(), target.options.end());
  return args;
}
