// The job's settings: what the command line gives (config/command_line), the printcap entry
// completes (config/printcap) and the server's address made of them (link/address); then
// complete_settings() decides every value derived from them once, for the job and the checker
// alike. From then on they are read-only: nothing writes them but a reset, which is one assignment
// of a fresh JobSettings. Texts of N bytes hold N-1 characters and a NUL. Relies on the job log
// (whether it must be kept).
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
// retries), seconds the delivery check waits for the server's close, and seconds a connect waits
// for the server's answer.
inline constexpr int kJobDefaultAttempts = 400;
inline constexpr int kJobDefaultEofWait = 10;
// Attempts of the completion check, which only confirms a job already sent, unless the command
// line's retry= gives a count.
inline constexpr int kCheckDefaultAttempts = 3;
inline constexpr int kJobDefaultConnectTimeout = 10;

// The data modes (JobSettings::binary): text (LF sent as LF CR, a form feed at the end), binary
// (unchanged, 0x04 at the end) and raw (unchanged, nothing added).
inline constexpr int kTextMode = 0;
inline constexpr int kBinaryMode = 1;
inline constexpr int kRawMode = 2;

struct JobSettings {
  // Server target.
  char server_host[80] = "";    // the printcap's tpfd_n= as written; "": the printer name names the server
  uint32_t server_address = 0;  // IPv4 address, network byte order
  // An IPv6 server: server_address6 has the family AF_INET6 (port 0; the interface of a link-local
  // address in its scope) and server_text the address as written, for the log; server_address is
  // then not used. All zero and "" for an IPv4 server.
  sockaddr_in6 server_address6 = {};
  char server_text[64] = "";
  uint16_t tcp_port = 0;       // TCP port, network byte order; 0 = none given
  uint16_t physical_port = 0;  // physical port, network byte order; 0 = none
  char service[80] = "";       // service name

  // Modes and flags.
  int use_printcap = 1;                  // 0: the printer name is the server's host (-pc)
  int queued = kBuildQueued;             // queued mode
  int remove_log = 1;                    // delete the job log at the normal end
  int binary = 0;                        // kTextMode, kBinaryMode or kRawMode (non-zero: no conversion)
  int mode_from_command_line = 0;        // the command line chose the data mode
  int check_completion = 0;              // open a second connection after the job to confirm it
  int dump_datagrams = 0;                // dump queue datagrams into the log
  int hexdump = kBuildHexdump;           // dump every data block into the log
  int funny_filter = kBuildFunnyFilter;  // filter header and data parts separately
  int log_name_given = 0;                // the command line carried "lognm="

  // Counts and delays.
  int max_connects = 0;           // attempts allowed (retries + 1); 0 = not set (400 is used), negative = no limit
  int command_line_connects = 0;  // the command line's retry= as attempts, like max_connects; 0 = not given
  int check_connects = 0;         // attempts of the completion check (complete_settings: retry= or 3)
  int connect_delay = 0;          // seconds of the stability wait after connecting
  int post_delay = 3;             // seconds between the header stream and the data stream
  int poll_interval = 0;          // poll time-out in seconds; its sign picks pre- or post-data poll
  // Seconds the delivery check waits for the server to close once it has acknowledged every byte;
  // 0 = the acknowledgement suffices; -1 = not set (10 is used).
  int eof_wait = -1;
  // Seconds a connect attempt waits for the server's answer before it counts as failed; 0 = as
  // long as the system tries; -1 = not set (10 is used).
  int connect_timeout = -1;
  // 1: a reset that comes after the server acknowledged every byte counts as delivered; -1 = not
  // set (0 is used).
  int reset_ok = -1;

  // Decided by complete_settings() from the settings above: the seconds each poll waits for the
  // answer before it asks again, 0 where there is no such poll. A negative pi= polls before the
  // data, a positive one after it; a poll trigger polls in the data instead (2 s when pi= is 0);
  // with a delay trigger but no poll trigger a poll after the data comes too, as with a positive
  // pi= (again 2 s when pi= is 0).
  int pre_data_poll = 0;
  int trigger_poll = 0;
  int post_data_poll = 0;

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
  const char *job_id = "";             // argv[2] or job_id_text
  char log_folder[80] = "/tmp";        // "log=" value
  char log_name[80] = "";              // "lognm=" value
  // A keyword whose value did not fit its destination; the job is refused after the banner.
  const char *refused_keyword = nullptr;
  // A port word outside 0 to 65535 (the port word or "phyport=..."); the job is refused likewise.
  const char *refused_port = nullptr;
};

extern JobSettings settings;

// The seconds a poll time-out of interval gives, whatever its sign (INT_MIN gives INT_MAX).
int poll_seconds(int interval);
// Decides what the command line and the printcap left open, once, after the printcap lookup: the
// attempts (kJobDefaultAttempts) and the delivery check's wait (kJobDefaultEofWait) when neither
// set them, the polls' seconds and places, and a log kept whatever -ld says when it has no name of
// its own. Calling it again changes nothing.
void complete_settings();
