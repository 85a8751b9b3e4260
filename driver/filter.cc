// The filter stage: finds the filter program once, builds each filter command with every word
// quoted for the shell, creates the job's temporary files itself (fresh unpredictable names, never
// an existing file, owner-only), runs the commands through /bin/sh one at a time and leaves the
// data stream and, in funny filter mode, the header stream.
#include "driver/filter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "config/settings.h"
#include "log/job_log.h"
#include "util/clock.h"
#include "util/io.h"
#include "util/plain_file.h"
#include "util/signals.h"

extern char **environ;

JobStreams streams;

namespace {

// The job's temporary files (empty while there is none) and the command last handed to the shell.
struct FilterFiles {
  char data[kJobPathSize] = "";    // "<base>.tmp": the filter's output, the data the job sends
  char header[kJobPathSize] = "";  // "<base>.hdr": the header part of funny filter mode
  char input[kJobPathSize] = "";   // "<base>.inp": the data part of funny filter mode, before its filter
  std::string command;
};
FilterFiles files;

const int kCommandLimit = 256;  // the longest command (unquoted) the stage accepts, see the length test
const char kFormFeed = '\x0c';

// The running filter command (0 when none): the SIGTERM handler stops it. When the command runs in
// a process group of its own, the whole group is stopped, so a filter the shell started goes too.
volatile sig_atomic_t child_pid = 0;
// How long a cancelled job waits for its filter to end after SIGTERM: 40 polls of 20 ms, so that
// the job still ends within a second of the cancel.
const int kFilterStopPolls = 40;
const int kFilterStopPollMs = 20;
volatile sig_atomic_t child_group = 0;

// The filter program as the command will run it: a name without "/" is looked up in PATH the way
// the shell does (the first regular file there that may be executed); any other name is taken as
// it stands. Empty when the name is not found.
std::string filter_path;

// A word the shell takes literally as it stands; anything else is put in single quotes.
bool plain_word(const std::string &w) {
  if (w.empty()) return false;
  for (char c : w) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '/' || c == ',' || c == ':' || c == '+' || c == '@' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// The word quoted so that the shell hands it on as exactly this one word, with no expansion.
std::string shell_word(const std::string &w) {
  if (plain_word(w)) return w;
  std::string q = "'";
  for (char c : w) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  q += '\'';
  return q;
}

// The filter parameters as they go into the command: each word preceded by one blank, as in
// settings.filter_parms. The command line's own words are used when there are any, so a word that
// holds blanks stays one word; otherwise settings.filter_parms is split at its blanks.
std::string quoted_parameters() {
  std::string out;
  if (settings.filter_parms[0] == '\0') return out;
  if (settings.filter_words != nullptr && settings.filter_word_count > 0) {
    for (int i = 0; i < settings.filter_word_count; ++i) {
      out += ' ';
      out += shell_word(settings.filter_words[i]);
    }
    return out;
  }
  const char *p = settings.filter_parms;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    const char *start = p;
    while (*p != '\0' && *p != ' ') ++p;
    if (p > start) {
      out += ' ';
      out += shell_word(std::string(start, static_cast<size_t>(p - start)));
    }
  }
  return out;
}

// "<filter> <parameters> > <output>" and, with an input file, " < <input>".
std::string build_command(const char *output, const char *input) {
  std::string cmd = shell_word(filter_path);
  cmd += ' ';
  cmd += quoted_parameters();
  cmd += " > ";
  cmd += shell_word(output);
  if (input != nullptr) {
    cmd += " < ";
    cmd += shell_word(input);
  }
  return cmd;
}

// Sets name (a text of 80 bytes) to the job's base name with suffix.
void name_with(char (&name)[kJobPathSize], const char *suffix) {
  std::snprintf(name, sizeof name, "%s%s", job_log.unique_base != nullptr ? job_log.unique_base : "", suffix);
}

}  // namespace

