/*
 * Holds the process-wide job settings and state, and the function that assigns starting values
 * again so that one process can run several jobs. Modules share these variables directly, with no
 * accessor or lock in between. A starting value stands twice, in the definition and in the reset,
 * and the two must be changed together. The build macros feed both places, so a build setting
 * needs changing only once.
 */
#include "config/jobstate.h"

#include <cstdlib>
#include <cstring>

#ifndef TPFEED_DEFAULT_QUEUED
#define TPFEED_DEFAULT_QUEUED 0
#endif
#ifndef TPFEED_DEFAULT_FUNNY_FILTER
#define TPFEED_DEFAULT_FUNNY_FILTER 0
#endif
#ifndef TPFEED_DEFAULT_HEXDUMP
#define TPFEED_DEFAULT_HEXDUMP 0
#endif
#ifndef TPFEED_PRINTCAP
#define TPFEED_PRINTCAP "/etc/printcap"
#endif

// config/unixargs: server target
uint32_t target_address = 0;
uint16_t target_tport = 0;
uint16_t target_pport = 0;
char target_service[80] = "";

// config/unixargs: modes and flags
int do_cap = 1;
int do_queue = TPFEED_DEFAULT_QUEUED;
int killlog = 1;
int binary_data = 0;
int binary_parm = 0;
int trust_complete = 1;
int verbose = 0;
int hexdump = TPFEED_DEFAULT_HEXDUMP;
int funny_filter = TPFEED_DEFAULT_FUNNY_FILTER;
int special_log = 0;

// config/unixargs: counts and delays
int max_connects = 0;
int connection_delay = 0;
int post_delay = 3;
int poll_interval = 0;
int eof_wait = -1;

// config/unixargs: polling, triggers, control strings
char poll_string[40] = "";
char poll_response[40] = "";
char poll_trigger[10] = "";
char delay_trigger[10] = "";
char poll_pcs[80] = "";
char poll_scs[80] = "";

// config/unixargs: filter
char filter_name[256] = "";
char filter_parms[256] = "";
char *const *filter_words = nullptr;
int filter_word_count = 0;

// config/unixargs: job identity
const char *PrinterName = nullptr;
char job_id_str[20] = "";
const char *job_id = nullptr;
char file_template[80] = "";
char logfile[80] = "";
const char *refused_keyword = nullptr;

// config/unixserv: printcap source and reader state. The printcap is the build's, or the file that
// the caller names in TPFEED_PRINTCAP (never for a set-user-ID run: secure_getenv gives nothing).
namespace {
// An empty TPFEED_PRINTCAP counts as unset, so the build's path is used. The pointer may lead into
// the environment itself, so changing the variable later can leave it stale until the next reset.
const char *chosen_printcap() {
  const char *named = secure_getenv("TPFEED_PRINTCAP");
  return named != nullptr && named[0] != '\0' ? named : TPFEED_PRINTCAP;
}
}  // namespace
// Runs during start-up, so the environment is read before main; initialisers in other source files
// must not count on the path being set yet.
const char *printcap_file = chosen_printcap();
FILE *printcapfp = nullptr;
long device_offset = 0;
long pc_pos = 0;
int pc_bol = 0;

// log/unixlog: job log
LogStream *logfileptr = nullptr;
char logname[80] = "";
const char *lfile = nullptr;
char error_header[16] = "FATAL ERROR - ";

// driver/tpfeed: job times
time_t timestamp = 0;
time_t connect_time = 0;
time_t finish_time = 0;

// driver/filter: streams and temporary files
FILE *fp = nullptr;
FILE *sfp = nullptr;
char tempfile[80] = "";
char header[80] = "";
char filter_inp[80] = "";
std::string filter_cmd;

// driver/transfer: data transfer
int64_t wtotal = 0;
int nap_time = 0;

// driver/poll: printer polling
char poll_actual[40] = {};
int poll_index = 0;
int poll_needed = 0;

// link/net, direct, queued: sockets, addresses, retry count
int conskt = -1;
int tcpskt = -1;
int udpskt = -1;
int attempt_number = 0;
sockaddr_in serv_tmp_addr = {};
sockaddr_in serv_udp_addr = {};
sockaddr_in host_tcp_addr = {};
sockaddr_in host_tmp_addr = {};
unsigned char queue_req[62] = {};
unsigned char statblk[70] = {};

// Only overwrites: it closes no stream or socket and deletes no file, so whoever opened them must
// be done with them first, or the handles are lost. Texts are cleared over their whole length,
// leaving no bytes of the previous job behind the NUL.
void reset_job_state() {
  target_address = 0;
  target_tport = 0;
  target_pport = 0;
  std::memset(target_service, 0, sizeof target_service);

  do_cap = 1;
  do_queue = TPFEED_DEFAULT_QUEUED;
  killlog = 1;
  binary_data = 0;
  binary_parm = 0;
  trust_complete = 1;
  verbose = 0;
  hexdump = TPFEED_DEFAULT_HEXDUMP;
  funny_filter = TPFEED_DEFAULT_FUNNY_FILTER;
  special_log = 0;

  max_connects = 0;
  connection_delay = 0;
  post_delay = 3;
  poll_interval = 0;
  eof_wait = -1;

  std::memset(poll_string, 0, sizeof poll_string);
  std::memset(poll_response, 0, sizeof poll_response);
  std::memset(poll_trigger, 0, sizeof poll_trigger);
  std::memset(delay_trigger, 0, sizeof delay_trigger);
  std::memset(poll_pcs, 0, sizeof poll_pcs);
  std::memset(poll_scs, 0, sizeof poll_scs);

  std::memset(filter_name, 0, sizeof filter_name);
  std::memset(filter_parms, 0, sizeof filter_parms);
  // These words belong to the previous job's argv; dropping the pointer keeps the next job from
  // reading an array that may be gone.
  filter_words = nullptr;
  filter_word_count = 0;

  PrinterName = nullptr;
  std::memset(job_id_str, 0, sizeof job_id_str);
  job_id = nullptr;
  std::memset(file_template, 0, sizeof file_template);
  std::memset(logfile, 0, sizeof logfile);
  refused_keyword = nullptr;

  // Reads the environment again, so a caller can change TPFEED_PRINTCAP between two jobs and have
  // the reset pick it up.
  printcap_file = chosen_printcap();
  printcapfp = nullptr;
  device_offset = 0;
  pc_pos = 0;
  pc_bol = 0;

  timestamp = 0;
  connect_time = 0;
  finish_time = 0;

  fp = nullptr;
  sfp = nullptr;
  std::memset(tempfile, 0, sizeof tempfile);
  std::memset(header, 0, sizeof header);
  std::memset(filter_inp, 0, sizeof filter_inp);
  filter_cmd.clear();

  wtotal = 0;
  nap_time = 0;

  std::memset(poll_actual, 0, sizeof poll_actual);
  poll_index = 0;
  poll_needed = 0;

  // -1 marks no socket, because 0 is a valid descriptor.
  conskt = -1;
  tcpskt = -1;
  udpskt = -1;
  attempt_number = 0;
  serv_tmp_addr = {};
  serv_udp_addr = {};
  host_tcp_addr = {};
  host_tmp_addr = {};
  std::memset(queue_req, 0, sizeof queue_req);
  std::memset(statblk, 0, sizeof statblk);
}
