// Fuzz target: the log's line forms. format_stamp for any elapsed time must read like
// "%02lld:%02lld:%02lld " of its hours, minutes and seconds; dumphex of any bytes must give the
// fixed-width hex dump lines, compared with a dump built here from the line layout.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_util.h"
#include "log/job_log.h"

namespace {

// The dump built from the line layout: 16 bytes a line as "xx " groups (blanks past the end), two
// blanks, the bytes as text ('.' for those outside blank..tilde). Built without printf, which would
// cost more than the dump under test.
std::string expected_dump(const std::string &d) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve((d.size() / 16 + 1) * 67);
  for (size_t line = 0; line < d.size(); line += 16) {
    char text[16];
    for (size_t j = line; j < line + 16; ++j) {
      if (j < d.size()) {
        unsigned b = static_cast<unsigned char>(d[j]);
        out += hex[b >> 4];
        out += hex[b & 15];
        out += ' ';
        text[j - line] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
      } else {
        out += "   ";
        text[j - line] = ' ';
      }
    }
    out += "  ";
    out.append(text, 16);
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);

  long long d = in.ConsumeIntegral<long long>();
  if (in.ConsumeBool()) d = in.ConsumeIntegralInRange<long long>(-400000, 400000);  // the usual range
  char got[80];
  std::memset(got, 'Z', sizeof got);
  int n = format_stamp(got, d);
  long long h = d / 3600, rest = d - 3600 * h, m = rest / 60, s = rest - 60 * m;
  char want[80];
  int wn = std::snprintf(want, sizeof want, "%02lld:%02lld:%02lld ", h, m, s);
  check(n == wn && std::strcmp(got, want) == 0, "format_stamp");
  check(n < 40, "the stamp fits 40 bytes");

  fuzz_begin_job();
  int len_delta = in.ConsumeIntegralInRange(-20, 0);  // lengths of 0 or less write nothing
  std::string bytes = in.ConsumeRemainingBytesAsString();
  int len = static_cast<int>(bytes.size()) + (bytes.empty() ? len_delta : 0);
  dumphex(bytes.data(), len);
  std::string log = fuzz_end_job();
  check(log == expected_dump(len > 0 ? bytes : std::string()), "dumphex lines");
  for (size_t i = 0; i < log.size(); i += 67) check(log[i + 66] == '\n', "every dump line is 66 characters");
  return 0;
}