// The path of the filter program that the commands run (see filter_path).
std::string resolve_filter(const char *name) {
  if (std::strchr(name, '/') != nullptr) return name;
  const char *path = std::getenv("PATH");
  std::string fallback;
  if (path == nullptr) {
    char buf[256];
    size_t n = confstr(_CS_PATH, buf, sizeof buf);
    fallback = (n > 0 && n <= sizeof buf) ? buf : "/bin:/usr/bin";
    path = fallback.c_str();
  }
  for (const char *p = path;;) {
    const char *colon = std::strchr(p, ':');
    std::string dir = colon ? std::string(p, static_cast<size_t>(colon - p)) : std::string(p);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == nullptr) break;
    p = colon + 1;
  }
  return "";
}

namespace {

// A temporary file could not be made or written: the cause is logged, then the fatal line msg. Out
// of space or of descriptors (the disk, the user's quota, the process's or the system's table) is
// a shortage that passes, so the job ends with status 1 and the spooler tries it again later;
// anything else with status 2.
[[noreturn]] void temp_file_failed(const char *msg, int err) {
  log_step("Temporary file: %s\n", std::strerror(err));
  const bool passes = err == ENOSPC || err == EDQUOT || err == EMFILE || err == ENFILE;
  exit_with_error(msg, passes ? 1 : 2);
}

// Makes a new temporary file of the job, mode 0600, under a fresh unpredictable name in the
// folder of the job's base name: "tpfd", six random characters, then suffix. A name that exists
// already (a file or link somebody planted) is passed over for another. The name is recorded in
// dst while the signals whose handlers remove the files wait, so a file the job made is always
// named there and nothing names a file the job did not make. Ends the job with failure_msg when no
// file can be made (see temp_file_failed). Returns its descriptor.
int create_temp(char (&dst)[kJobPathSize], const char *suffix, const char *failure_msg) {
  char name[kJobPathSize];
  const char *base = job_log.unique_base != nullptr ? job_log.unique_base : "";
  const char *slash = std::strrchr(base, '/');
  int dirlen = slash != nullptr ? static_cast<int>(slash - base) : 1;
  int n = std::snprintf(name, sizeof name, "%.*s/tpfdXXXXXX%s", dirlen, slash != nullptr ? base : ".", suffix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) exit_with_error(failure_msg, 2);
  // Every signal whose handler removes the files waits meanwhile, as at the filter's start.
  int fd;
  int err;
  {
    JobSignalsBlocked held;
    fd = mkostemps(name, static_cast<int>(std::strlen(suffix)), O_CLOEXEC);
    err = errno;
    if (fd >= 0) std::memcpy(dst, name, sizeof dst);
  }
  if (fd < 0) temp_file_failed(failure_msg, err);
  fchmod(fd, 0600);
  return fd;
}

// A filter's output, opened for the transfer; one that cannot be opened (no descriptor left) ends
// the job with status 1.
FILE *open_temp_for_read(const char *path) {
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) {
    log_step("%s Can't open temporary file %s for read.\n", kErrorHeader, path);
    std::exit(1);
  }
  return f;
}

// Runs cmd through /bin/sh -c and waits for it. 0 when the command ran and exited with status 0.
int run_command(const std::string &cmd) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigemptyset(&empty);
  // A filter reading from a terminal must stay in the terminal's foreground group; otherwise it
  // gets a group of its own so that a cancel stops everything it started.
  bool own_group = isatty(STDIN_FILENO) == 0;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  if (own_group) posix_spawnattr_setpgroup(&attr, 0);

  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  std::string text = cmd;
  char *argv[] = {sh, dash_c, text.data(), nullptr};

  // A cancel waits while the child is started and its id recorded, so the handler always knows it.
  sigset_t term, old;
  job_signal_set(&term);
  sigprocmask(SIG_BLOCK, &term, &old);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, sh, nullptr, &attr, argv, environ);
  if (rc == 0) {
    child_group = own_group ? 1 : 0;
    child_pid = static_cast<sig_atomic_t>(pid);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;

  // Wait for the end without reaping, so the id stays valid for the handler until it is cleared.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  sigprocmask(SIG_BLOCK, &term, &old);
  child_pid = 0;
  child_group = 0;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (got != pid) return -1;
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : -1;
}

int run_filter(const char *output, const char *input) {
  files.command = build_command(output, input);
  log_step("Filter: %s\n", files.command.c_str());
  return run_command(files.command);
}

