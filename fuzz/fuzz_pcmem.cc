// Fuzz target: the printcap lookup over a printcap held in memory. The reader opens its file by
// name; here that one name opens the input bytes as a memory file (fopen is wrapped for it), so
// no file is written per input. find_printer_data and get_string for every capability are checked:
// every printer name that the backend's own printcap reader (printcap_names) offers as a device is
// found; every value read is whole, ends at a ":" or the entry's end, holds no ":", fits its
// setting, and lies inside the entry that was found (entry bounds from a model of the file layout:
// comment lines skipped, an entry ends at a newline not after a backslash).
#include <dlfcn.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/device_uri.h"
#include "config/printcap.h"
#include "config/settings.h"
#include "fuzz/fuzz_util.h"
#include "log/job_log.h"
#include "util/io.h"

namespace {

const char kMemPath[] = "/fuzz-printcap-in-memory";
std::string the_printcap;

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}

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

const char *const kCaps[] = {"_n=",  "_p=",  "_pp=", "_s=",  "_lognm=", "_f=",  "_pcs=", "_scs=",
                             "_ld=", "_q=",  "_cd=", "_dd=", "_eof=",   "_pi=", "_pr=",  "_ps=",
                             "_pt=", "_retry=", "_tc=", "_terse=", "_text="};

}  // namespace

// The printcap reader's fopen: the in-memory printcap for its one name, the real file otherwise.
extern "C" FILE *fopen(const char *path, const char *mode) {
  if (path != nullptr && std::strcmp(path, kMemPath) == 0) {
    // A memory file with a descriptor of its own: the reader takes the file whole through it.
    int fd = memfd_create("printcap", MFD_CLOEXEC);
    if (fd < 0 || write_all(fd, the_printcap.data(), the_printcap.size()) < 0 || lseek(fd, 0, SEEK_SET) != 0)
      std::abort();
    return fdopen(fd, mode);
  }
  using Fn = FILE *(*)(const char *, const char *);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fopen"));
  return real(path, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    // One log for the process, its writes sent nowhere: the lookup's log lines cost no file.
    const std::string &d = fuzz_dir();
    init_log_at((d + "/tpfdXXXXXX").c_str(), (d + "/fallback").c_str());
    int nul = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nul < 0 || dup2(nul, log_fd()) < 0) std::abort();
    close(nul);
    return true;
  }();
  (void)ready;
  FuzzedDataProvider in(data, size);
  const unsigned caps[] = {1, 2, 10, 40, 80, 256};
  const unsigned cap = caps[in.ConsumeIntegralInRange(0, 5)];
  std::string name = in.ConsumeRandomLengthString(40);
  name = name.c_str();
  the_printcap = in.ConsumeRemainingBytesAsString();
  printcap.path = kMemPath;

  // Every device the backend offers is an entry tpfeed finds.
  // The input's own name first (found or not), then the names the backend offers.
  std::vector<std::string> names = printcap_names(the_printcap);
  const size_t offered_from = name.empty() ? 0 : 1;
  if (!name.empty()) names.insert(names.begin(), name);
  bool caps_read = false;  // every capability of the first entry found
  for (size_t k = 0; k < names.size() && k < 4; ++k) {
    const std::string key = "lp=" + names[k];
    int r = find_printer_data(key.c_str());
    const bool offered = k >= offered_from;
    if (offered && r != 0) std::fprintf(stderr, "not found: %s\n", key.c_str());
    if (offered) check(r == 0, "a printer the backend offers is found by tpfeed");
    if (r != 0) {
      check(printcap.stream == nullptr, "a failed search closes the printcap");
      continue;
    }
    if (caps_read) {
      std::fclose(printcap.stream);
      printcap.stream = nullptr;
      continue;
    }
    caps_read = true;
    const size_t start = static_cast<size_t>(printcap.entry_offset);
    const size_t end = entry_end(the_printcap, start);
    check(start <= the_printcap.size(), "the entry starts inside the file");
    for (const char *c : kCaps) {
      char out[300];
      std::memset(out, 'Z', sizeof out);
      int v = get_string(c, out, cap);
      const std::string lname = std::string("tpfd") + c;
      check(v >= -2 && v < static_cast<int>(cap), "a value fits its setting");
      if (v <= 0) {
        check(out[0] == '\0', "no value leaves the setting empty");
        continue;
      }
      const std::string val(out, static_cast<size_t>(v));
      check(out[v] == '\0', "the value is ended");  // a NUL inside is a byte of the value
      check(val.find(':') == std::string::npos, "no \":\" in a value");
      // The field name and the value lie, together, inside the entry.
      bool inside = false;
      for (size_t p = the_printcap.find(lname + val, start); p != std::string::npos && !inside;
           p = the_printcap.find(lname + val, p + 1)) {
        if (p + lname.size() + val.size() > end) break;
        const bool field_start = p == start || the_printcap[p - 1] == ':' || the_printcap[p - 1] == '\n';
        inside = field_start;
      }
      check(inside, "the value is a field of the entry found");
    }
    std::fclose(printcap.stream);
    printcap.stream = nullptr;
  }
  return 0;
}
