// The job driver: runs one print job from the opened log to the exit status, in a fixed order —
// command line, printcap lookup, summary, filter stage, connection, prefix string, polls, data,
// suffix string, delivery check, completion check, log disposal. Relies on every other module.
#include <unistd.h>

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/jobstate.h"
#include "config/unixargs.h"
#include "config/unixserv.h"
#include "driver/cancel.h"
#include "driver/delivery.h"
#include "driver/filter.h"
#include "driver/poll.h"
#include "driver/transfer.h"
#include "link/connect.h"
#include "link/net.h"
#include "link/queued.h"
#include "log/unixlog.h"
#include "util/clock.h"
#include "util/io.h"

namespace {

const char kRevision[] = "V4.03a";
const char kSystem[] = "SYSV ";
const char kSocket[] = "SOCK ";
const int kLinger = 1;
const char kInterface[] = "TCP/IP INTERFACE=SOCKETS";
const int kDefaultConnects = 400;
const int kDefaultEofWait = 10;  // seconds the delivery check waits for the server's close
const int kCheckHoldSeconds = 1;

const char kIndent[] = "         ";  // nine blanks before each summary line

}  // namespace

int main(int argc, char **argv) {
#ifdef TPFEED_QUEUE_MS_PER_SECOND
  set_queue_ms_per_second(TPFEED_QUEUE_MS_PER_SECOND);  // a test variant's faster queue waits
#endif
  init_log();  // also fills standard descriptors the process was started without

  if (argc < 3) {
    std::fprintf(stderr, "Not enough parameters specified (%d vs. %d)\n", argc, 3);
    if (!log_on_stderr()) log_printf("Not enough parameters specified (%d vs. %d)\n", argc, 3);
    log_flush();
    std::exit(2);
  }

  parameter_search(argc, argv);

  timestamp = time(nullptr);
  log_printf("In %s (REV=%s: %s%s LING=%d) %s", argv[0], kRevision, kSystem, kSocket, kLinger,
             ctime(&timestamp) + 4);
  log_printf("%s\n", kInterface);

  if (refused_keyword != nullptr) {
    place_log_from_command_line();  // the refused job's log is where the command line wants it
    char msg[120];
    std::snprintf(msg, sizeof msg, "value of %s too long", refused_keyword);
    exit_with_error(msg, 2);
  }

  if (get_server_info(PrinterName) == -1) std::exit(2);

  // From here until the first byte of the job's data goes out, a cancel signal ends the job.
  install_cancel_handler(kCancelEndsJob);

  if (max_connects == 0) max_connects = kDefaultConnects;
  if (eof_wait < 0) eof_wait = kDefaultEofWait;

  if (do_queue == 0) log_printf("%sQueuing disabled. Connect delay %d.\n", kIndent, connection_delay);
  if (killlog == 0) log_printf("%sLog disposal disabled\n", kIndent);
  log_printf("%sData output in %s mode\n", kIndent, binary_data ? "binary" : "text");
  if (trust_complete == 0) log_printf("%sVerification of completed transfer requested\n", kIndent);
  if (max_connects > 0)
    log_printf("%sMax Retries: %d.\n", kIndent, max_connects - 1);
  else
    log_printf("%sMax Retries: Unlimited\n", kIndent);

  if (filter_name[0] != '\0') {
    process_filters();
  } else {
    fp = stdin;
  }
  // The data is read in large pieces; what goes onto the connection is still one block at a time.
  static char data_buffer[64 * 1024];
  std::setvbuf(fp, data_buffer, _IOFBF, sizeof data_buffer);

  const unsigned char *a = reinterpret_cast<const unsigned char *>(&target_address);
  char pport[32] = "";
  if (target_pport != 0) std::snprintf(pport, sizeof pport, ", Phy_port: %d", ntohs(target_pport));
  log_printf("%sConnecting to Server: %d.%d.%d.%d, Port: %d%s\n", kIndent, a[0], a[1], a[2], a[3],
             ntohs(target_tport), pport);
  if (target_service[0] != '\0') log_printf("%sService name: %s\n", kIndent, target_service);
  log_flush();

  if (connect_to_server() < 0) std::exit(1);

  log_step("Connection Established\n");

  if (poll_pcs[0] != '\0') {
    log_step("Sending Prefix control string\n");
    if (write_all(conskt, poll_pcs, std::strlen(poll_pcs)) < 0) {
      exit_with_error("Prefix write failed", 1);
    }
  }

  if (poll_interval < 0 && poll_trigger[0] == '\0') {
    log_step("Polling printer\n");
    if (poll_printer(poll_interval == INT_MIN ? INT_MAX : -poll_interval) == -1) {
      write_error("printer poll failed");
      close(conskt);
      std::exit(1);
    }
  }

  log_step("Sending Data...\n");
  connect_time = time(nullptr);
  log_flush();
  // From the first data byte on, the job is never cut short by a cancel.
  set_cancel_phase(kCancelHeldOff);

  if (sfp != nullptr) {
    send_data(sfp);
    sleep_fully(post_delay);
  }
  send_data(fp);

  finish_time = time(nullptr);
  finish_time -= connect_time;
  log_step("Transfer complete (%ld bytes in %ld seconds)\n", static_cast<long>(wtotal),
             static_cast<long>(finish_time));

  if (poll_scs[0] != '\0') {
    log_step("Sending suffix control string\n");
    if (write_all(conskt, poll_scs, std::strlen(poll_scs)) < 0) {
      exit_with_error("Suffix write failed", 1);
    }
  }

  std::fclose(fp);
  fp = nullptr;
  if (sfp != nullptr) {
    std::fclose(sfp);
    sfp = nullptr;
  }
  remove_temporary_files();

  if (poll_interval > 0 && poll_trigger[0] == '\0' && poll_printer(poll_interval) == -1) {
    exit_with_error("printer poll failed", 1);
  }

  // The job counts as printed only once the server has taken every byte of it.
  if (check_delivery(conskt, eof_wait) != 0) std::exit(1);

  if (close(conskt) != 0) {
    write_error("conskt close failed");
    if (tcpskt >= 0) close(tcpskt);
    std::exit(0);
  }
  conskt = -1;

  if (do_queue != 0 && close(tcpskt) != 0) write_error("tcpskt close failed");

  if (trust_complete == 0) {
    attempt_number = 0;
    do_queue = 0;
    // The job is sent: a cancel now ends the check, not the job.
    set_cancel_phase(kCancelEndsCheck);
    log_step("Attempting completion check connection\n");
    if (connect_to_server() == 0) {
      sleep(kCheckHoldSeconds);
      close(conskt);
      conskt = -1;
    }
  }

  log_step("Remote print complete\n");
  log_close();
  if (killlog != 0) remove_own_log();
  return 0;
}
