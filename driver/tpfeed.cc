// The job driver: runs one print job from the opened log to the exit status, in a fixed order —
// command line, printcap lookup, summary, filter stage, connection, prefix string, polls, data,
// suffix string, delivery check, completion check, log disposal. Relies on every other module.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/command_line.h"
#include "config/printcap.h"
#include "config/settings.h"
#include "driver/cancel.h"
#include "driver/channel.h"
#include "driver/delivery.h"
#include "driver/filter.h"
#include "driver/poll.h"
#include "driver/printer_lock.h"
#include "driver/transfer.h"
#include "link/address.h"
#include "link/connect.h"
#include "link/direct.h"
#include "link/net.h"
#include "link/queued.h"
#include "link/retry.h"
#include "log/job_log.h"
#include "log/log_texts.h"
#include "util/clock.h"
#include "util/io.h"

namespace {

const char kRevision[] = "V4.03a";
const char kSystem[] = "SYSV ";
const char kSocket[] = "SOCK ";
// The banner's "LING=1" is the on flag of the sockets' linger option, not its time (they linger up
// to 32767 seconds, link/net.cc): the banner keeps its fixed form, which tools reading logs match.
const int kLinger = 1;
const char kInterface[] = "TCP/IP INTERFACE=SOCKETS";
const int kCheckHoldSeconds = 1;

const char kIndent[] = "         ";  // nine blanks before each summary line

const char kUsage[] =
    "Usage: tpfeed PRINTER JOBID [options...] [-unknown-flag filter parameters...]\n"
    "       tpfeed --help | -h | --version\n"
    "A print spooler's output filter: sends the job on standard input to the network print server\n"
    "of PRINTER's printcap entry (lp=PRINTER). JOBID goes to the server in queued mode; job=# makes\n"
    "it job=<process id>.\n"
    "Options:\n"
    "  NUMBER          the server's TCP port, e.g. 9100 (wins over tpfd_p=)\n"
    "  -ld             keep the job log after a successful job\n"
    "  -pc             no printcap search: PRINTER is the server's host name or address\n"
    "                  (IPv4, or IPv6 such as ::1 or [::1]; fe80::1%eth0 for a link-local one)\n"
    "  -q              queued mode off\n"
    "  -tc             check completion with a second connection after the job\n"
    "  -text           binary mode: data unchanged, end byte 0x04\n"
    "  text=enable     text mode: LF sent as LF CR, end byte form feed (the default)\n"
    "  mode=raw        raw mode: data unchanged, nothing added (mode=binary, mode=text: as above)\n"
    "  ps=STR pr=STR   poll string and the answer awaited\n"
    "  pi=N            poll time-out in seconds; negative polls before the data, positive after\n"
    "  pt=C dd=C       poll trigger and delay trigger characters in the data\n"
    "  cd=N            stability wait after connecting, in seconds (tpfd_cd= wins)\n"
    "  retry=N         N retries (N + 1 attempts); negative: no limit; default 399 (tpfd_retry= wins)\n"
    "  eof=N           seconds to wait for the server's close once every byte is acknowledged;\n"
    "                  0: the acknowledgement suffices; default 10\n"
    "  ct=N            seconds a connect waits for the server's answer; default 10\n"
    "  resetok=enable  a reset after the whole job was acknowledged counts as delivered\n"
    "  service=NAME    service name on the print server\n"
    "  phyport=N       physical port on the print server\n"
    "  filter=PATH     filter program run over the job\n"
    "  log=DIR         move the job log into DIR\n"
    "  lognm=PATH      move the job log to PATH\n"
    "The first flag that is none of these ends the options: every word after it goes to the filter.\n"
    "Exit status: 0 the server took the whole job; 1 a failure while connecting or sending, or a\n"
    "failed filter; 2 a failure before connecting, or the job was cancelled (before its data or\n"
    "cut during it).\n"
    "See tpfeed(8) and tpfeed-printcap(5).\n";

// "--help", "-h" or "--version" as the only argument: the answer on standard output, and no log.
void answer_help_or_version(int argc, char **argv) {
  if (argc != 2) return;
  const char *text = nullptr;
  char version[64];
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    text = kUsage;
  } else if (std::strcmp(argv[1], "--version") == 0) {
    std::snprintf(version, sizeof version, "tpfeed %s\n", kRevision);
    text = version;
  } else {
    return;
  }
  std::exit(write_all(STDOUT_FILENO, text, std::strlen(text)) < 0 ? 1 : 0);
}

