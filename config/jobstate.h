// The process-wide job settings and job state, all in one place, grouped by the module that owns them.
// Every module reads and writes these by name; nothing here has behaviour of its own except the reset
// used by unit tests. Texts of N bytes hold N-1 characters and a NUL.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

struct LogStream;

// ---- config/unixargs: server target --------------------------------------------------------
extern uint32_t target_address;    // IPv4 address, network byte order; initial 0
extern uint16_t target_tport;      // TCP port, network byte order; initial 0 (none given)
extern uint16_t target_pport;      // physical port, network byte order; initial 0 (none)
extern char target_service[80];    // service name; initial ""

// ---- config/unixargs: modes and flags --------------------------------------------------------
extern int do_cap;          // 1: search the printcap; 0: the printer name is the server's host
extern int do_queue;        // queued mode; initial from the build (off in the shipped build)
extern int killlog;         // 1: delete the job log at the normal end
extern int binary_data;     // 0: text mode, 1: binary mode
extern int binary_parm;     // 1: the command line chose the data mode
extern int trust_complete;  // 1: trust the transfer; 0: verify with a second connection
extern int verbose;         // dump queue datagrams into the log
extern int hexdump;         // dump every data block into the log; initial from the build
extern int funny_filter;    // filter header and data parts separately; initial from the build
extern int special_log;     // 1: the command line carried "lognm="

// ---- config/unixargs: counts and delays ------------------------------------------------------
extern int max_connects;      // attempts allowed (retries + 1); 0 = not set (400 is used), negative = no limit
extern int connection_delay;  // seconds of the stability wait after connecting
extern int post_delay;        // seconds between the header stream and the data stream; initial 3
extern int poll_interval;     // poll time-out in seconds; its sign picks pre- or post-data poll
// Seconds the delivery check waits for the server to close once it has acknowledged every byte;
// 0 = the acknowledgement suffices; -1 = not set (10 is used).
extern int eof_wait;

// ---- config/unixargs: polling, triggers, control strings -------------------------------------
extern char poll_string[40];    // sent to poll the printer
extern char poll_response[40];  // expected answer
extern char poll_trigger[10];   // first character: poll trigger byte
extern char delay_trigger[10];  // first character: delay trigger byte
extern char poll_pcs[80];       // prefix control string
extern char poll_scs[80];       // suffix control string

// ---- config/unixargs: filter ---------------------------------------------------------------
extern char filter_name[256];   // filter command (a readable file); non-empty turns the filter on
extern char filter_parms[256];  // " word word ..." (each word preceded by one blank)
// The filter-parameter words as the command line gave them (argv entries), so that each one can
// be handed to the shell as exactly one word. Empty when filter_parms came from nowhere.
extern char *const *filter_words;
extern int filter_word_count;

// ---- config/unixargs: job identity -----------------------------------------------------------
extern const char *PrinterName;  // argv[1]
extern char job_id_str[20];      // "job=<pid>" when argv[2] is "job=#"
extern const char *job_id;       // argv[2] or job_id_str
extern char file_template[80];   // "log=" value; "/tmp" at the start of the parse
extern char logfile[80];         // "lognm=" value
// A keyword whose value did not fit its destination; the job is refused after the banner.
extern const char *refused_keyword;

// ---- config/unixserv: printcap source and reader state ---------------------------------------
extern const char *printcap_file;  // path of the printcap file (build setting TPFEED_PRINTCAP)
extern FILE *printcapfp;           // open printcap during the lookup
extern long device_offset;         // offset of the line where the found entry starts
extern long pc_pos;                // bytes consumed by the printcap reader
extern int pc_bol;                 // the reader stands at the beginning of a line

// ---- log/unixlog: job log ---------------------------------------------------------------------
extern LogStream *logfileptr;   // the log stream every module writes to
extern char logname[80];        // current path of the log file; initial ""
extern const char *lfile;       // unique base name "/tmp/tpfdXXXXXX" of this job
extern char error_header[16];   // "FATAL ERROR - "

// ---- driver/tpfeed: job times (seconds since the epoch; 64-bit here) ---------------------------
extern time_t timestamp;     // start of the job; base of every log stamp
extern time_t connect_time;  // start of the data phase
extern time_t finish_time;   // end of the data phase, then its duration

// ---- driver/filter: streams and temporary files ----------------------------------------------
extern FILE *fp;                // data stream: standard input or the filtered data file
extern FILE *sfp;               // header stream of funny filter mode, or null
extern char tempfile[80];       // "<lfile>.tmp"; empty while no filter has run
extern char header[80];         // "<lfile>.hdr" (funny filter mode)
extern char filter_inp[80];     // "<lfile>.inp" (funny filter mode)
extern std::string filter_cmd;  // the command handed to the shell, held whole

// ---- driver/transfer: data transfer ----------------------------------------------------------
extern int64_t wtotal;  // data bytes sent on conskt (64-bit so large jobs report right)
extern int nap_time;    // 1 when the delay trigger ended the block

// ---- driver/poll: printer polling ------------------------------------------------------------
extern char poll_actual[40];  // response window, oldest byte first
extern int poll_index;        // bytes now in the window
extern int poll_needed;       // length of poll_response

// ---- link/net, direct, queued: sockets, addresses, retry count -------------------------------
extern int conskt;          // data connection; -1 while there is none
extern int tcpskt;          // listening socket of queued mode; -1 while there is none
extern int udpskt;          // datagram socket of queued mode; -1 while there is none
extern int attempt_number;  // failures counted so far in the job
extern sockaddr_in serv_tmp_addr;  // server TCP address; sender of each received datagram
extern sockaddr_in serv_udp_addr;  // server queue address (port 2049)
extern sockaddr_in host_tcp_addr;  // local listening address
extern sockaddr_in host_tmp_addr;  // peer of the accepted connection
extern unsigned char queue_req[62];  // queue request datagram
extern unsigned char statblk[70];    // status block datagram

// Puts every variable above back to its initial value (unit tests run many jobs in one process).
void reset_job_state();
