#include "backend/device_uri.h"

#include <arpa/inet.h>
#include <cups/http.h>
#include <strings.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The printcap search key is "lp=" and the name in 80 bytes.
const size_t kMaxName = 76;

// kName: text that tpfeed writes into its log, so no control characters; kText: bytes for the
// printer (poll strings, triggers), where an escape or a control character is the point.
enum class Kind { kName, kText, kSigned, kPort, kChoice, kHost };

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
  Choice choices[3];  // kChoice: accepted values and the tpfeed word for each
};

const Allowed kAllowed[] = {
    {"pi", Kind::kSigned, 0, {}},
    {"cd", Kind::kSigned, 0, {}},
    {"retry", Kind::kSigned, 0, {}},
    {"eof", Kind::kSigned, 0, {}},
    {"ct", Kind::kSigned, 0, {}},
    {"phyport", Kind::kPort, 0, {}},
    {"service", Kind::kName, 79, {}},
    {"ps", Kind::kText, 39, {}},
    {"pr", Kind::kText, 39, {}},
    {"pt", Kind::kText, 9, {}},
    {"dd", Kind::kText, 9, {}},
    {"text", Kind::kChoice, 0, {{"enable", "text=enable"}, {"disable", "-text"}}},
    {"mode", Kind::kChoice, 0, {{"raw", "mode=raw"}, {"binary", "-text"}, {"text", "text=enable"}}},
    {"snmp", Kind::kHost, 78, {}},  // the backend's own: where it asks the printer over SNMP
    {"ld", Kind::kChoice, 0, {{"keep", "-ld"}, {}}},
    {"tc", Kind::kChoice, 0, {{"disable", "-tc"}, {}}},
    {"q", Kind::kChoice, 0, {{"disable", "-q"}, {}}},
    {"resetok", Kind::kChoice, 0, {{"enable", "resetok=enable"}, {"disable", "resetok=disable"}}},
};

std::string allowed_names() {
  std::string s;
  for (const Allowed &a : kAllowed) {
    if (!s.empty()) s += ", ";
    s += a.name;
  }
  return s;
}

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
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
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
      error = std::string("the ") + what + " in the device URI may hold only letters, digits, \".\", \"-\" and \"_\"";
      return false;
    }
  }
  return true;
}

}  // namespace

bool percent_decode(std::string_view in, std::string &out) {
  out.clear();
  // libcups decodes the text as a URI's query: an escape that is not two hex digits, or a byte
  // that a URI must escape, is refused. An escaped NUL would end its C string early.
  if (in.find('\0') != std::string_view::npos || in.find("%00") != std::string_view::npos) return false;
  const std::string uri = "x://h/?" + std::string(in);
  std::vector<char> decoded(uri.size() + 1);
  char scheme[8], user[8], host[8];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_QUERY, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, decoded.data(), static_cast<int>(decoded.size())) < HTTP_URI_STATUS_OK)
    return false;
  out.assign(decoded.data() + 2);  // after the "/?"
  return true;
}

bool query_option_word(const std::string &name, const std::string &value, std::string &word, std::string &error) {
  const Allowed *a = nullptr;
  for (const Allowed &x : kAllowed) {
    if (name == x.name) {
      a = &x;
      break;
    }
  }
  if (a == nullptr) {
    error = "the device URI option \"" + quoted(name) + "\" is not supported (supported: " + allowed_names() + ")";
    return false;
  }
  switch (a->kind) {
    case Kind::kName:
      for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(c));
          error = "the device URI option " + name + " may not hold control characters (byte " + hex + ")";
          return false;
        }
      }
      [[fallthrough]];
    case Kind::kText:
      if (value.empty() || value.size() > a->cap) {
        error = "the device URI option " + name + " needs a value of 1 to " + std::to_string(a->cap) + " characters";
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
        error = "the device URI option " + name + " needs a number from 0 to 65535, not \"" + quoted(value) + "\"";
        return false;
      }
      word = name + "=" + value;
      return true;
    case Kind::kHost:  // a host name or address (an IPv6 one bare or in brackets), or "no"
      if (value.empty() || value.size() > a->cap ||
          value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:[]%") !=
              std::string::npos) {
        error = "the device URI option " + name + " needs a host name or address, or no, not \"" + quoted(value) + "\"";
        return false;
      }
      word.clear();  // no word for tpfeed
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
      error = "the device URI option " + name + " takes the value " + accepted + ", not \"" + quoted(value) + "\"";
      return false;
    }
  }
  return false;
}