// A cancel came after the first data byte and the delivery check has given the server what was
// left of its second. Every byte acknowledged after the whole job was sent: the job was printed,
// only its end was not confirmed (status 0). Otherwise the job was cut (status 2, the log kept; a
// cut during the data has said where): the line says whether its end (end-of-job byte, suffix
// string) reached the server.
void end_cancelled_job(bool cut_in_data, long left) {
  const char *sig = cancel_signal_name();
  const bool end_taken = left == 0 && transfer.end_lost == 0;
  if (!cut_in_data && end_taken) {
    log_step(
        "Received %s signal after the data: every byte was acknowledged; the end of the job was not "
        "confirmed\n",
        sig);
    close_data_socket();
    if (server_link.listen_socket >= 0) close(server_link.listen_socket);
    log_step("Remote print complete\n");
    log_close();
    if (settings.remove_log != 0) remove_own_log();
    std::exit(0);
  }
  char msg[200];
  int n = std::snprintf(msg, sizeof msg, "Received %s signal%s: ", sig, cut_in_data ? "" : " after the data");
  if (end_taken) {
    std::snprintf(msg + n, sizeof msg - static_cast<size_t>(n), "the end of the job reached the server");
  } else {
    char unacked[48] = "";
    if (left > 0) std::snprintf(unacked, sizeof unacked, ", %ld bytes not acknowledged", left);
    std::snprintf(msg + n, sizeof msg - static_cast<size_t>(n),
                  "the end of the job did not reach the server (connection aborted%s)", unacked);
    abort_on_close(server_link.data_socket);
  }
  exit_with_error(msg, 2);
}

}  // namespace

