// The printcap lookup: finds the printer's entry, records the server it names (link/address makes
// that an address), completes the job settings with the command line's precedence, and gives the log its configured
// name. Relies on the printcap's pure reading (config/printcap_read), the job settings, the job log and its move
// (log/log_move), and the system's name resolver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

// The printcap the job reads: the build's, or the file the caller names in TPFEED_PRINTCAP (never
// for a set-user-ID run: secure_getenv gives nothing then).
const char *chosen_printcap();

// The printcap in use and the lookup's place in it.
struct PrintcapState {
  const char *path = chosen_printcap();  // the build's printcap, or the file TPFEED_PRINTCAP names
  FILE *stream = nullptr;                // open during the lookup
  long entry_offset = 0;                 // offset of the line where the found entry starts
  // The entry the lookup found, held on its own (the rest of the file is not kept): its bytes from
  // its first line to the newline that ends it, and their offset in the file. Its capabilities are
  // read from here.
  std::string entry;
  long entry_at = 0;
  // The printcap's bytes when the caller holds them (use_printcap_text): the lookup searches them
  // and opens no file; path then only names them in the log.
  const char *text = nullptr;
  size_t text_size = 0;
};
extern PrintcapState printcap;

// Makes path the printcap the lookup reads (the checker's file, a test's); the text must stay.
void use_printcap_file(const char *path);
// Makes the size bytes at text the printcap the lookup reads, named path in the log (the
// checker's entries, read once); both must stay until the lookup is done.
void use_printcap_text(const char *path, const char *text, size_t size);

// Moves the log where the command line's "lognm=" or "log=" says; the lookup does this first.
void place_log_from_command_line();
// 0 when the settings are complete, -1 on failure (the cause is logged).
int get_server_info(const char *name);

// The capabilities the lookup reads, one row each, in the order it reads them. The lookup is a
// loop over these rows; the printcap checker reads the very same rows.
enum class CapKind {
  kAddress,  // the server's address (the printer name is resolved when it is absent)
  kPort,     // a port number, 0 to 65535 (a number outside fails the lookup)
  kNumber,   // a decimal number (seconds, a count), converted by the row's convert
  kText,     // a text copied as it stands
  kFlag,     // one of the row's words; any other is logged with the row's bad-value line
  kLogName,  // the job log's new name (the log is moved there)
};
struct Capability {
  const char *name;  // as written in the printcap, "tpfd_p="
  CapKind kind;
  const char *setting = nullptr;              // what it sets, in the words of the manual
  char *text = nullptr;                       // kText: the setting; kAddress, kLogName: none (a value of 80 bytes)
  unsigned size = 0;                          // bytes the value may take, its NUL included
  int *number = nullptr;                      // kNumber, kFlag: the setting
  uint16_t *port = nullptr;                   // kPort: the setting (network byte order)
  int (*convert)(int) = nullptr;              // kNumber: the setting for the number read
  const char *words[2] = {nullptr, nullptr};  // kFlag: the words understood (null when unused) ...
  int values[2] = {0, 0};                     // ... and the setting each gives
  // Whether the command line has set this already (it then wins and the printcap is not read);
  // null when the printcap always wins.
  bool (*command_line_set)() = nullptr;
  const char *passed_line = nullptr;  // logged when the command line wins; null: nothing is logged
  const char *bad_line = nullptr;     // kFlag: logged for a word not understood; null: nothing is logged
};
std::span<const Capability> capability_table();
// The row of the capability named name ("tpfd_p="), or null.
const Capability *find_capability(const char *name);

// What the lookup did with one capability, for a caller that watches it.
enum class CapUse {
  kAbsent,       // not in the entry (or empty)
  kApplied,      // the value was taken
  kCommandLine,  // the command line had set it: the printcap was not read
  kBadValue,     // a flag word not understood (the bad-value line was logged)
  kTooLong,      // longer than its setting holds: the lookup fails
};
using CapWatch = std::function<void(const Capability &row, CapUse use, const char *value)>;
// The lookup of get_server_info without its side effects on files, for the checker: the log is
// neither placed from the command line nor moved to a printcap log name (the name is only told
// to watch). Every capability read is told to watch. Log lines and settings are the job's own.
int lookup_printer(const char *name, const CapWatch &watch);
// Reads the printcap once, a window at a time, and finds the field equal to key; 0 with
// printcap.stream open, printcap.entry_offset set and the entry held for get_string, -1 with it
// closed.
int find_printer_data(const char *key);
// Copies the value of capability name into out (cap bytes). -1: absent; 0: empty or cut off by the
// end of the file; otherwise the value's length. -2: the value does not fit out.
int get_string(const char *name, char *out, unsigned cap);
