// The caller's copy of the job log: every line also goes to the descriptor that TPFEED_LOG_FD
// names (the spooler backend reads it from a pipe). It owns that descriptor and the state of the
// copy; a copy on a pipe never waits for its reader. Relies on the log's stamp (job_log) and on
// plain system calls, so the signal handlers' lines reach it too.
#pragma once

#include <cstddef>

// Takes value (TPFEED_LOG_FD) as the copy's descriptor when it names an open pipe or regular file
// above 2, open for writing; *refused when value is set but names no such thing. Called before any
// other descriptor is opened, so that the number can name nothing of this process's own.
void open_log_copy(const char *value, bool *refused);
// Async-signal-safe: hands [p, p+n) to the copy. On a pipe without room the lines are dropped
// (never waited for) and counted.
void log_copy_write(const char *p, size_t n);
// Async-signal-safe: once a pipe that was full has room again, at a line's start, writes the
// stamped line "Log copy: N lines dropped while its reader was not reading" to it and to the log
// file file_fd (which keeps every line), and the copy goes on.
void log_copy_note(int file_fd);
// Async-signal-safe: the end of the log. Lines still not noted are noted in the log file (and on
// the pipe when it has room by now).
void log_copy_note_at_end(int file_fd);
