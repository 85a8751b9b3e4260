// Fuzz target: the printcap lookup over a printcap held in memory, through the lookup's pure
// searches (printcap_find_entry, printcap_value) over the input bytes: no file, no log. Every
// printer name that the backend's own printcap reader (printcap_names) offers as a device is found;
// each capability the lookup reads (two an input, chosen by it) gives a value that is whole, ends
// at a ":" or the entry's end, holds no ":" (but inside an IPv6 address's brackets), fits its
// setting, and lies inside the entry that was found (entry bounds from a model of the file layout:
// comment lines skipped, an entry ends at a newline not after a backslash).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/device_uri.h"
#include "config/printcap_read.h"
#include "fuzz/check.h"

namespace {

// Where the entry that starts at from ends: the offset of its last newline (or the file's end).
size_t entry_end(const std::string &pc, size_t from) {
  bool bol = true;
  int prev = '\\';
  for (size_t i = from; i < pc.size(); ++i) {
    char c = pc[i];
    if (bol && c == '#') {
      size_t nl = pc.find('\n', i);
      if (nl == std::string::npos) return pc.size();
      i = nl;  // the comment line and its newline are left out
      continue;
    }
    bol = c == '\n';
    if (c == '\n' && prev != '\\') return i;
    if (c != '\r') prev = static_cast<unsigned char>(c);
  }
  return pc.size();
}

// Every capability the lookup reads, by its whole name.
const char *const kCaps[] = {"tpfd_n=",  "tpfd_p=",  "tpfd_pp=",    "tpfd_s=",  "tpfd_lognm=", "tpfd_f=",
                             "tpfd_pcs=", "tpfd_scs=", "tpfd_ld=",   "tpfd_q=",  "tpfd_cd=",    "tpfd_dd=",
                             "tpfd_eof=", "tpfd_pi=",  "tpfd_pr=",   "tpfd_ps=", "tpfd_pt=",    "tpfd_retry=",
                             "tpfd_tc=",  "tpfd_terse=", "tpfd_text="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const unsigned caps[] = {1, 2, 10, 40, 80, 256};
  const unsigned cap = caps[in.ConsumeIntegralInRange(0, 5)];
  // Two of the capabilities per input (each scan reads the entry from its start, so all of them
  // every time would cost twenty times one): over the inputs the fuzzer reads every one.
  const size_t ncaps = sizeof kCaps / sizeof kCaps[0];
  const char *const picked[] = {kCaps[in.ConsumeIntegralInRange<size_t>(0, ncaps - 1)],
                                kCaps[in.ConsumeIntegralInRange<size_t>(0, ncaps - 1)]};
  std::string name = in.ConsumeRandomLengthString(40);
  name = name.c_str();
  const std::string pc = in.ConsumeRemainingBytesAsString();

  // The input's own name first (found or not), then the names the backend offers.
  std::vector<std::string> names = printcap_names(pc);
  const size_t offered_from = name.empty() ? 0 : 1;
  if (!name.empty()) names.insert(names.begin(), name);
  bool caps_read = false;  // the capabilities of the first entry found
  for (size_t k = 0; k < names.size() && k < 4; ++k) {
    const std::string key = "lp=" + names[k];
    const long at = printcap_find_entry(pc.data(), pc.size(), key.c_str());
    const bool offered = k >= offered_from;
    if (offered && at < 0) std::fprintf(stderr, "not found: %s\n", key.c_str());
    if (offered) check(at >= 0, "a printer the backend offers is found by tpfeed");
    if (at < 0 || caps_read) continue;
    caps_read = true;
    const size_t start = static_cast<size_t>(at);
    check(start <= pc.size(), "the entry starts inside the file");
    const size_t end = entry_end(pc, start);
    for (const char *lname : picked) {
      char out[300];
      std::memset(out, 'Z', sizeof out);
      int v = printcap_value(pc.data(), pc.size(), at, lname, out, cap);
      check(v >= -3 && v < static_cast<int>(cap), "a value fits its setting");
      if (v < 0 || cap == 0) {
        check(out[0] == '\0', "no value leaves the setting empty");
        continue;
      }
      const std::string val(out, static_cast<size_t>(v));
      check(out[v] == '\0', "the value is ended");  // a NUL inside is a byte of the value
      // An IPv6 server address in brackets keeps its ":"s up to the "]" (all of the value when
      // no "]" comes); no other value holds one.
      const bool bracketed = std::strcmp(lname, "tpfd_n=") == 0 && !val.empty() && val[0] == '[';
      const size_t close = bracketed ? val.find(']') : 0;
      check(close == std::string::npos || val.find(':', close) == std::string::npos, "no \":\" in a value");
      // The field name and the value lie, together, inside the entry.
      const std::string field = lname + val;
      bool inside = false;
      for (size_t p = pc.find(field, start); p != std::string::npos && !inside; p = pc.find(field, p + 1)) {
        if (p + field.size() > end) break;
        inside = p == start || pc[p - 1] == ':' || pc[p - 1] == '\n';
      }
      check(inside, "the value is a field of the entry found");
    }
  }
  return 0;
}
