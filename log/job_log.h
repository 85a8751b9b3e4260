// The per-job log: its creation and name, the buffered writer every module logs through, and the
// three shared line forms (elapsed-time stamp, fatal-error line, hex dump); it owns the log's name
// and the job's start (job_log). Relies on plain write(2) alone, so the signal handlers can log too;
// a caller may take a copy of every line through a descriptor it names (TPFEED_LOG_FD, kept by
// log_copy).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "log/log_texts.h"  // kErrorHeader

// Bytes a path of the job's own files may take, its NUL included: the log's, its unique base's
// and the filter stage's temporary files'.
inline constexpr size_t kJobPathSize = 80;

// The job log's name and the job's start, which every stamp counts from.
struct JobLogState {
  char path[kJobPathSize] = "";       // current path of the log file
  const char *unique_base = nullptr;  // unique base name "/tmp/tpfdXXXXXX" of this job
  time_t start = 0;                   // start of the job (seconds since the epoch)
};
extern JobLogState job_log;

// Opens the job's log under a new unique name "/tmp/tpfdXXXXXX.log" (mode 0600, never an existing
// file), falling back to "/tmp/tpfdlog" and then to standard error. Sets job_log.path and
// job_log.unique_base. When the environment variable TPFEED_LOG_FD names an open pipe or file above
// 2 (and the program is not set-user-ID), every log line is also written to that descriptor.
int init_log();
// The same with another template and fallback path (tests).
int init_log_at(const char *tmpl, const char *fallback);
// The job's start, which the stamps count from (the job sets it to the time it starts).
void set_job_start(time_t at);

// Writes the elapsed-time stamp "%02d:%02d:%02d " for the current time; no newline. The line it
// starts is flushed to the log file as soon as its newline is written.
void logtime();
// Formats the stamp for an elapsed time of d seconds into out (at least 40 bytes); returns its
// length.
int format_stamp(char *out, long long d);
// A step of the job: the elapsed-time stamp, then the formatted text (which ends the line with its
// newline; the whole line then reaches the log file at once).
void log_step(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes a stamped fatal-error line for msg and flushes the log.
void write_error(const char *msg);
// While sink is set, write_error also appends each msg to it, whether or not the log is open (a
// caller that runs part of a job gets its failures without reading its log back); null: none.
void log_errors_into(std::vector<std::string> *sink);
// The fatal-error line for msg, then the end of the process with status.
[[noreturn]] void exit_with_error(const char *msg, int status);
// Writes len bytes as hex dump lines and flushes the log; nothing for len <= 0.
void dumphex(const void *data, int len);

// text as it may stand in the log: every byte outside printable ASCII (blank to tilde) is shown
// as a backslash and three octal digits, so bytes from the network can never start a line of
// their own or reach a terminal as a control sequence. Printable text stays as it is.
std::string escaped_text(const char *text);

// Appends formatted text / raw bytes to the log.
void log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_write(const char *data, size_t len);
// Writes every buffered byte to the log file.
void log_flush();
// Flushes and closes the log; later writes are dropped.
void log_close();
// Makes fd the log's descriptor from now on (the buffered lines are flushed to the old one first,
// and the old one is closed). Used when the log file is moved to a new place by copying.
void log_switch_fd(int fd);
// The log's current descriptor (-1 when closed).
int log_fd();
// The log goes to standard error (no file of its own could be opened).
bool log_on_stderr();
// The log has a file of its own (also after the close).
bool log_has_file();
// The log could not get a new name of its own (it is the shared fallback file or standard error):
// the job keeps it whatever its settings say.
bool log_must_be_kept();
// st (from stat or lstat) is the log's own file: same device and inode.
bool is_log_file(const struct stat &st);
// Removes the name job_log.path, but only while it still names the log's own file: another job
// given the same name since then keeps its log.
void remove_own_log();

// Async-signal-safe: writes the completed buffered lines, then a stamped fatal-error line for msg,
// and closes the log. A line that was only half built when the signal came is dropped.
void write_error_from_signal(const char *msg);
// Async-signal-safe: writes the completed buffered lines, then the stamped line text. A line that
// was only half built stays in the buffer for the main flow to finish, unless close_after drops it
// and closes the log.
void write_line_from_signal(const char *text, bool close_after);
