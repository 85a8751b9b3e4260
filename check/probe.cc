/*
 * Tries the connection a job would make without sending a job: it resolves the settings, connects,
 * sends the poll string when one is set, waits for the answer and closes. resolve must succeed
 * first, as it fills the global settings that the later steps read. After connect_to_server the
 * open socket is in server_link, where the poll and the closing find it. The result is 2 when the
 * settings cannot be resolved, 1 when the connection or the poll fails, else 0.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check/check.h"
#include "check/job_run.h"
#include "check/settings_view.h"
#include "config/settings.h"
#include "driver/poll.h"
#include "link/address.h"
#include "link/connect.h"
#include "link/net.h"
#include "log/log_texts.h"
#include "util/clock.h"
#include "util/io.h"

namespace {

const int kProbePollSeconds = 10;  // the probe's wait for a poll answer when pi= sets none
// Why the connect failed, in the words the backend uses, from the last failed attempt's log line;
// "" when no line says.
std::string failure_words(const std::string &log, const std::string &server) {
  // A later failure line replaces the words of an earlier one, so after two failed attempts the
  // second one's reason is returned. A line that gives no reason leaves the words as they are.
  std::string words;
  for (const std::string &line : split_lines(log)) {
    const size_t told = line.find(kConnectFailedInWords);
    if (told != std::string::npos) {  // a failure the job tells in words of its own (no answer in ct= s)
      words = line.substr(told + std::strlen(kConnectFailedInWords));
      continue;
    }
    const size_t at = line.find(kConnectFailed);
    const size_t err_at = line.find("errno = ");
    if (at == std::string::npos || err_at == std::string::npos) continue;
    // The number starts after the eight characters of "errno = ", and strtol stops at the first
    // character that is no digit, so "errno = 111 x" gives 111.
    const long err = std::strtol(line.c_str() + err_at + 8, nullptr, 10);
    words.clear();
    append_connect_failure(words, err, server);
  }
  return words;
}

}  // namespace

int probe_printer(const std::string &file, int argc, char **argv, FILE *out, const ProbeExtra &extra) {
  const char *printer = argv[0];
  Resolved res;
  // One attempt, unless the command line or the printcap asks for retries.
  if (!resolve(file, argc, argv, &res, 1)) {
    print_failures(out, printer, res);
    return 2;
  }
  std::fprintf(out, "probe of %s: no job data and no control strings are sent\n", printer);
  print_warnings(out, printer, res);
  // An attempt count that nothing set has become 1 in resolve, so zero needs no wording here; a
  // negative count means no limit.
  std::fprintf(out, "connecting to %s port %s (%s)\n", target_text().c_str(), port_text(settings.tcp_port).c_str(),
               settings.max_connects < 0    ? "attempts without limit"
               : settings.max_connects == 1 ? "1 attempt"
                                            : (std::to_string(settings.max_connects) + " attempts").c_str());
  if (settings.connect_delay > 0)
    std::fprintf(out, "the stability wait of %d s is part of connecting\n", settings.connect_delay);
  // Connecting can take a while, so the lines so far are pushed out before it starts.
  std::fflush(out);
  auto show_log = [&]() {
    for (const std::string &line : split_lines(check_log.take())) std::fprintf(out, "  log: %s\n", line.c_str());
  };
  server_link.failures = 0;
  double t0 = monotonic_seconds();
  const int r = connect_to_server();  // each attempt bounded by the connect limit (ct=)
  const double took = monotonic_seconds() - t0;
  // Kept in a variable because it is used twice: printed line by line, and searched by
  // failure_words when the connect failed.
  const std::string log = check_log.take();
  for (const std::string &line : split_lines(log)) std::fprintf(out, "  log: %s\n", line.c_str());
  if (r != 0) {
    const std::string words = failure_words(log, target_text() + " port " + port_text(settings.tcp_port));
    std::fprintf(out, "not connected%s%s (after %.3f s)\n", words.empty() ? "" : ": ", words.c_str(), took);
    // The extra look also runs when the server could not be reached, and it does not change the
    // result.
    if (extra) extra(target_text(), out);
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);  // a write to a closed connection fails here rather than ending the probe
  std::fprintf(out, "connected in %.3f s%s\n", took, settings.connect_delay > 0 ? ", the stability wait included" : "");
  bool ok = true;
  // The length is bounded by the array less one byte, so the count stays inside poll_string even
  // if no terminator is found.
  const size_t len = strnlen(settings.poll_string, sizeof settings.poll_string - 1);
  if (len == 0) {
    std::fprintf(out, "no poll string set: no poll\n");
  } else {
    const int seconds = settings.poll_interval == 0 ? kProbePollSeconds : poll_seconds(settings.poll_interval);
    // The window is opened before the poll string goes out. The length it returns decides the
    // branch below: at 0 the string is still sent, but nothing is awaited.
    const int answer_length = start_poll_window();
    // The clock restarts here, so the poll times below include the sending but not the connecting.
    t0 = monotonic_seconds();
    if (write_all(server_link.data_socket, settings.poll_string, len) != 0) {
      std::fprintf(out, "sending the poll string %s failed: %s\n", quoted(settings.poll_string).c_str(),
                   std::strerror(errno));
      ok = false;
    } else if (answer_length == 0) {
      std::fprintf(out, "poll string %s sent; no poll answer is set, so none is awaited\n",
                   quoted(settings.poll_string).c_str());
    } else {
      std::fprintf(out, "poll string %s sent; waiting up to %d s for the answer %s\n",
                   quoted(settings.poll_string).c_str(), seconds, quoted(settings.poll_response).c_str());
      std::fflush(out);
      const int p = poll_check(seconds);
      const double waited = monotonic_seconds() - t0;
      if (p == 1) {
        std::fprintf(out, "poll answer received in %.3f s\n", waited);
      } else if (p == 0) {
        std::fprintf(out, "no poll answer within %d s (a job asks again after each silence)\n", seconds);
        ok = false;
      } else {
        std::fprintf(out,
                     "the connection ended during the poll, after %.3f s (a job fails with \"printer poll "
                     "failed\")\n",
                     waited);
        ok = false;
      }
    }
  }
  show_log();
  close_data_socket();
  // The listening socket may not exist, hence the test; -1 afterwards marks it as closed, so its
  // old number is not used again.
  if (server_link.listen_socket >= 0) close(server_link.listen_socket);
  server_link.listen_socket = -1;
  std::fprintf(out, "connection closed; nothing else was sent\n");
  if (extra) extra(target_text(), out);
  return ok ? 0 : 1;
}
