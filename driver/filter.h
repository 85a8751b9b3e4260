// The filter stage: runs the configured filter command over the job input and leaves the data
// stream streams.data (and the header stream streams.header in funny filter mode), with the job's
// temporary files. Relies on the job settings, the unique base name of the log, and the job log.
#pragma once

#include <cstdio>
#include <string>

// The job's input as the transfer reads it.
struct JobStreams {
  FILE *data = nullptr;    // standard input or the filtered data file
  FILE *header = nullptr;  // the header part of funny filter mode, or null
};
extern JobStreams streams;
// Puts the filter stage back to its start (tests run many jobs in one process).
void reset_filter_stage();

// The filter program a command for name runs: a name without "/" is looked up in PATH the way the
// shell does (the first regular file there that may be executed); any other name as it stands.
// Empty when the name is not found.
std::string resolve_filter(const char *name);
// Runs the filter commands; ends the process itself on every failure.
void process_filters();
// Opens the regular file at path for reading, or logs and ends the process with status 2.
FILE *get_filepointer(const char *path);
// Async-signal-safe: stops a filter command that is running (the job is being cancelled): SIGTERM,
// then SIGKILL when it has not ended within 0.8 seconds.
void stop_filter_child();
// Async-signal-safe: removes every temporary file the filter stage made for the job. Runs at every
// exit (the stage registers it) and from the handlers that end the job with _exit.
void remove_temporary_files();
