// Fuzz target: the backend's device URI. parse_device_uri over any URI (a C string, as the spooler
// hands it over), checked from outside: the tpfeed command line made from an accepted URI is read
// by tpfeed's own parameter_search, which must take every option with exactly the decoded value
// and refuse none; a URI written back from the result with every byte escaped parses to the same
// target; a refused URI has one line of reason. percent_decode is checked against escaping.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/device_uri.h"
#include "config/command_line.h"
#include "config/settings.h"
#include "driver/job_state.h"
#include "fuzz/check.h"

namespace {

bool control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool has_control(const std::string &s) {
  for (char c : s)
    if (control(c)) return true;
  return false;
}

// Every byte as "%XX" (without printf, which would cost more than the parser under test).
std::string escape_all(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out(3 * s.size(), '%');
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out[3 * i + 1] = hex[c >> 4];
    out[3 * i + 2] = hex[c & 15];
  }
  return out;
}

// The value tpfeed reads a decimal word as, for the numbers the backend lets through.
long number(const std::string &s) { return std::strtol(s.c_str(), nullptr, 10); }

// Options whose value is bytes for the printer (poll strings and triggers): control characters
// there are the point, and tpfeed never writes them into its log.
bool printer_bytes(const std::string &name) { return name == "ps" || name == "pr" || name == "pt" || name == "dd"; }