int main(int argc, char **argv) {
#ifdef TPFEED_QUEUE_MS_PER_SECOND
  set_queue_ms_per_second(TPFEED_QUEUE_MS_PER_SECOND);  // a test variant's faster queue waits
#endif
  answer_help_or_version(argc, argv);
  // The job dies with whoever started it: when that process is killed (a spooler's filter or
  // backend), this one gets a cancel, so nothing of the job is left behind. A parent gone already
  // (the new parent is someone else) is the same.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  init_log();  // also fills standard descriptors the process was started without
  open_channel();

  if (argc < 3) {
    std::fprintf(stderr, "Not enough parameters specified (%d vs. %d)\n", argc, 3);
    if (!log_on_stderr()) log_printf("Not enough parameters specified (%d vs. %d)\n", argc, 3);
    log_flush();
    std::exit(2);
  }

  parameter_search(argc, argv);

  set_job_start(time(nullptr));
  log_printf("In %s (REV=%s: %s%s LING=%d) %s", argv[0], kRevision, kSystem, kSocket, kLinger,
             ctime(&job_log.start) + 4);
  log_printf("%s\n", kInterface);

  if (settings.refused_keyword != nullptr) {
    place_log_from_command_line();  // the refused job's log is where the command line wants it
    char msg[120];
    std::snprintf(msg, sizeof msg, "value of %s too long", settings.refused_keyword);
    exit_with_error(msg, 2);
  }
  if (settings.refused_port != nullptr) {
    place_log_from_command_line();
    char msg[120];
    refused_port_text(msg, sizeof msg);
    exit_with_error(msg, 2);
  }

  if (get_server_info(settings.printer_name) == -1 || resolve_server(settings.printer_name) != kAddressSet)
    std::exit(2);
  complete_settings();

  // From here until the first byte of the job's data goes out, a cancel signal ends the job; a
  // connection that drops while the job writes to it ends the job with status 1.
  install_cancel_handler(kCancelEndsJob);
  install_sigpipe_handler();
  if (getppid() != parent) raise(SIGTERM);

  if (settings.queued == 0) log_printf("%sQueuing disabled. Connect delay %d.\n", kIndent, settings.connect_delay);
  if (settings.remove_log == 0) log_printf("%sLog disposal disabled\n", kIndent);
  log_printf("%sData output in %s mode\n", kIndent,
             settings.binary == kRawMode ? "raw"
             : settings.binary           ? "binary"
                                         : "text");
  if (settings.check_completion != 0) log_printf("%sVerification of completed transfer requested\n", kIndent);
  if (settings.max_connects > 0)
    log_printf("%s%s%d.\n", kIndent, kRetriesLine, settings.max_connects - 1);
  else
    log_printf("%s%sUnlimited\n", kIndent, kRetriesLine);

  lock_printer();

  if (settings.filter_name[0] != '\0') {
    process_filters();
  } else {
    streams.data = stdin;
  }

  char pport[32] = "";
  if (settings.physical_port != 0) std::snprintf(pport, sizeof pport, ", Phy_port: %d", ntohs(settings.physical_port));
  log_printf("%s%s%s, Port: %d%s\n", kIndent, kServerLine, target_text().c_str(), ntohs(settings.tcp_port), pport);
  if (settings.service[0] != '\0') log_printf("%sService name: %s\n", kIndent, settings.service);
  log_flush();

  if (connect_to_server() < 0) std::exit(1);

  log_step("%s\n", kConnectedLine);

  if (settings.prefix_string[0] != '\0') {
    log_step("Sending Prefix control string\n");
    if (write_all(server_link.data_socket, settings.prefix_string, std::strlen(settings.prefix_string)) < 0) {
      exit_with_error("Prefix write failed", 1);
    }
  }

  if (settings.pre_data_poll > 0) {
    log_step("Polling printer\n");
    if (poll_printer(settings.pre_data_poll) == -1) {
      write_error("printer poll failed");
      close(server_link.data_socket);
      std::exit(1);
    }
  }

  log_step("Sending Data...\n");
  const time_t data_start = time(nullptr);
  log_flush();
  // From the first data byte on, a cancel cuts the job: it ends as a job, in the time it has. A job
  // killed meanwhile resets the connection, so that the server never takes a cut job for a whole
  // one; the end of a delivered or cut job decides how the connection closes.
  set_cancel_phase(kCancelCutsJob);
  abort_on_close(server_link.data_socket);

  bool cut = false;
  if (streams.header != nullptr) {
    cut = send_data(streams.header) != 0;
    if (!cut && !pause_unless_cut(settings.post_delay)) cut = end_cut_stream() != 0;
  }
  if (!cut) cut = send_data(streams.data) != 0;

  if (!cut) {
    const time_t data_seconds = time(nullptr) - data_start;
    log_step("Transfer complete (%ld bytes in %ld seconds)\n", static_cast<long>(transfer.bytes_sent),
             static_cast<long>(data_seconds));
  }

  if (settings.suffix_string[0] != '\0') {
    if (!cut) log_step("Sending suffix control string\n");
    const SendEnd end =
        send_whole(server_link.data_socket, settings.suffix_string, std::strlen(settings.suffix_string));
    if (end == SendEnd::kFailed && !job_cut()) exit_with_error("Suffix write failed", 1);
    if (end != SendEnd::kSent) transfer.end_lost = 1;
  }

  std::fclose(streams.data);
  streams.data = nullptr;
  if (streams.header != nullptr) {
    std::fclose(streams.header);
    streams.header = nullptr;
  }
  remove_temporary_files();

  if (!job_cut() && settings.post_data_poll > 0 && poll_printer(settings.post_data_poll) == -1) {
    exit_with_error("printer poll failed", 1);
  }

  // The job counts as printed only once the server has taken every byte of it.
  if (!job_cut()) log_step("%s\n", kDeliveryCheckLine);  // a cut job's check only closes what was cut
  long cut_left = 0;
  const int delivery = check_delivery(server_link.data_socket, settings.eof_wait, settings.reset_ok > 0, &cut_left);
  if (delivery < 0) std::exit(1);
  if (delivery > 0) end_cancelled_job(cut, cut_left);

  if (close(server_link.data_socket) != 0) {
    write_error("conskt close failed");
    if (server_link.listen_socket >= 0) close(server_link.listen_socket);
    std::exit(0);
  }
  server_link.data_socket = -1;

  if (settings.queued != 0 && close(server_link.listen_socket) != 0) write_error("tcpskt close failed");

  if (settings.check_completion != 0) {
    // The job is sent and its outcome settled: the check gets a few attempts (the command line's
    // retry= when it gives a count), never the job's budget of hours.
    reset_failures(settings.check_connects);
    // The job is sent: a cancel now ends the check, not the job.
    set_cancel_phase(kCancelEndsCheck);
    log_step("Attempting completion check connection\n");
    if (connect_direct() == 0) {  // the check's connection is a direct one, also in queued mode
      sleep(kCheckHoldSeconds);
      close_data_socket();
    }
  }

  log_step("Remote print complete\n");
  log_close();
  if (settings.remove_log != 0) remove_own_log();
  return 0;
}
