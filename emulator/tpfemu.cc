// tpfemu: a small print-server emulator for trying tpfeed out and testing it. It listens on a
// TCP port of a loopback address, records what each connection sends, can answer a poll string,
// can misbehave on purpose (a fault for each connection), and prints one summary line per
// connection; in queued mode it also takes queue requests on UDP, answers them by a script and
// connects back. The TCP side lives in tcp_sink, the queued side in queued; this file holds the
// options and the event loop, which waits on every socket at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/queued.h"
#include "emulator/tcp_sink.h"
#include "util/clock.h"

namespace {

// Turns the command line into sink options and a queue script, starts the TCP side and, with -Q,
// the UDP side, then runs both from one loop in a single thread. Each round collects the
// descriptors of both, waits in ppoll, hands each ready one back to the side it came from and lets
// the queue side make its due connections. The loop ends on a stop signal, on enough finished
// connections, when time runs out or when the wait fails; both sides are then stopped in a fixed
// order. The signal handler talks to the loop only through this variable, where 0 means keep
// running.
volatile sig_atomic_t stop_signal = 0;

// Only stores the number, since little else is allowed inside a signal handler. The loop tests it,
// and main prints it at the end.
void on_stop(int sig) { stop_signal = sig; }

// Goes to standard output for -h, with exit status 0, and to standard error for a wrong command
// line, with status 2.
void usage(FILE *to) {
  std::fprintf(to,
               "usage: tpfemu [-a ADDRESS] [-p PORT] [-w PORTFILE] [-o FILE | -d DIR]\n"
               "              [-P POLL -R RESPONSE] [-F FAULTS] [-Q SCRIPT [-u PORT]] [-n COUNT]\n"
               "              [-t SECONDS]\n"
               "Emulates a network print server on a loopback address and records what each\n"
               "connection sends. Prints one summary line per connection and per queue request.\n"
               "  -a ADDRESS   loopback address (127.x.x.x) to serve on; 127.0.0.1 by default\n"
               "  -p PORT      TCP port to listen on; 0 (the default) picks a free one\n"
               "  -w PORTFILE  write the TCP port number into PORTFILE once listening\n"
               "  -o FILE      write what the connections receive into FILE, one after the other\n"
               "  -d DIR       write what each connection receives into DIR/conn-N.bin, and in\n"
               "               queued mode each queue request N and the blocks sent for it into\n"
               "               DIR/request-N.bin, DIR/answer-N.bin and DIR/report-N.bin\n"
               "  -P POLL      poll string to watch for (taken byte for byte)\n"
               "  -R RESPONSE  sent back each time POLL has been received\n"
               "  -F FAULTS    misbehave on the connections, in the order they come: one fault for\n"
               "               each, separated by commas; connections after the last are ok:\n"
               "                 ok          read everything, close at the job's end\n"
               "                 greet:TEXT  send TEXT at once (a greeting), then as ok\n"
               "                 close       close at once\n"
               "                 reset       reset at once\n"
               "                 close:N     read N bytes, then close (with bytes unread, the\n"
               "                             system resets the connection)\n"
               "                 reset:N     read N bytes, then reset\n"
               "                 pollclose   close as soon as POLL has come in (needs -P)\n"
               "                 urgent      send one urgent (out-of-band) byte at once, then as ok\n"
               "                 stall:N     read N bytes, then stop reading for good (a printer\n"
               "                             out of paper); stall:N:S reads again after S seconds\n"
               "                 noclose     read everything, but never close after the job's end;\n"
               "                             the connection ends when tpfemu stops\n"
               "  -Q SCRIPT    queued mode: take queue requests on UDP and answer them by SCRIPT,\n"
               "               one or more of these steps separated by commas:\n"
               "                 queued    queued (report type 40), then connect back at once from\n"
               "                           ADDRESS to the port named in the request (tried again\n"
               "                           for 10 seconds while it is refused)\n"
               "                 once      queued, then one try to connect back, right after the\n"
               "                           answer and never again\n"
               "                 reject:N  rejected (type 80) with reason N (0 to 255)\n"
               "                 info      queued, then an informational report (type 0) and no\n"
               "                           connection back, so the job asks again\n"
               "                 deleted   queued, then deleted by the operator (type c0) and no\n"
               "                           connection back, so the job connects directly\n"
               "                 silent    no answer\n"
               "               The first step answers a job's first request (a job is known by\n"
               "               its host name and job id), the next its next one; the last step\n"
               "               answers all later ones, except that after info the job is\n"
               "               queued. A request that is not 62 bytes long is rejected with\n"
               "               reason 15, one that names no port to connect back to with 19.\n"
               "  -u PORT      UDP port for queue requests: 2049 by default (the one tpfeed\n"
               "               sends to); 0 picks a free one, shown on the start line\n"
               "  -n COUNT     stop once COUNT connections have ended\n"
               "  -t SECONDS   stop after SECONDS seconds (exit status 1)\n"
               "  -h           show this help\n"
               "Stops on SIGTERM or SIGINT as well. Exit status 0, or 1 when it could not start\n"
               "or its time ran out, 2 for a bad option.\n");
}

// An option's value that cannot be used: said, and the exit status for it.
int refused(const char *what, const char *value) {
  std::fprintf(stderr, "tpfemu: bad %s %s\n", what, value);
  return 2;
}

// pollclose waits for the poll string, so it needs one.
bool needs_poll(const SinkOptions &opt) {
  if (!opt.poll.empty()) return false;
  // A single pollclose anywhere in the list is enough, even if no connection ever gets that far.
  for (const Fault &f : opt.faults)
    if (f.kind == Fault::kPollClose) return true;
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  SinkOptions opt;
  // These are long because parse_count writes a long; the ranges checked below make the later
  // casts to uint16_t exact. A 0 means a free port for port, and no limit for count and limit.
  long port = 0, udp_port = 2049, count = 0, limit = 0;
  std::string port_file;
  in_addr address;
  address.s_addr = htonl(INADDR_LOOPBACK);
  bool queued = false, udp_port_set = false;
  std::vector<QueueStep> script;
  int c;
  while ((c = getopt(argc, argv, "a:p:w:o:d:P:R:F:Q:u:n:t:h")) != -1) {
    switch (c) {
      case 'F':
        // parse_list replaces the whole list, so a second -F overrides the first instead of adding
        // to it.
        if (!parse_faults(optarg, &opt.faults)) return refused("faults", optarg);
        break;
      case 'a':
        // Loopback only: the emulator never serves the network.
        if (inet_pton(AF_INET, optarg, &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
          return refused("loopback address", optarg);
        break;
      case 'Q':
        if (!parse_queue_script(optarg, &script)) return refused("queue script", optarg);
        queued = true;
        break;
      case 'u':
        if (!parse_count(optarg, 0, 65535, &udp_port)) return refused("UDP port", optarg);
        // Remembered apart from the value, because -u 2049 gives the same number as the default
        // and must still be refused without -Q.
        udp_port_set = true;
        break;
      case 'p':
        if (!parse_count(optarg, 0, 65535, &port)) return refused("port", optarg);
        break;
      case 'w':
        port_file = optarg;
        break;
      case 'o':
        opt.out_file = optarg;
        break;
      case 'd':
        opt.out_dir = optarg;
        break;
      case 'P':
        opt.poll = optarg;
        break;
      case 'R':
        opt.response = optarg;
        break;
      case 'n':
        // Starts at 1, because a count of 0 stands for no limit in the loop.
        if (!parse_count(optarg, 1, 1000000, &count)) return refused("connection count", optarg);
        break;
      case 't':
        if (!parse_count(optarg, 1, 86400L * 366, &limit)) return refused("time limit", optarg);
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  // Checked after all options are read, so their order does not matter. Refused are stray
  // arguments, -o together with -d, -R without -P, -u without -Q, and pollclose without -P. An
  // option given an empty value counts as not given here.
  if (optind != argc || (!opt.out_file.empty() && !opt.out_dir.empty()) ||
      (!opt.response.empty() && opt.poll.empty()) || (udp_port_set && !queued) || needs_poll(opt)) {
    usage(stderr);
    return 2;
  }

  // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // The stop signals are blocked except inside the wait, so none is lost between two waits.
  sigset_t stops, during_wait;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocking comes before the handlers are installed, so a signal during start-up stays pending
  // until the first wait. The old mask lands in during_wait, and the two stop signals are then
  // taken out of it, so they get through there even if the parent process had them blocked.
  sigprocmask(SIG_BLOCK, &stops, &during_wait);
  sigdelset(&during_wait, SIGTERM);
  sigdelset(&during_wait, SIGINT);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, ip, sizeof ip);
  // Must be declared before queue, which keeps a reference to it: locals are destroyed in reverse
  // order, so the queue side goes first.
  TcpSink tcp(opt);
  if (tcp.start(address.s_addr, static_cast<uint16_t>(port)) != 0) return 1;
  // Built in either case but started only with -Q. It shares the -d folder with the TCP side;
  // without -d the name is empty and no blocks are saved.
  QueueServer queue(script, tcp, opt.out_dir);
  if (queued && queue.start(address.s_addr, static_cast<uint16_t>(udp_port)) != 0) return 1;
  // Printed only once the sockets are bound, and flushed, so a script may wait for this line and
  // then connect. The port comes from the socket, since the option may have been 0.
  std::printf("tpfemu: listening on %s port %u\n", ip, static_cast<unsigned>(tcp.port()));
  if (queued) std::printf("tpfemu: queue requests on %s UDP port %u\n", ip, static_cast<unsigned>(queue.port()));
  std::fflush(stdout);
  if (!port_file.empty()) {
    // Written under another name first, so a reader never sees half a number.
    std::string part = port_file + ".part";
    char text[16];
    int len = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(tcp.port()));
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link; the mode 0600
    // applies only when the file is created.
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, text, static_cast<size_t>(len)) == len;
    // Closes the file even after a failed write, and treats an error from close as a failed write
    // too, as some are reported only then.
    if (fd >= 0 && close(fd) != 0) ok = false;
    // rename replaces an existing file in one step, so a reader finds either the old content or
    // the full number.
    if (!ok || std::rename(part.c_str(), port_file.c_str()) != 0) {
      std::fprintf(stderr, "tpfemu: cannot write %s\n", port_file.c_str());
      return 1;
    }
  }

  // Counted from here, after start-up, on the monotonic clock, so a change of the system time does
  // not move it.
  double deadline = limit > 0 ? monotonic_seconds() + static_cast<double>(limit) : 0;
  int status = 0;
  // Tested between rounds only. Several connections may end within one round, so more than count
  // can have finished when the loop stops.
  while (stop_signal == 0 && (count == 0 || tcp.finished() < count)) {
    // Built anew each round, because connections come, end and start or stop resting in between.
    std::vector<pollfd> fds;
    tcp.add_pollfds(fds);
    // Marks where the queue side's entries begin. With the listening socket and two connections it
    // is 3, so indexes 0 to 2 belong to the TCP side and the rest to the queue side.
    const size_t tcp_fds = fds.size();
    queue.add_pollfds(fds);
    // Waits at most a second even when nothing is due: a stalled connection is hidden from ppoll,
    // so only a new round can notice that its pause is over.
    struct timespec wait_for = {1, 0};
    int due = queue.due_in_ms();
    // A due time of 250 ms gives 250000000 ns. Values from 1000 up keep the one-second wait, which
    // also keeps tv_nsec below a full second, as ppoll requires.
    if (due >= 0 && due < 1000) wait_for = {0, static_cast<long>(due) * 1000000L};
    if (deadline > 0) {
      double left = deadline - monotonic_seconds();
      // Leaving by break still passes through the stops below, so open connections get their
      // summary lines before the exit with status 1.
      if (left <= 0) {
        std::printf("tpfemu: time limit of %ld seconds reached\n", limit);
        status = 1;
        break;
      }
      double wait_s = static_cast<double>(wait_for.tv_sec) + static_cast<double>(wait_for.tv_nsec) / 1e9;
      // Shortens the wait to the time left: 0.3 s becomes 300000000 ns. As wait_s is at most 1,
      // left is below 1 here and fits into tv_nsec.
      if (left < wait_s) wait_for = {0, static_cast<long>(left * 1e9)};
    }
    // Swaps the signal mask and starts waiting as one step. With a separate unblock, a signal
    // arriving just before the wait would be handled, yet the wait would still run its full time.
    int n = ppoll(fds.data(), fds.size(), &wait_for, &during_wait);
    if (n < 0) {
      // A signal ended the wait and revents holds nothing to use; going back to the loop condition
      // picks up stop_signal.
      if (errno == EINTR) continue;
      std::perror("tpfemu: poll");
      status = 1;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Skips idle entries, and also resting connections, whose descriptor was given as -1.
      if (fds[i].revents == 0) continue;
      if (i < tcp_fds) {
        tcp.handle(fds[i]);
      } else {
        queue.handle(fds[i]);
      }
    }
    // Runs after timeouts as well, which is how a retry comes about when no descriptor is ready.
    queue.run_due();
  }
  // The queue side goes first, as it hands its finished connects to tcp; after this none can
  // arrive there once it has stopped. tcp.stop() then prints the summaries of connections still
  // open.
  queue.stop();
  tcp.stop();
  // A stop by signal leaves status at 0, as reaching the connection count does.
  if (stop_signal != 0) std::printf("tpfemu: stopped by signal %d\n", static_cast<int>(stop_signal));
  std::fflush(stdout);
  return status;
}