// Reads the argument vector with tpfeed's parser and checks that every option arrived as made.
void check_with_tpfeed(const std::vector<std::string> &args, const DeviceTarget &t) {
  std::vector<std::string> words = args;
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  reset_job_state();
  parameter_search(static_cast<int>(words.size()), argv.data());
  check(settings.refused_keyword == nullptr, "tpfeed refuses no option the backend let through");
  check(t.name == settings.printer_name, "the printer name is tpfeed's first word");
  check((settings.use_printcap == 0) == t.direct, "-pc exactly for HOST:PORT");
  if (t.direct) check(ntohs(settings.tcp_port) == number(t.port) && number(t.port) >= 1, "the port");
  check(settings.filter_parms[0] == '\0', "no filter parameters");
  auto mode_word = [](const std::string &w) { return w == "-text" || w == "text=enable" || w == "mode=raw"; };
  for (const std::string &w : t.options) {
    if (mode_word(w)) {
      // The mode is the last of the mode words in tpfeed.
      bool last = true;
      for (size_t i = &w - t.options.data() + 1; i < t.options.size(); ++i)
        if (mode_word(t.options[i])) last = false;
      if (!last) continue;
      if (w == "-text") check(settings.binary == kBinaryMode, "-text");
      else if (w == "mode=raw") check(settings.binary == kRawMode && settings.mode_from_command_line == 1, "mode=raw");
      else check(settings.binary == kTextMode && settings.mode_from_command_line == 1, "text=enable");
    } else if (w == "-ld") check(settings.remove_log == 0, "-ld");
    else if (w == "-tc") check(settings.check_completion != 0, "-tc");
    else if (w == "-q") check(settings.queued == 0, "-q");
    else {
      size_t eq = w.find('=');
      check(eq != std::string::npos, "an option word is a flag or name=value");
      const std::string name = w.substr(0, eq), value = w.substr(eq + 1);
      check(!value.empty(), "an option has a value");
      if (!printer_bytes(name)) check(!has_control(w), "no control character outside printer bytes");
      // The last of repeated options wins in tpfeed, so only the last of each is compared.
      bool last = true;
      for (size_t i = &w - t.options.data() + 1; i < t.options.size(); ++i)
        if (t.options[i].compare(0, eq + 1, w, 0, eq + 1) == 0) last = false;
      if (!last) continue;
      if (name == "ps") check(value == settings.poll_string, "ps=");
      else if (name == "pr") check(value == settings.poll_response, "pr=");
      else if (name == "pt") check(value == settings.poll_trigger, "pt=");
      else if (name == "dd") check(value == settings.delay_trigger, "dd=");
      else if (name == "service") check(value == settings.service, "service=");
      else if (name == "pi") check(settings.poll_interval == number(value), "pi=");
      else if (name == "cd") check(settings.connect_delay == number(value), "cd=");
      else if (name == "eof") check(settings.eof_wait == (number(value) > 0 ? number(value) : 0), "eof=");
      else if (name == "ct") check(settings.connect_timeout == (number(value) > 0 ? number(value) : 0), "ct=");
      else if (name == "resetok") check(settings.reset_ok == (value == "enable" ? 1 : 0), "resetok=");
      else if (name == "retry")
        check(settings.max_connects == (number(value) + 1 > 0 ? number(value) + 1 : -1), "retry=");
      else if (name == "phyport")
        check(number(value) <= 65535 && ntohs(settings.physical_port) == number(value), "phyport=");
      else check(false, "an option outside the allow list");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool typed = in.ConsumeBool();
  const std::string type = in.ConsumeRandomLengthString(30);
  std::string uri = in.ConsumeRemainingBytesAsString();
  uri = std::string(uri.c_str());  // the spooler's DEVICE_URI is a C string

  // percent_decode: succeeds exactly when every "%" starts two hex digits that are not "00" and
  // no byte is one that a URI must escape (a control character, a blank, a byte above 0x7e), and
  // then escaping the result byte by byte decodes back to it.
  {
    std::string out, back;
    bool want = true;
    size_t escapes = 0;
    for (size_t i = 0; i < uri.size(); ++i) {
      if (static_cast<unsigned char>(uri[i]) <= 0x20 || static_cast<unsigned char>(uri[i]) >= 0x7f) want = false;
      if (uri[i] != '%') continue;
      if (i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
        if (uri[i + 1] == '0' && uri[i + 2] == '0') want = false;
        ++escapes;
        i += 2;
      } else {
        want = false;
      }
    }
    bool got = percent_decode(uri, out);
    check(got == want, "percent_decode accepts exactly the well-formed escapes");
    if (got) {
      check(out.size() == uri.size() - 2 * escapes, "each escape is one byte");
      check(percent_decode(escape_all(out), back) && back == out, "escaping decodes back");
    }
  }

  DeviceTarget t;
  std::string error;
  if (!parse_device_uri(uri, t, error)) {
    check(!error.empty() && !has_control(error), "a refused URI has one line of reason");
    check(error.rfind("the device URI ", 0) == 0 || error.rfind("the host in the device URI", 0) == 0 ||
              error.rfind("the printer name in the device URI", 0) == 0 ||
              error.rfind("the port in the device URI", 0) == 0,
          "the reason names the device URI");
    return 0;
  }
  if (typed) apply_content_type(t, type.c_str());
  check(!t.name.empty() && !has_control(t.name) && t.name.size() <= 76, "the name is plain");
  // An IPv6 server's address (with "%INTERFACE") is the only name with a ":".
  const bool ipv6 = t.direct && t.name.find(':') != std::string::npos;
  check(t.name.find_first_of(ipv6 ? "/?#@[] " : ":/?#@[ ") == std::string::npos, "the name is one word of the URI");
  if (t.direct) check(!t.port.empty() && t.port[0] != '0' && t.port.size() <= 5, "the port is canonical");

  const std::vector<std::string> args = tpfeed_arguments("tpfeed", t, "job1", "/var/tmp");
  for (size_t i = 0; i < args.size(); ++i) check(args[i].find('\0') == std::string::npos, "no NUL in a word");
  for (size_t i = 0; i < args.size() - t.options.size(); ++i) check(!has_control(args[i]), "fixed words are plain");
  check_with_tpfeed(args, t);

  // The target written back as a URI, every option value escaped, gives the same target.
  std::string host = t.name;
  if (ipv6) {
    size_t pct = host.find('%');
    if (pct != std::string::npos) host.insert(pct + 1, "25");
    host = "[" + host + "]";
  }
  std::string again = "tpfeed://" + host + (t.direct ? ":" + t.port : "");
  char sep = '?';
  DeviceTarget bare = t;
  bare.options.clear();
  for (const std::string &w : t.options) {
    std::string item;
    if (w == "-text") item = "text=disable";
    else if (w == "text=enable") item = "text=enable";
    else if (w == "-ld") item = "ld=keep";
    else if (w == "-tc") item = "tc=disable";
    else if (w == "-q") item = "q=disable";
    else item = w.substr(0, w.find('=') + 1) + escape_all(w.substr(w.find('=') + 1));
    // apply_content_type's "-text" is not in the URI; leave it to be added again.
    again += sep + item;
    sep = '&';
  }
  check(t.snmp.size() <= 78 && !has_control(t.snmp) && t.snmp.find_first_of("/?#@& ") == std::string::npos,
        "the SNMP host is one plain word");
  if (!t.snmp.empty()) again += sep + std::string("snmp=") + escape_all(t.snmp);
  DeviceTarget t2;
  check(parse_device_uri(again, t2, error), "the written-back URI is accepted");
  check(t2.direct == t.direct && t2.name == t.name && t2.port == t.port && t2.options == t.options &&
            t2.snmp == t.snmp,
        "the written-back URI gives the same target");
  return 0;
}
