// The CUPS backend "tpfeed": puts tpfeed behind a spooler queue. Without arguments it lists its
// devices (the generic line and one per printcap entry); with the spooler's five or six arguments
// it runs tpfeed (argument vector, no shell) for the queue's device URI — once for all copies of a
// document that is not text, once per copy of a text document —, turns the copy of tpfeed's job
// log that tpfeed writes to a pipe (TPFEED_LOG_FD) into the spooler's messages, serves the
// spooler's side and back channels while tpfeed runs, ends tpfeed on a cancel (SIGTERM, then
// SIGKILL after a grace), keeps a failed or cancelled job's log and tells the spooler the outcome
// (its own cancel by ending through its SIGTERM); around the job it looks at the printer over SNMP.
// Relies on device_uri (URI and command line), job_report (messages and status codes), log_folder
// (where tpfeed's log goes), printer_watch (the printer's state, supplies and pages), feeder (the
// data into tpfeed) and channels (side and back channel).
#include <cups/backend.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/channels.h"
#include "backend/device_uri.h"
#include "backend/discovery.h"
#include "backend/feeder.h"
#include "backend/log_folder.h"
#include "backend/printer_watch.h"
#include "spooler/job_report.h"
#include "spooler/report_words.h"
#include "util/clock.h"
#include "util/io.h"

// The tpfeed program that the backend runs; the build sets it to the installed program.
#ifndef TPFEED_BACKEND_PROGRAM
#define TPFEED_BACKEND_PROGRAM "/usr/local/sbin/tpfeed"
#endif
// The backend's own printcap: when it exists, tpfeed reads it instead of its built-in one.
#ifndef TPFEED_BACKEND_PRINTCAP
#define TPFEED_BACKEND_PRINTCAP "/etc/tpfeed/printcap"
#endif
// The printcap that tpfeed reads when it is told no other (its build setting).
#ifndef TPFEED_BUILT_IN_PRINTCAP
#define TPFEED_BUILT_IN_PRINTCAP "/etc/printcap"
#endif
// Seconds that tpfeed has to end after a cancel's SIGTERM before it is killed.
#ifndef TPFEED_BACKEND_KILL_GRACE
#define TPFEED_BACKEND_KILL_GRACE 5
#endif

namespace {

// How often the backend looks at its child while nothing else happens, and how often it reports
// the progress of a long transfer.
const int kPollMs = 200;
const double kProgressSeconds = 5;
// tpfeed's descriptors for the copy of its log and for its channel to the backend.
const int kLogFd = 3;
const int kChannelFd = 4;

volatile sig_atomic_t cancel_requested = 0;
volatile sig_atomic_t child_pid = 0;

void on_sigterm(int) {
  cancel_requested = 1;
  pid_t p = child_pid;
  if (p > 0) kill(p, SIGTERM);
}

void say(const std::string &text) { write_all(STDERR_FILENO, text.data(), text.size()); }

void block_sigterm(bool block) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &s, nullptr);
}

// Appends what fd holds now to got; at its end (or an error) fd is closed and set to -1.
void read_some(int &fd, std::string &got) {
  char buf[65536];
  while (fd >= 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      close(fd);
      fd = -1;
      return;
    }
    got.append(buf, static_cast<size_t>(n));
  }
}

// Appends text to the file name in folder dir (never through a link, only to a plain file).
void append_to(int dir, const std::string &name, const std::string &text) {
  int fd = openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && write(fd, text.data(), text.size()) < 0)
    say("DEBUG: could not add to the job log " + printable(name) + "\n");
  if (fd >= 0) close(fd);
}

// A started tpfeed: its process and the backend's ends of its three pipes (-1 once closed).
struct Child {
  pid_t pid = -1;
  int data = -1;  // tpfeed's standard input
  int log = -1;   // the copy of its log
  int err = -1;   // its standard error
};

