#include "lpd/relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lpd/lpd_job.h"
#include "spooler/job_report.h"
#include "util/io.h"

namespace lpd {

namespace {

// The name of the record of the job's log in the spool folder.
const char kLogRecord[] = "tpfeed-log";

volatile sig_atomic_t child = 0;
volatile sig_atomic_t cancelled = 0;

// lpd's cancel (lprm) and a stop of the daemon: the job's tpfeed hears it; the relay waits for its end.
void pass_on(int sig) {
  cancelled = 1;
  const pid_t p = child;
  if (p > 0) kill(p, sig);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Replaces the status file's text with line (never through a link; only a plain file that lpd
// made).
void write_status(const std::string &path, const std::string &line) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0)
    (void)!write_all(fd, line.data(), line.size());
  close(fd);
}

void say(const std::string &text) {
  if (!text.empty()) (void)!write_all(STDERR_FILENO, text.data(), text.size());
}

// Reads a small file of the folder (never through a link); "" when there is none.
std::string read_small(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[512];
  struct stat st;
  ssize_t n = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    while (text.size() < 4096 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

void relay_lines(const std::string &messages, const RelayTo &to, std::string *err, std::string *status) {
  size_t at = 0;
  while (at < messages.size()) {
    size_t nl = messages.find('\n', at);
    if (nl == std::string::npos) nl = messages.size();
    const std::string_view line(messages.data() + at, nl - at);
    at = nl + 1;
    if (starts_with(line, "WARNING: ")) {
      const std::string_view words = line.substr(9);
      *err += "tpfeed: job " + to.job + ": ";
      *err += words;
      *err += '\n';
      *status = to.queue + ": ";
      *status += words;
      *status += '\n';
    } else if (starts_with(line, "INFO: ") && to.status.empty()) {
      *err += "tpfeed: job " + to.job + ": ";  // no status file: the spooler shows standard error
      *err += line.substr(6);
      *err += '\n';
    } else if (starts_with(line, "INFO: ")) {
      *status = to.queue + ": ";
      *status += line.substr(6);
      *status += '\n';
    }
  }
}

std::string log_name_for(const std::string &folder, const std::string &control_file) {
  const std::string record = folder + "/" + kLogRecord;
  std::string kept = log_from_record(read_small(record), control_file);
  if (!kept.empty()) return kept;
  char name[sizeof kLogTemplate];
  std::memcpy(name, kLogTemplate, sizeof name);
  int fd = mkstemps(name, 4);  // exclusive, mode 0600: tpfeed's log replaces it
  if (fd < 0) return "";
  close(fd);
  const std::string line = control_file + "\n" + name + "\n";
  // The spool folder is the spooler's own; the record is never written through a link.
  int rfd = open(record.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat st;
  if (rfd >= 0 && fstat(rfd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(rfd, 0) == 0)
    (void)!write_all(rfd, line.data(), line.size());
  if (rfd >= 0) close(rfd);
  return name;
}

void forget_log_name(const std::string &folder) { unlink((folder + "/" + kLogRecord).c_str()); }

// The signals a spooler cancels a job with, which go on to tpfeed: BSD lpd's SIGINT and SIGTERM,
// and LPRng's lprm, which sends SIGHUP, SIGINT and SIGQUIT at once.
const int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int run_and_relay(const std::vector<std::string> &argv, const RelayTo &to) {
  int log[2];
  if (pipe2(log, O_CLOEXEC) != 0) {
    say(std::string("tpfeed-lpd: cannot make a pipe for tpfeed's log: ") + std::strerror(errno) + "\n");
    return 1;
  }
  struct sigaction sa = {};
  sa.sa_handler = pass_on;
  sigemptyset(&sa.sa_mask);
  sigset_t cancel_signals, before;
  sigemptyset(&cancel_signals);
  for (int sig : kCancelSignals) {
    sigaction(sig, &sa, nullptr);
    sigaddset(&cancel_signals, sig);
  }
  sigprocmask(SIG_BLOCK, &cancel_signals, &before);  // child is set before a cancel looks at it
  const pid_t pid = fork();
  if (pid == 0) {
    for (int sig : kCancelSignals) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(log[0]);
    fcntl(log[1], F_SETFD, 0);
    setenv("TPFEED_LOG_FD", std::to_string(log[1]).c_str(), 1);
    std::vector<char *> av;
    av.reserve(argv.size() + 1);
    for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    const std::string line = "tpfeed-lpd: cannot run " + argv[0] + ": " + std::strerror(errno) + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    _exit(2);
  }
  close(log[1]);
  if (pid < 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(log[0]);
    say(std::string("tpfeed-lpd: cannot start tpfeed: ") + std::strerror(errno) + "\n");
    return 1;
  }
  child = pid;
  sigprocmask(SIG_SETMASK, &before, nullptr);

  LogReport report(to.printcap, argv.size() > 1 ? argv[1] : "");
  std::string status_line;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(log[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string messages, err;
    report.feed(buf, static_cast<size_t>(n), messages);
    const std::string before_line = status_line;
    relay_lines(messages, to, &err, &status_line);
    say(err);
    if (status_line != before_line) write_status(to.status, status_line);
  }
  close(log[0]);
  std::string messages, err;
  report.finish(messages);
  relay_lines(messages, to, &err, &status_line);
  say(err);

  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  child = 0;
  Verdict v = report.verdict(wait_status, cancelled != 0);
  if (v.code == kBackendCancel) v.reason = "cancelled";
  if (!v.reason.empty()) {
    std::string where = report.renamed_to();
    struct stat st;
    where = !where.empty() && stat(where.c_str(), &st) == 0 ? "; job log kept as " + where : "";
    say("tpfeed: job " + to.job + ": " + printable(v.reason + where) + "\n");
    write_status(to.status, to.queue + ": " + printable(v.reason) + "\n");
  }
  if (v.code == kBackendOk) return 0;
  // What may pass (a host name not resolved for now, a dropped connection) is run again by lpd.
  return v.code == kBackendStop || v.code == kBackendCancel ? 2 : 1;
}

}  // namespace lpd
