// The job's settings: what the command line gives (config/command_line) and the printcap entry
// completes (config/printcap). Besides them only these write: the server's address (link/address),
// the log that must be kept when it could not get a name of its own (log/job_log), and the job
// driver's own steps (the defaults of the counts, the trigger poll's time-out, the completion
// check's direct connection); every other module only reads them. Nothing here has behaviour; a
// reset is one assignment of a fresh JobSettings. Texts of N bytes hold N-1 characters and a NUL.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// The defaults chosen when the program is built (queued mode, funny filter mode, data dumps, the
// printcap path), compiled into each program variant.
extern const int kBuildQueued;
extern const int kBuildFunnyFilter;
extern const int kBuildHexdump;
extern const char kBuildPrintcap[];

// What a job uses where neither the command line nor the printcap sets it: attempts in all (399
// retries) and seconds the delivery check waits for the server's close.
inline constexpr int kJobDefaultAttempts = 400;
inline constexpr int kJobDefaultEofWait = 10;

struct JobSettings {
  // Server target.
  uint32_t server_address = 0;  // IPv4 address, network byte order
  // An IPv6 server: server_address6 has the family AF_INET6 (port 0; the interface of a link-local
  // address in its scope) and server_text the address as written, for the log; server_address is
  // then not used. All zero and "" for an IPv4 server.
  sockaddr_in6 server_address6 = {};
  char server_text[64] = "";
  uint16_t tcp_port = 0;        // TCP port, network byte order; 0 = none given
  uint16_t physical_port = 0;   // physical port, network byte order; 0 = none
  char service[80] = "";        // service name

  // Modes and flags.
  int use_printcap = 1;            // 0: the printer name is the server's host (-pc)
  int queued = kBuildQueued;       // queued mode
  int remove_log = 1;              // delete the job log at the normal end
  int binary = 0;                  // 0: text mode, 1: binary mode
  int mode_from_command_line = 0;  // the command line chose the data mode
  int check_completion = 0;        // open a second connection after the job to confirm it
  int dump_datagrams = 0;          // dump queue datagrams into the log
  int hexdump = kBuildHexdump;     // dump every data block into the log
  int funny_filter = kBuildFunnyFilter;  // filter header and data parts separately
  int log_name_given = 0;          // the command line carried "lognm="

  // Counts and delays.
  int max_connects = 0;     // attempts allowed (retries + 1); 0 = not set (400 is used), negative = no limit
  int connect_delay = 0;    // seconds of the stability wait after connecting
  int post_delay = 3;       // seconds between the header stream and the data stream
  int poll_interval = 0;    // poll time-out in seconds; its sign picks pre- or post-data poll
  // Seconds the delivery check waits for the server to close once it has acknowledged every byte;
  // 0 = the acknowledgement suffices; -1 = not set (10 is used).
  int eof_wait = -1;
  // What a cancel during the data does: 1 (cancel=finish) lets the job go on while the server
  // takes data, and cuts it once the server has taken no byte for 10 seconds; 0 or -1 (not set)
  // cuts it at once.
  int cancel_finish = -1;

  // Polling, triggers, control strings.
  char poll_string[40] = "";    // sent to poll the printer
  char poll_response[40] = "";  // expected answer
  char poll_trigger[10] = "";   // first character: poll trigger byte
  char delay_trigger[10] = "";  // first character: delay trigger byte
  char prefix_string[80] = "";  // sent before the job's data
  char suffix_string[80] = "";  // sent after the job's data

  // Filter.
  char filter_name[256] = "";   // filter command (a readable file); non-empty turns the filter on
  char filter_parms[256] = "";  // " word word ..." (each word preceded by one blank)
  // The filter-parameter words as the command line gave them (argv entries), so that each one can
  // be handed to the shell as exactly one word. Empty when filter_parms came from nowhere.
  char *const *filter_words = nullptr;
  int filter_word_count = 0;

  // Job identity.
  const char *printer_name = nullptr;  // argv[1]
  char job_id_text[20] = "";           // "job=<pid>" when argv[2] is "job=#"
  const char *job_id = nullptr;        // argv[2] or job_id_text
  char log_folder[80] = "";            // "log=" value; "/tmp" at the start of the parse
  char log_name[80] = "";              // "lognm=" value
  // A keyword whose value did not fit its destination; the job is refused after the banner.
  const char *refused_keyword = nullptr;
};

extern JobSettings settings;
