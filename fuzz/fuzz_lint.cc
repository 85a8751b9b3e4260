// Fuzz target: the checker's lint over a printcap in memory (check_printcap_text), the whole file
// as tpfeed-check reads it, with the file's name and -q chosen by the input. Whatever the bytes, it
// ends (libFuzzer's time-out catches a hang), and what it prints is lines a terminal shows as
// written: no raw control character, each line ending in a newline; every line is a finding
// ("FILE:LINE: PRINTER: error: TEXT" or "... warning: TEXT" with a line of the file), an entry's
// "ok" or the summary (without -q only), whose counts are the findings printed; the status is 2
// with an error, 1 with warnings only, else 0. Inputs over 1 KiB are not run: a printcap of that
// size already holds every kind of entry and finding, and larger ones only cost time.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "check/check.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_util.h"
#include "log/job_log.h"

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The decimal number at the front of s (at most 9 digits), its length in *len; -1 when none.
long number_at(std::string_view s, size_t *len) {
  long v = 0;
  size_t i = 0;
  while (i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  *len = i;
  return i > 0 ? v : -1;
}

ssize_t append_to(void *cookie, const char *data, size_t size) {
  static_cast<std::string *>(cookie)->append(data, size);
  return static_cast<ssize_t>(size);
}

// A stream whose every byte written is appended to *into.
FILE *printed_into(std::string *into) {
  cookie_io_functions_t io{};
  io.write = append_to;
  FILE *f = fopencookie(into, "w", io);
  check(f != nullptr, "fopencookie");
  return f;
}

}  // namespace

// libFuzzer's entropic schedule weighs every feature an input reaches against the rarest ones
// found so far; a lint input reaches over a thousand, and that bookkeeping took over half of the
// target's time (measured: 1,346 inputs a second with it, about 3,000 without, and more new inputs
// kept in the same 30 seconds). The plain schedule is used unless the command line says otherwise,
// and no input is made over the 1 KiB the target runs.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  default_options(argc, argv, {{"-entropic=", "0"}, {"-max_len=", "1024"}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1024) return -1;  // not kept in the corpus
  FuzzedDataProvider in(data, size);
  const bool quiet = in.ConsumeBool();
  const std::string file = in.ConsumeRandomLengthString(30);
  const std::string text = in.ConsumeRemainingBytesAsString();
  (void)fuzz_lookups();  // the resolver of the fuzz harness stands in for the system's

  // What the checker prints goes to one kept stream that appends to a kept string: no stream, buffer
  // or page of memory is made again for every input.
  static std::string out;
  static FILE *f = printed_into(&out);
  out.clear();
  const int status = check_printcap_text(file, text, quiet, f);
  check(std::fflush(f) == 0, "the output is flushed");
  const std::string_view printed(out);

  // Every line starts with the file's name as the checker shows it (up to its first NUL, every
  // byte outside printable ASCII as \ooo) and a colon; a printer's name holds no colon.
  const std::string prefix = escaped_text(file.c_str()) + ":";
  long lines = 1;
  for (char c : text) lines += c == '\n';
  int errors = 0, warnings = 0, summaries = 0;
  size_t at = 0;
  while (at < printed.size()) {
    const size_t nl = printed.find('\n', at);
    check(nl != std::string_view::npos, "every line ends in a newline");
    const std::string_view line = printed.substr(at, nl - at);
    at = nl + 1;
    for (unsigned char c : line) check(c >= 0x20 && c != 0x7F, "no raw control character in a line");
    check(summaries == 0, "the summary is the last line");
    check(starts(line, prefix), "a line starts with the file's name and a colon");
    const std::string_view rest = line.substr(prefix.size());
    size_t len = 0;
    const long number = number_at(rest, &len);
    if (number < 0) {
      check(!quiet, "no summary with -q");
      ++summaries;
      char tail[160];
      std::snprintf(tail, sizeof tail, " checked: %d %s, %d %s", errors, errors == 1 ? "error" : "errors", warnings,
                    warnings == 1 ? "warning" : "warnings");
      check(starts(rest, " ") && rest.ends_with(tail), "the summary counts the findings printed");
      continue;
    }
    check(number >= 1 && number <= lines, "a finding's line is a line of the file");
    check(starts(rest.substr(len), ": "), "the line number ends with a colon");
    const std::string_view after = rest.substr(len + 2);
    const size_t name_end = after.find(": ");
    const std::string_view verdict = name_end == std::string_view::npos ? "" : after.substr(name_end + 2);
    if (verdict == "ok") {
      check(!quiet, "no ok lines with -q");
    } else if (starts(verdict, "error: ")) {
      ++errors;
    } else {
      check(starts(verdict, "warning: "), "a finding is an error, a warning or an entry's ok");
      ++warnings;
    }
  }
  check(quiet || summaries == 1, "one summary without -q");
  check(status == (errors > 0 ? 2 : warnings > 0 ? 1 : 0), "the status follows the findings");
  return 0;
}
