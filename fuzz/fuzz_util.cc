#include "fuzz/fuzz_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings.h"
#include "driver/job_state.h"
#include "log/job_log.h"

namespace {

std::string the_dir;
int lookups = 0;

void remove_dir() {
  std::error_code ec;
  if (!the_dir.empty()) std::filesystem::remove_all(the_dir, ec);
}

}  // namespace

const std::string &fuzz_dir() {
  if (the_dir.empty()) {
    char tmpl[] = "/tmp/tpfeed-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    the_dir = tmpl;
    std::atexit(remove_dir);
  }
  return the_dir;
}

void fuzz_begin_job() {
  reset_job_state();
  const std::string &d = fuzz_dir();
  init_log_at((d + "/tpfdXXXXXX").c_str(), (d + "/fallback").c_str());
  set_job_start(time(nullptr));
}

std::string fuzz_end_job() {
  log_flush();
  std::string text;
  {
    std::ifstream in(job_log.path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  log_close();
  fuzz_clean_dir();
  // FUZZ_SHOW_LOG=1 shows every job's log (for looking at what a seed or a crash input does).
  if (std::getenv("FUZZ_SHOW_LOG") != nullptr) std::fprintf(stderr, "---- log\n%s", text.c_str());
  return text;
}

void fuzz_clean_dir() {
  DIR *d = opendir(fuzz_dir().c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    std::error_code ec;
    std::filesystem::remove_all(fuzz_dir() + "/" + e->d_name, ec);
  }
  closedir(d);
}

std::string fuzz_confine_path(const std::string &raw) {
  // The program sees the path as a C string: it ends at the first NUL ("..\0x" is "..").
  const std::string path = raw.substr(0, raw.find('\0'));
  std::string out = fuzz_dir() + "/";
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;  // never absolute
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") part = "_.";
    out += part;
    if (j < path.size()) out += '/';
    i = j + 1;
  }
  return out;
}

int fuzz_lookups() { return lookups; }

// The code under test resolves host names with the system resolver. In the fuzzers every lookup
// lands here instead: nothing leaves the process. Names whose first byte is even "resolve" to
// 127.0.0.9, the others fail, so both outcomes are exercised. On the path that skips the printcap a
// failure ends the process, which a fuzzer must not do, so there every name resolves.
extern "C" int getaddrinfo(const char *node, const char *, const struct addrinfo *, struct addrinfo **res) {
  ++lookups;
  if (node == nullptr || res == nullptr) return EAI_NONAME;
  bool ok = settings.use_printcap == 0 || (static_cast<unsigned char>(node[0]) % 2) == 0;
  if (!ok) return EAI_NONAME;
  auto *ai = static_cast<addrinfo *>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
  auto *sin = reinterpret_cast<sockaddr_in *>(ai + 1);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(0x7F000009);
  ai->ai_family = AF_INET;
  ai->ai_socktype = SOCK_STREAM;
  ai->ai_addrlen = sizeof(sockaddr_in);
  ai->ai_addr = reinterpret_cast<sockaddr *>(sin);
  *res = ai;
  return 0;
}

extern "C" void freeaddrinfo(struct addrinfo *ai) { std::free(ai); }

extern "C" struct hostent *gethostbyname(const char *) {
  ++lookups;
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}