// Funny filter mode: the input up to and including its first form feed goes into files.data (the
// header part), the rest into files.input (the data part; empty when there is nothing after the
// form feed, or no form feed at all). Returns whether the data part holds anything.
bool split_input() {
  int hfd = create_temp(files.data, ".tmp", "Could not open header temp file");

  char buf[8192];
  size_t used = 0;
  bool form_feed = false;
  int c;
  while (!form_feed && (c = std::getc(stdin)) != EOF) {
    buf[used++] = static_cast<char>(c);
    if (c == kFormFeed) form_feed = true;
    if (used == sizeof buf || form_feed) {
      if (write_all(hfd, buf, used) != 0) temp_file_failed("Could not write header temp file", errno);
      used = 0;
    }
  }
  if (used > 0 && write_all(hfd, buf, used) != 0) temp_file_failed("Could not write header temp file", errno);
  close(hfd);

  int dfd = create_temp(files.input, ".inp", "Could not open header temp file");
  bool data = false;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    data = true;
    if (write_all(dfd, buf, n) != 0) temp_file_failed("Could not write data temp file", errno);
  }
  close(dfd);
  return data;
}

void funny_filters() {
  if (!split_input()) log_step("funny_filter found no data\n");

  close(create_temp(files.header, ".hdr", "Could not open header temp file"));

  if (run_filter(files.header, files.data) != 0) exit_with_error("Header filter failed", 2);
  if (run_filter(files.data, files.input) != 0) exit_with_error("Data filter failed", 2);  // the files go at the exit
  unlink(files.input);
  files.input[0] = '\0';
  streams.header = open_temp_for_read(files.header);
}

void single_filter() {
  close(create_temp(files.data, ".tmp", "Could not create filter temp file"));
  if (run_filter(files.data, nullptr) != 0) exit_with_error("Filter failed", 1);
}

}  // namespace

namespace {

[[noreturn]] void cannot_open(const char *path) {
  log_step("%s Can't open file %s for read.\n", kErrorHeader, path);
  std::exit(2);
}

}  // namespace

FILE *get_filepointer(const char *path) {
  // Only a regular file: a folder there is a fault of the configuration, and a FIFO would hold
  // the open until somebody wrote to it.
  const int fd = open_plain_file(path, std::numeric_limits<off_t>::max());
  FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    cannot_open(path);
  }
  return f;
}

void process_filters() {
  // The length test counts the texts as given, before any quoting.
  char name[80];
  name_with(name, ".tmp");
  if (std::strlen(name) + std::strlen(settings.filter_name) + std::strlen(settings.filter_parms) + 4 > kCommandLimit)
    exit_with_error("Filter command/parameters too long", 2);

  // The filter program is found once, the way the shell would find it, and that file must be
  // readable; exactly that path is what the commands run. The stream is not read.
  std::atexit(remove_temporary_files);
  filter_path = resolve_filter(settings.filter_name);
  if (filter_path.empty()) cannot_open(settings.filter_name);  // not in PATH: no file the shell would run
  std::fclose(get_filepointer(filter_path.c_str()));

  // A spooler may start the job with SIGCHLD ignored; the commands' exit statuses are then lost
  // unless it is set back.
  signal(SIGCHLD, SIG_DFL);

  if (settings.funny_filter != 0)
    funny_filters();
  else
    single_filter();

  log_flush();
  streams.data = open_temp_for_read(files.data);
}

void stop_filter_child() {
  pid_t pid = static_cast<pid_t>(child_pid);
  if (pid <= 0) return;
  const pid_t target = child_group != 0 ? -pid : pid;
  kill(target, SIGTERM);
  // A filter that ignores SIGTERM must not outlive the cancelled job: it gets a short while to
  // end, then SIGKILL (its whole group, when it has one of its own).
  int status = 0;
  for (int i = 0; i < kFilterStopPolls; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      if (child_group != 0) kill(target, SIGKILL);  // what it started and left behind
      return;
    }
    sleep_fully_ms(kFilterStopPollMs);
  }
  kill(target, SIGKILL);
}

void reset_filter_stage() {
  streams = {};
  files = {};
}

void remove_temporary_files() {
  for (char *name : {files.data, files.header, files.input}) {
    if (name[0] != '\0') unlink(name);
    name[0] = '\0';
  }
}