// Starts tpfeed with args in the backend's own process group, so that whatever the spooler does to
// the job's group (its SIGTERM, and its kill after the job's kill delay) reaches tpfeed too: the
// job data through a pipe on its standard input, the log copy on descriptor 3, its channel to the
// backend on descriptor 4 (when channel is one), its standard error through a pipe, nothing else
// of the spooler's. False (and the ERROR message said) when it cannot be started.
bool start_tpfeed(const std::vector<std::string> &args, int channel, Child &c) {
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  int data[2] = {-1, -1}, log[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(data, O_CLOEXEC) != 0 || pipe2(log, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    say(std::string("ERROR: cannot make a pipe for tpfeed: ") + std::strerror(errno) + "\n");
    for (int fd : {data[0], data[1], log[0], log[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    return false;
  }
  for (int fd : {data[1], log[0], err[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);

  block_sigterm(true);  // child_pid is set before a cancel can look at it
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(data[0], STDIN_FILENO);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The spooler's descriptors 3 and 4 are held, so neither end below has one of those numbers.
    dup2(log[1], kLogFd);
    if (channel >= 0) dup2(channel, kChannelFd);
    // Nothing else of the spooler's (back and side channels) is tpfeed's business.
    if (close_range(kChannelFd + 1, ~0U, 0) != 0)
      for (int fd = kChannelFd + 1; fd < 4096; ++fd) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(data[0]);
  close(log[1]);
  close(err[1]);
  if (pid < 0) {
    block_sigterm(false);
    for (int fd : {data[1], log[0], err[0]}) close(fd);
    say(std::string("ERROR: cannot start tpfeed: ") + std::strerror(errno) + "\n");
    return false;
  }
  child_pid = pid;
  block_sigterm(false);
  c = Child{pid, data[1], log[0], err[0]};
  return true;
}

// tpfeed's own standard error (or a filter's), a line at a time: shown, never obeyed.
class ErrorLines {
 public:
  void feed(const std::string &got, std::string &out) {
    for (char c : got) {
      if (c != '\n' && line_.size() < 4000) line_ += c;
      if (c != '\n') continue;
      out += "DEBUG: tpfeed said: " + printable(line_) + "\n";
      line_.clear();
    }
  }
  void finish(std::string &out) {
    if (!line_.empty()) out += "DEBUG: tpfeed said: " + printable(line_) + "\n";
    line_.clear();
  }

 private:
  std::string line_;
};

// After a cancel tpfeed has the grace to end by itself (it needs a second); then it is killed.
void kill_after_grace(pid_t pid, double &kill_at, bool &killed, std::string &out) {
  if (cancel_requested && kill_at < 0) kill_at = monotonic_seconds() + TPFEED_BACKEND_KILL_GRACE;
  if (kill_at < 0 || killed || monotonic_seconds() < kill_at) return;
  killed = true;
  block_sigterm(true);  // the pid is never signalled once it has been reaped
  if (child_pid > 0) kill(pid, SIGKILL);
  block_sigterm(false);
  out += "DEBUG: tpfeed did not end within " + std::to_string(TPFEED_BACKEND_KILL_GRACE) + " s of the cancel: killed\n";
}

// Runs tpfeed once with the given arguments, its data read from source (copies times), its log
// copy turned into messages by report as it comes, the spooler's channels served by channels and
// the printer watched by watch meanwhile (snmp_host_known: the watch knows where to ask before
// tpfeed's log names the server). killed: tpfeed had to be killed after a cancel. Returns the
// wait status.
int run_tpfeed(const std::vector<std::string> &args, int source, int copies, LogReport &report,
               SpoolerChannels &channels, PrinterWatch &watch, bool snmp_host_known, bool &killed) {
  Child c;
  const int channel = channels.start_run();
  if (channel >= 0)
    setenv("TPFEED_CHANNEL_FD", std::to_string(kChannelFd).c_str(), 1);
  else
    unsetenv("TPFEED_CHANNEL_FD");
  const bool started = start_tpfeed(args, channel, c);
  if (channel >= 0) close(channel);
  if (!started) return 1 << 8;  // as an exit status of 1: the queue's error policy decides

  // Readable when tpfeed ends, where the system offers it; otherwise the rounds notice the end.
  int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
  Feeder feeder(source, c.data, copies);
  ErrorLines errors;
  int status = 0;
  double kill_at = -1, progress_at = monotonic_seconds() + kProgressSeconds;
  long long shown = -1;
  const auto view = [&] {
    return RunView{snmp_host_known || !report.server_host().empty(), report.connected(), feeder.caught_up(),
                   feeder.written()};
  };
  for (bool ended = false;;) {
    struct pollfd p[7] = {feeder.want(), {c.log, POLLIN, 0}, {c.err, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    channels.wants(p + 4, view());
    if (!ended) poll(p, 7, kPollMs);
    std::string got, out;
    read_some(c.log, got);
    report.feed(got.data(), got.size(), out);
    got.clear();
    read_some(c.err, got);
    errors.feed(got, out);
    watch.tick(report.server_host(), out);
    if (ended) {
      errors.finish(out);
      say(out);
      break;
    }
    feeder.step();
    channels.step(view(), out);
    kill_after_grace(c.pid, kill_at, killed, out);
    if (report.sending() && monotonic_seconds() >= progress_at) {
      progress_at = monotonic_seconds() + kProgressSeconds;
      long long n = feeder.taken();
      if (n != shown) out += "INFO: " + progress_words(n) + "\n";
      shown = n;
    }
    say(out);
    block_sigterm(true);
    pid_t r = waitpid(c.pid, &status, WNOHANG);
    bool lost = r < 0 && errno != EINTR;
    ended = r == c.pid || lost;  // then all it wrote is in the pipes: one more round reads it
    if (ended) child_pid = 0;
    block_sigterm(false);
    if (lost) status = 1 << 8;
  }
  if (exit_fd >= 0) close(exit_fd);
  for (int fd : {c.log, c.err})
    if (fd >= 0) close(fd);
  std::string out;
  report.finish(out);
  channels.end_run(view(), WIFEXITED(status) && WEXITSTATUS(status) == 0, out);
  say(out);
  return status;
}

bool exists(const std::string &path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// The printcap that tpfeed reads: the backend's own when it exists (tpfeed is then told so),
// else the one named in the environment, else tpfeed's built-in one.
std::string choose_printcap() {
  if (exists(TPFEED_BACKEND_PRINTCAP)) {
    setenv("TPFEED_PRINTCAP", TPFEED_BACKEND_PRINTCAP, 1);
    return TPFEED_BACKEND_PRINTCAP;
  }
  const char *named = std::getenv("TPFEED_PRINTCAP");
  return named != nullptr && named[0] != '\0' ? named : TPFEED_BUILT_IN_PRINTCAP;
}

// Device discovery: the generic line, then one device per printer of the printcap.
int list_devices() {
  std::printf("network tpfeed \"Unknown\" \"tpfeed network print server\"\n");
  std::string message;
  const std::string text = discovery_printcap(choose_printcap(), &message);
  say(message);
  for (const std::string &name : printcap_names(text))
    std::printf("network tpfeed://%s/ \"Unknown\" \"%s (tpfeed printcap)\"\n", name.c_str(), name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  // A standard descriptor the backend was started without would be taken by a pipe below.
  for (int fd = open("/dev/null", O_RDWR); fd >= 0 && fd <= STDERR_FILENO;) fd = open("/dev/null", O_RDWR);
  if (argc == 1) return list_devices();
  SpoolerChannels channels;
  channels.open();
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return kBackendFailed;
  }

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // DEVICE_URI, or the name the backend was started under when it is a URI.
  const char *uri = cupsBackendDeviceURI(argv);
  if (uri == nullptr) uri = argv[0];
  DeviceTarget target;
  std::string error;
  if (!parse_device_uri(uri, target, error)) {
    say("ERROR: " + printable(error) + "\n");
    return kBackendStop;
  }
  apply_content_type(target, std::getenv("CONTENT_TYPE"));

  bool privileged = getuid() == 0 || geteuid() == 0;
  std::string program = choose_program(std::getenv("TPFEED_PROGRAM"), privileged, TPFEED_BACKEND_PROGRAM);
  std::string printcap = target.direct ? "" : choose_printcap();
  setenv("TPFEED_LOG_FD", std::to_string(kLogFd).c_str(), 1);

  LogFolder folder;
  if (!folder.create()) {
    say(std::string("ERROR: cannot make a folder for tpfeed's job log: ") + std::strerror(errno) + "\n");
    folder.remove();
    return kBackendFailed;
  }
  std::vector<std::string> args = tpfeed_arguments(program, target, argv[1], folder.path());
  std::string shown = "DEBUG: running";
  for (const std::string &a : args) shown += " " + a;
  say(printable(shown) + "\n");
  if (access(program.c_str(), X_OK) != 0) {
    say("ERROR: cannot run the tpfeed program " + program + ": " + std::strerror(errno) + "\n");
    folder.remove();
    return kBackendStop;
  }

  // A model that says the printer has no SNMP supply monitoring turns SNMP off, unless the URI
  // names where to ask.
  if (target.snmp.empty() && model_turns_snmp_off(std::getenv("PPD"))) {
    say("DEBUG: SNMP: off (the queue's PPD says *cupsSNMPSupplies: False)\n");
    target.snmp = "no";
  }
  PrinterWatch watch(target.snmp, snmp_community(std::getenv("CUPS_SERVERROOT")));
  std::string seen;
  watch.start(target.direct ? target.name : "", seen);
  say(seen);
  // The side channel's printer requests go through the watch's session, once it knows where to ask.
  const bool snmp_host_known = !watch.enabled() || !target.snmp.empty() || target.direct;
  channels.use_watch(watch);

  const char *file = argc == 7 ? argv[6] : nullptr;
  int copies = file != nullptr ? copies_of(argv[4]) : 1;
  // The copies of a document that is not text go as one job over one connection; a text
  // document's each end with the end of a job of their own.
  int copies_per_run = 1;
  if (copies > 1 && is_binary_document(std::getenv("CONTENT_TYPE"))) {
    copies_per_run = copies;
    copies = 1;
    say("DEBUG: " + std::to_string(copies_per_run) + " copies over one connection\n");
  }
  int result = kBackendOk;
  for (int copy = 1; copy <= copies && result == kBackendOk; ++copy) {
    if (cancel_requested) {
      result = kBackendCancel;
      break;
    }
    int input = STDIN_FILENO;
    if (file != nullptr) {
      input = open(file, O_RDONLY | O_CLOEXEC);
      if (input < 0) {
        say(std::string("ERROR: cannot open ") + file + ": " + std::strerror(errno) + "\n");
        result = kBackendFailed;
        break;
      }
      if (copies > 1) say("DEBUG: copy " + std::to_string(copy) + " of " + std::to_string(copies) + "\n");
    }
    LogReport report(printcap, target.name);
    bool killed = false;
    int status = run_tpfeed(args, input, copies_per_run, report, channels, watch, snmp_host_known, killed);
    if (input != STDIN_FILENO) close(input);
    Verdict v = report.verdict(status, cancel_requested != 0);
    result = v.code;

    // The log of this run: in the folder, or where the printcap moved it.
    std::string name = folder.log_name();
    if (result == kBackendCancel) {
      std::string line = report.cancel_line(killed ? TPFEED_BACKEND_KILL_GRACE : -1);
      if (!name.empty())
        append_to(folder.fd(), name, line);
      else if (!report.renamed_to().empty())
        append_to(AT_FDCWD, report.renamed_to(), line);
    }
    std::string kept = folder.keep();
    if (kept.empty() && exists(report.renamed_to())) kept = report.renamed_to();
    std::string where = kept.empty() ? "; no job log was kept" : "; job log kept as " + kept;
    if (!v.reason.empty()) say("ERROR: " + printable(v.reason + where) + "\n");
    if (result == kBackendCancel) say("INFO: " + printable(report.cancelled_words() + where) + "\n");
    if (!kept.empty()) say("DEBUG: tpfeed's job log is kept as " + printable(kept) + "\n");
  }
  seen.clear();
  watch.finish(result == kBackendOk, cancel_requested, seen);
  say(seen);
  folder.remove();
  // The spooler's own cancel: the job is already cancelled there, and a backend it stops ends by
  // its SIGTERM, which the spooler takes quietly (a status would be a warning in its log).
  if (result == kBackendCancel && cancel_requested) {
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  }
  return result;
}
