#include "link/status.h"

#include "link/wire.h"
#include "log/job_log.h"

namespace {

struct Reason {
  int code;
  const char *text;
  bool final;  // stops the retries of a queue request at once
};

// Every reason code the server gives, and the program's own -2 (no answer in time). Any code not
// listed here (-1, a failed receive, among them) is an unknown reason and not final.
const Reason kReasons[] = {
    {-2, "timed out, no response", false},
    {2, "server shutdown in progress", false},
    {5, "server queue full", false},
    {6, "resource in use", false},
    {7, "service does not exist", false},
    {8, "connections disabled", false},
    {9, "port not accessible", false},
    {10, "port not found", false},
    {11, "service with telnet enabled", false},
    {12, "job removed by operator", true},
    {14, "access denied", false},
    {15, "queue request corrupt", true},
    {16, "queuing not supported", false},
    {17, "can't start session", false},
    {18, "entry deleted by server", false},
    {19, "illegal request parameters", true},
};
const Reason kUnknown = {0, "unknown reject reason", false};

const Reason &find_reason(int code) {
  for (const Reason &r : kReasons)
    if (r.code == code) return r;
  return kUnknown;
}

}  // namespace

int report_server_status(const unsigned char *block) {
  wire::StatusBlock b = wire::decode_status_block(block);
  log_step("========== Server Status Report ===========\n");
  // The text fields come from the network: shown with their unprintable bytes escaped.
  log_printf("Host Name    : %-21sRpt Interval : %d\n", escaped_text(b.names.host).c_str(), b.interval);
  log_printf("Job Number   : %-21sServ TCP Port: %d\n", escaped_text(b.names.job).c_str(), b.tcp_port);
  log_printf("Service Name : %-21sServ Phy Port: %d\n", escaped_text(b.names.service).c_str(), b.phy_port);
  log_printf("Rpt Type     : %-21xRej Reason   : %x\n", static_cast<unsigned>(b.type), static_cast<unsigned>(b.reason));
  log_printf("# of Entries : %-21dServ Queue # : %d\n", b.entries, b.queue_no);
  log_printf("Port Position: %-21dGen. Position: %d\n", b.port_pos, b.gen_pos);
  log_printf("         *********** End of Status Report **********\n");
  log_flush();

  switch (b.type) {
    case wire::kReject:
      return print_reject_message(b.reason) ? -1 : 0;
    case wire::kDeleted:
      return -2;
    default:
      return 1;
  }
}

int print_reject_message(int code) {
  const Reason &r = find_reason(code);
  if (r.final) {
    write_error(r.text);
    return 1;
  }
  log_step("%s\n", r.text);
  return 0;
}
