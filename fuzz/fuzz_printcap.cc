// Fuzz target: the printcap reader and lookup (get_server_info) over an arbitrary printcap file,
// an arbitrary printer name and an arbitrary command line. Paths that name the log are kept inside
// the fuzzer's private folder; name lookups never leave the process (fuzz_util.cc).
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/command_line.h"
#include "config/printcap.h"
#include "config/settings.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_util.h"
#include "link/address.h"
#include "log/job_log.h"

namespace {

template <size_t N>
bool terminated(const char (&text)[N]) {
  return strnlen(text, N) < N;
}

// A word that names the log ("log=DIR", "lognm=PATH") is confined to the private folder.
std::string confine_word(const std::string &w) {
  for (const char *kw : {"lognm=", "log="}) {
    size_t n = std::strlen(kw);
    if (w.compare(0, n, kw) == 0) return w.substr(0, n) + fuzz_confine_path(w.substr(n));
  }
  return w;
}

// Every "lognm=" value in the file (the capability name can only match as contiguous bytes) is
// confined the same way, up to the ":" that ends it.
std::string confine_printcap(const std::string &pc) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t at = pc.find("lognm=", i);
    if (at == std::string::npos) break;
    at += 6;
    size_t end = pc.find(':', at);
    if (end == std::string::npos) end = pc.size();
    out += pc.substr(i, at - i);
    out += fuzz_confine_path(pc.substr(at, end - at));
    i = end;
  }
  out += pc.substr(i);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz_begin_job();

  std::string name = in.ConsumeRandomLengthString(120);
  std::vector<std::string> words = {"tpfeed", name, "job1"};
  int extra = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < extra; ++i) words.push_back(confine_word(in.ConsumeRandomLengthString(120)));
  std::string pc = confine_printcap(in.ConsumeRemainingBytesAsString());

  const std::string path = fuzz_dir() + "/printcap";
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(pc.data(), 1, pc.size(), f);
  std::fclose(f);

  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  parameter_search(static_cast<int>(words.size()), argv.data());
  use_printcap_file(path.c_str());
  const bool service_from_file = settings.service[0] == '\0';

  int r = get_server_info(settings.printer_name);
  if (r == 0 && resolve_server(settings.printer_name) != kAddressSet) r = -1;

  check(r == 0 || r == -1, "result is 0 or -1");
  check(printcap.stream == nullptr, "the printcap file is closed on return");
  if (r == 0 && settings.use_printcap != 0) check(settings.server_address != INADDR_NONE || settings.server_address6.sin6_family == AF_INET6, "a successful lookup has an address");
  check(terminated(settings.service) && terminated(settings.filter_name) && terminated(settings.prefix_string) && terminated(settings.suffix_string) &&
            terminated(settings.poll_string) && terminated(settings.poll_response) && terminated(settings.poll_trigger) &&
            terminated(settings.delay_trigger) && terminated(job_log.path),
        "every text ends inside its buffer");
  // Printcap values end at the next ":", so the settings only the printcap fills never hold one.
  check(std::strchr(settings.prefix_string, ':') == nullptr && std::strchr(settings.suffix_string, ':') == nullptr,
        "no \":\" in a value");
  if (service_from_file) check(std::strchr(settings.service, ':') == nullptr, "no \":\" in the service");
  // The harness keeps the log inside the private folder (if this fails, the harness leaked).
  const std::string where = job_log.path;
  check(where.rfind(fuzz_dir() + "/", 0) == 0 && where.find("/../") == std::string::npos &&
            (where.size() < 3 || where.compare(where.size() - 3, 3, "/..") != 0),
        "the log stays in the private folder");
  // Wherever the log went, job_log.path still names the open log file.
  struct stat open_st, named_st;
  check(fstat(log_fd(), &open_st) == 0, "the log is open");
  check(lstat(job_log.path, &named_st) == 0 && open_st.st_ino == named_st.st_ino && open_st.st_dev == named_st.st_dev,
        "logname names the open log");

  fuzz_end_job();
  return 0;
}
