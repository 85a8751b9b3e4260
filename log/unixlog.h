// The per-job log: its creation and name, the buffered writer every module logs through, and the
// three shared line forms (elapsed-time stamp, fatal-error line, hex dump). Relies on the job state
// (timestamp, killlog, logname, lfile) and on plain write(2), so the signal handlers can log too.
#pragma once

#include <cstddef>
#include <string>

// Opens the job's log under a new unique name "/tmp/tpfdXXXXXX.log" (mode 0600, never an existing
// file), falling back to "/tmp/tpfdlog" and then to standard error. Sets logfileptr, logname, lfile.
int init_log();
// The same with another template and fallback path (tests).
int init_log_at(const char *tmpl, const char *fallback);

// Writes the elapsed-time stamp "%02d:%02d:%02d " for the current time; no newline, no flush.
void logtime();
// Formats the stamp for an elapsed time of d seconds into out (at least 40 bytes); returns its length.
int format_stamp(char *out, long long d);
// Writes a stamped fatal-error line for msg and flushes the log.
void write_error(const char *msg);
// Writes len bytes as hex dump lines and flushes the log; nothing for len <= 0.
void dumphex(const void *data, int len);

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

// Async-signal-safe: writes the completed buffered lines, then a stamped fatal-error line for msg,
// and closes the log. A line that was only half built when the signal came is dropped.
void write_error_from_signal(const char *msg);
// Async-signal-safe: writes the completed buffered lines, then the stamped line text. A line that
// was only half built stays in the buffer for the main flow to finish, unless close_after drops it
// and closes the log.
void write_line_from_signal(const char *text, bool close_after);
