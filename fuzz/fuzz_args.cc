// Fuzz target: parameter_search over arbitrary argument vectors, checked against a model of the
// command line written from its description (flags, port word, keywords, filter parameters with
// their budget), and parse_decimal against strtoll.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_line.h"
#include "config/settings.h"
#include "driver/job_state.h"
#include "fuzz/check.h"

namespace {

bool starts(std::string_view w, std::string_view p) { return w.substr(0, p.size()) == p; }

// s is the tail of a NUL-ended word.
int atoi_model(const char *s) {
  errno = 0;
  long long v = std::strtoll(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// A port word: 0 to 65535 is taken; a number beyond refuses the job and leaves the port as it was.
void port_model(const char *s, uint16_t *port, bool *refused) {
  const int v = atoi_model(s);
  if (v < 0 || v > 65535)
    *refused = true;
  else
    *port = htons(static_cast<uint16_t>(v));
}

struct Model {
  int killlog = 1, do_cap = 1, do_queue = 0, trust_complete = 1, binary_data = 0, binary_parm = 0;
  int special_log = 0, poll_interval = 0, connection_delay = 0, max_connects = 0;
  uint16_t tport = 0, pport = 0;
  // The last value given for each text keyword, and whether any value was too long for it.
  std::string_view texts[9];
  bool given[9] = {};
  bool too_long = false;
  bool port_refused = false;
  std::string parms;
};

// Keyword, capacity (bytes with the NUL), index into Model::texts.
struct TextKey {
  const char *kw;
  size_t cap;
};
const TextKey kTexts[9] = {{"log=", 80},    {"lognm=", 80},  {"dd=", 10},      {"pt=", 10},     {"ps=", 40},
                           {"pr=", 40},     {"filter=", 256}, {"service=", 80}, {nullptr, 0}};

// The words are views of NUL-ended words.
Model model(const std::vector<std::string_view> &w) {
  Model m;
  m.do_queue = settings.queued;  // the build's start value (reset_job_state put it there)
  size_t start = 0;
  for (size_t i = 3; i < w.size(); ++i) {
    const std::string_view s = w[i];
    if (!s.empty() && s[0] == '-') {
      std::string_view f = s.substr(1);
      if (starts(f, "ld")) m.killlog = 0;
      else if (starts(f, "pc")) m.do_cap = 0;
      else if (starts(f, "q")) m.do_queue = 0;
      else if (starts(f, "tc")) m.trust_complete = 0;
      else if (starts(f, "text")) m.binary_data = 1, m.binary_parm = 1;
      else {
        start = i + 1;
        break;
      }
      continue;
    }
    if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      port_model(s.data(), &m.tport, &m.port_refused);
      continue;
    }
    bool done = false;
    // "log=" and "lognm=" come first, then the triggers and poll strings.
    for (int k = 0; k < 6 && !done; ++k) {
      if (!starts(s, kTexts[k].kw)) continue;
      if (k == 1) m.special_log = 1;
      std::string_view v = s.substr(std::strlen(kTexts[k].kw));
      if (v.size() >= kTexts[k].cap) m.too_long = true;
      else m.texts[k] = v, m.given[k] = true;
      done = true;
    }
    if (done) continue;
    if (starts(s, "pi=")) m.poll_interval = atoi_model(s.data() + 3);
    else if (starts(s, "cd=")) m.connection_delay = atoi_model(s.data() + 3);
    else if (starts(s, "filter=") || starts(s, "service=")) {
      int k = starts(s, "filter=") ? 6 : 7;
      std::string_view v = s.substr(std::strlen(kTexts[k].kw));
      if (v.size() >= kTexts[k].cap) m.too_long = true;
      else m.texts[k] = v, m.given[k] = true;
    } else if (starts(s, "phyport=")) port_model(s.data() + 8, &m.pport, &m.port_refused);
    else if (s == "text=enable" || s == "mode=text") m.binary_data = 0, m.binary_parm = 1;
    else if (s == "mode=binary") m.binary_data = 1, m.binary_parm = 1;
    else if (s == "mode=raw") m.binary_data = 2, m.binary_parm = 1;
    else if (starts(s, "retry=")) {
      int v = atoi_model(s.data() + 6);
      m.max_connects = v == INT_MAX ? INT_MAX : v + 1;
      if (m.max_connects <= 0) m.max_connects = -1;
    }
  }
  if (start > 0) {
    long budget = 256;
    for (size_t i = start; i < w.size(); ++i) {
      budget -= static_cast<long>(w[i].size()) + 1;
      if (budget < 2) break;
      m.parms += ' ';
      m.parms += w[i];
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  reset_job_state();
  // The words, each ended by a NUL, in one block (a command-line word ends at its first NUL): few
  // allocations per input, which under the address sanitizer cost more than the parsing.
  static std::string block;
  static std::vector<size_t> at;
  static std::vector<std::string_view> words;
  static std::vector<char *> argv;
  block.clear();
  at.clear();
  words.clear();
  argv.clear();
  int n = in.ConsumeIntegralInRange(1, 40);
  for (int i = 0; i < n; ++i) {
    at.push_back(block.size());
    block += in.ConsumeRandomLengthString(300).c_str();
    block += '\0';
  }
  for (int i = 0; i < n; ++i) {
    words.push_back(block.data() + at[i]);
    argv.push_back(block.data() + at[i]);
  }
  argv.push_back(nullptr);

  const Model m = model(words);
  parameter_search(static_cast<int>(words.size()), argv.data());

  check(n < 2 ? settings.printer_name == nullptr : settings.printer_name == argv[1], "PrinterName is argv[1]");
  if (n >= 3 && words[2] != "job=#") check(settings.job_id == argv[2], "job_id is argv[2]");
  if (n >= 3 && words[2] == "job=#")
    check(std::strncmp(settings.job_id, "job=", 4) == 0 && settings.job_id == settings.job_id_text, "job=#");
  check(settings.remove_log == m.killlog && settings.use_printcap == m.do_cap && settings.queued == m.do_queue &&
            settings.check_completion == 1 - m.trust_complete,
        "flags");
  check(settings.binary == m.binary_data && settings.mode_from_command_line == m.binary_parm, "data mode");
  check(settings.log_name_given == m.special_log, "special_log");
  check(settings.poll_interval == m.poll_interval && settings.connect_delay == m.connection_delay, "pi= and cd=");
  check(settings.max_connects == m.max_connects, "retry=");
  check(settings.tcp_port == m.tport && settings.physical_port == m.pport, "ports");
  check((settings.refused_keyword != nullptr) == m.too_long, "a value too long refuses the job");
  check((settings.refused_port != nullptr) == m.port_refused, "a port out of range refuses the job");
  if (!m.too_long) {
    char *dst[8] = {settings.log_folder,  settings.log_name,      settings.delay_trigger, settings.poll_trigger,
                    settings.poll_string, settings.poll_response, settings.filter_name,   settings.service};
    for (int k = 0; k < 8; ++k) {
      if (m.given[k]) check(m.texts[k] == dst[k], kTexts[k].kw);
    }
    if (!m.given[0]) check(std::strcmp(settings.log_folder, "/tmp") == 0, "log= default");
  }
  check(m.parms == settings.filter_parms, "filter parameters");
  check(std::strlen(settings.filter_parms) <= 254, "filter parameters fit");

  // The number reader on its own.
  const std::string num = in.ConsumeRandomLengthString(40);
  check(parse_decimal(num.c_str()) == atoi_model(num.c_str()), "parse_decimal reads like atoi");
  return 0;
}