namespace {

const char kPortRange[] = "the port in the device URI must be a number from 1 to 65535";

// Why the authority (what stands between "tpfeed://" and the path) is not one the backend takes,
// when libcups could not split it.
std::string authority_fault(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[')
    return authority.find(']') == std::string_view::npos
               ? "the device URI has an IPv6 address with no closing \"]\""
               : "the device URI has no valid IPv6 address in \"" +
                     quoted(authority.substr(0, authority.find(']') + 1)) + "\"";
  if (authority.find_first_of("[]") != std::string_view::npos)
    return "the device URI needs an IPv4 address, a host name or an IPv6 address in brackets";
  std::string error = "the device URI is not a valid URI";
  const std::string_view host = authority.substr(0, authority.find(':'));
  valid_name(host, authority.find(':') == std::string_view::npos ? "printer name" : "host", error);
  return error;
}

// The IPv6 server of "[ADDRESS]:PORT" or "[ADDRESS%25ZONE]:PORT", as libcups split it (address
// without its brackets, its escapes kept). tpfeed gets the address bare, with "%ZONE" (the
// interface of a link-local address) as its own command line reads it.
bool take_ipv6(std::string_view inside, int port, DeviceTarget &out, std::string &error) {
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
  if (addr.empty() || addr.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
      inet_pton(AF_INET6, addr.c_str(), &parsed) != 1) {
    error = "the device URI has no valid IPv6 address in \"[" + quoted(inside) + "]\"";
    return false;
  }
  if (port == 0) {
    error = "the device URI needs a port after an IPv6 address: tpfeed://[ADDRESS]:PORT/";
    return false;
  }
  out.direct = true;
  out.port = std::to_string(port);
  out.name = addr + (zone.empty() ? "" : "%" + std::string(zone));
  return true;
}

}  // namespace

bool parse_device_uri(std::string_view uri, DeviceTarget &out, std::string &error) {
  out = DeviceTarget{};
  std::string text(uri.substr(0, uri.find('\0')));
  if (strncasecmp(text.c_str(), "tpfeed://", 9) != 0) {
    error = "the device URI does not begin with tpfeed://";
    return false;
  }
  if (text.find('#') != std::string::npos) {
    error = "the device URI may not have a fragment (\"#\")";
    return false;
  }
  // libcups splits the URI (a query straight after a port needs the "/" before it); the escapes
  // stay as they are until each option is decoded on its own, so that an escaped "&" or "=" is
  // part of a value.
  const size_t path_at = text.find_first_of("/?", 9);
  if (path_at != std::string::npos && text[path_at] == '?') text.insert(path_at, 1, '/');
  char scheme[16], user[256], host[256];
  std::vector<char> resource(text.size() + 2);
  int port = 0;
  const http_uri_status_t split =
      httpSeparateURI(HTTP_URI_CODING_NONE, text.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host,
                      &port, resource.data(), static_cast<int>(resource.size()));
  const std::string_view after_scheme = std::string_view(text).substr(9);
  const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?"));
  if (split == HTTP_URI_STATUS_BAD_USERNAME || (split >= HTTP_URI_STATUS_OK && user[0] != '\0')) {
    error = "the device URI may not carry a user name";
    return false;
  }
  if (split == HTTP_URI_STATUS_BAD_PORT) {
    error = kPortRange;
    return false;
  }
  if (split == HTTP_URI_STATUS_BAD_RESOURCE) {
    error = "the device URI holds a byte that a URI must %-escape";
    return false;
  }
  if (split < HTTP_URI_STATUS_OK) {
    error = authority_fault(authority);
    return false;
  }

  std::string_view tail = resource.data();
  if (!authority.empty() && authority[0] == '[') {
    // libcups takes text after the "]" for the path; only ":PORT" may follow it.
    const std::string_view after = authority.substr(authority.find(']') + 1);
    if (!after.empty() && after[0] != ':') {
      error = "the device URI has \"" + quoted(after) + "\" after the IPv6 address; only \":PORT\" may follow it";
      return false;
    }
    if (!take_ipv6(host, port, out, error)) return false;
  } else if (port == 0) {
    if (!valid_name(host, "printer name", error)) return false;
    out.name = host;
  } else {
    if (!valid_name(host, "host", error)) return false;
    out.direct = true;
    out.port = std::to_string(port);
    out.name = host;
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
    if (name == "snmp")
      out.snmp = value;
    else
      out.options.push_back(word);
  }
  return true;
}

bool is_binary_document(const char *content_type) {
  if (content_type == nullptr || content_type[0] == '\0') return false;
  std::string type = content_type;
  for (char &c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return type.rfind("text/", 0) != 0;
}

void apply_content_type(DeviceTarget &target, const char *content_type) {
  if (!is_binary_document(content_type)) return;
  for (const std::string &w : target.options)
    if (w == "text=enable" || w == "-text" || w == "mode=raw") return;
  target.options.push_back("mode=raw");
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
