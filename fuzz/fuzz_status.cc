// Fuzz target: the status block path. Arbitrary datagrams go over loopback UDP to the program's
// datagram socket (from the server's address and from a stranger's) and are read by
// process_server_response; the block is then reported by report_server_status, and an arbitrary
// code by print_reject_message. The report is checked line by line against the block's fields.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_util.h"
#include "link/net.h"
#include "link/queued.h"
#include "link/status.h"
#include "log/job_log.h"

namespace {

int udp_on(const char *addr, sockaddr_in *where) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr(addr);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    std::abort();
  *where = a;
  return s;
}

struct Sockets {
  int program, server, stranger;
  sockaddr_in program_addr, server_addr, stranger_addr;
  Sockets() {
    program = udp_on("127.0.0.1", &program_addr);
    server = udp_on("127.0.0.1", &server_addr);
    stranger = udp_on("127.0.0.2", &stranger_addr);
  }
};

void send_from(int s, const sockaddr_in &to, const std::string &dg) {
  sendto(s, dg.data(), dg.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void drain(int s) {
  char buf[2048];
  while (recv(s, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

unsigned u16(const unsigned char *p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

// A text field as the report shows it: up to its NUL, each byte outside blank..tilde as \ooo.
std::string text_field(const unsigned char *p) {
  std::string out;
  for (size_t n = 0; n < 17 && p[n] != 0; ++n) {
    char esc[8];
    if (p[n] >= 0x20 && p[n] <= 0x7E) {
      out += static_cast<char>(p[n]);
    } else {
      std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned>(p[n]));
      out += esc;
    }
  }
  return out;
}

// The eight lines of the report for a block, built from the field table.
std::string expected_report(const unsigned char *b) {
  char buf[1024];
  std::string out = "========== Server Status Report ===========\n";
  std::snprintf(buf, sizeof buf, "Host Name    : %-21sRpt Interval : %u\n", text_field(b + 3).c_str(), u16(b));
  out += buf;
  std::snprintf(buf, sizeof buf, "Job Number   : %-21sServ TCP Port: %u\n", text_field(b + 21).c_str(), u16(b + 56));
  out += buf;
  std::snprintf(buf, sizeof buf, "Service Name : %-21sServ Phy Port: %u\n", text_field(b + 39).c_str(), u16(b + 58));
  out += buf;
  std::snprintf(buf, sizeof buf, "Rpt Type     : %-21xRej Reason   : %x\n", b[60], b[61]);
  out += buf;
  std::snprintf(buf, sizeof buf, "# of Entries : %-21uServ Queue # : %u\n", u16(b + 62), u16(b + 64));
  out += buf;
  std::snprintf(buf, sizeof buf, "Port Position: %-21uGen. Position: %u\n", u16(b + 66), u16(b + 68));
  out += buf;
  out += "         *********** End of Status Report **********\n";
  return out;
}

bool final_reason(int code) { return code == 12 || code == 15 || code == 19; }

// The log without the stamp of its first line.
std::string after_stamp(const std::string &s) {
  size_t sp = s.find(' ');
  return sp == std::string::npos ? s : s.substr(sp + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Sockets socks;
  FuzzedDataProvider in(data, size);
  fuzz_begin_job();
  drain(socks.program);
  settings.server_address = socks.server_addr.sin_addr.s_addr;
  use_datagram_socket(socks.program);
  settings.dump_datagrams = in.ConsumeBool() ? 1 : 0;

  // A stranger's datagram first (it must be ignored), then the server's answer.
  if (in.ConsumeBool()) send_from(socks.stranger, socks.program_addr, in.ConsumeRandomLengthString(100));
  std::string answer = in.ConsumeRandomLengthString(100);
  send_from(socks.server, socks.program_addr, answer);
  if (answer.empty()) {
    // An empty datagram answers nothing: the wait goes on, and the next datagram is the answer.
    answer = in.ConsumeRandomLengthString(100);
    if (answer.empty()) answer = "x";
    send_from(socks.server, socks.program_addr, answer);
  }
  int r = process_server_response();
  std::string block(70, '\0');
  std::memcpy(block.data(), answer.data(), answer.size() < 70 ? answer.size() : 70);
  if (static_cast<unsigned char>(block[60]) == 0x40) {
    check(r == 64, "report type 0x40 is queued");
  } else {
    check(r == static_cast<unsigned char>(block[61]), "otherwise the reject reason");
  }
  check(std::memcmp(queue_link.status_block, block.data(), 70) == 0,
        "statblk holds the server's datagram, cut or filled to 70");
  fuzz_end_job();

  // The report of that block, and of the rest of the input as a block of its own.
  for (int pass = 0; pass < 2; ++pass) {
    fuzz_begin_job();
    unsigned char b[70] = {};
    if (pass == 0) {
      std::memcpy(b, block.data(), 70);
    } else {
      std::string more = in.ConsumeBytesAsString(70);
      std::memcpy(b, more.data(), more.size());
    }
    int k = report_server_status(b);
    std::string log = fuzz_end_job();
    std::string want = expected_report(b);
    check(after_stamp(log).compare(0, want.size(), want) == 0, "the eight report lines");
    if (b[60] == 0x80) check(k == (final_reason(b[61]) ? -1 : 0), "reject classification");
    else if (b[60] == 0xC0) check(k == -2 && after_stamp(log).size() == want.size(), "operator deleted");
    else check(k == 1 && after_stamp(log).size() == want.size(), "informational report");
  }

  fuzz_begin_job();
  int code = in.ConsumeIntegral<int>();
  int f = print_reject_message(code);
  std::string log = fuzz_end_job();
  check(f == (final_reason(code) ? 1 : 0), "final flag");
  check(!log.empty() && log.back() == '\n' && log.find('\n') == log.size() - 1, "one line");
  if (f == 1) check(log.find("FATAL ERROR - ") != std::string::npos, "final reasons are fatal-error lines");
  return 0;
}
