// What the checker shares between its parts: the job's own command-line parser and printcap lookup
// run in this process as a job runs them, with the job's log kept in a file in memory and read back
// after each step (or closed, the lookup's failures told directly), and the printcap file read
// whole with its entries' fields and values as a job reads them. Relies on the job's modules
// (driver/job_state, config/printcap, link/address) and the job log.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "config/printcap.h"

// The lookup and the connection log as in a job; here the log is a file in memory (no file in any
// folder), read back after each step.
class LogCapture {
 public:
  // Makes a new file in memory the job log's descriptor.
  void start();
  // The log lines written since the last call ("" while stopped).
  std::string take();
  // Closes the log: what runs of the job after this writes goes nowhere.
  void stop();

 private:
  int fd_ = -1;
  off_t read_ = 0;
};
extern LogCapture check_log;

// The lines of a text, without their newlines.
std::vector<std::string> split_lines(const std::string &text);
// The fatal-error texts of log lines ("... FATAL ERROR -  TEXT"), without the stamp.
std::vector<std::string> fatal_lines(const std::string &log);

// The file's bytes; false with *err set when it cannot be read whole.
bool read_file(const std::string &path, std::string *text, int *err);
// The line number (from 1) of offset in text.
int line_of(const std::string &text, size_t offset);
// The line numbers of offsets in one text for a walk that asks them mostly in order: each is
// counted on from the offset asked before, not from the text's start.
class LineCounter {
 public:
  explicit LineCounter(const std::string &text) : text_(text) {}
  int line(size_t offset);

 private:
  const std::string &text_;
  size_t at_ = 0;
  int line_ = 1;
};

// One field of an entry: its offset in the file and its text.
struct Field {
  size_t offset;
  std::string text;
};
// The fields of the entry at start, in order.
std::vector<Field> fields_of(const std::string &text, size_t start);
// A field's capability name: up to and including its first "=", or the whole field.
std::string name_of(const std::string &field);
// The value of capability name in the entry at start, read the way a job reads it. The return is
// printcap_value's: -1 absent, -3 cut off by the end of the file, else the length.
int value_of(const std::string &text, size_t start, const char *name, std::string *value);

// s with its capital ASCII letters made small.
std::string lower(std::string s);
// The number of single-character edits that make a into b.
// Edit distances of kFar or more are all one: a name that far off is no typing slip of another.
inline constexpr size_t kFar = 3;
size_t distance(const std::string &a, const std::string &b);

// text in double quotes, as it may stand on a terminal (job_log's escaped_text).
std::string quoted(const char *text);

// Puts the job settings where a job for printer with the job options opts starts them, reading
// the printcap file.
void start_job(const std::string &file, const char *printer, int nopts, char **opts);
// What a job's lookup did with each capability, and how it failed.
struct Watched {
  std::vector<CapUse> use;          // by the row's place in capability_table()
  std::vector<std::string> value;   // the value it told for each row ("" when none)
  std::vector<std::string> errors;  // the texts of its fatal-error lines, in order
  bool by_name = false;             // the server's address was sought under the printer name
  int address = 0;                  // resolve_server's result (link/address), once the lookup worked
  CapUse use_for(const Capability *row) const;
  const std::string &value_for(const Capability *row) const;
};
// The job's lookup and the server's address made from it; 0, or -1 with the reason logged (and
// in w->errors). w's room is used again.
int watched_lookup(const char *printer, Watched *w);
