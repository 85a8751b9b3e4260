// The printcap lookup: finds the printer's entry, resolves the server's address, completes the
// job settings with the command line's precedence, and gives the log its configured name. Relies
// on the job settings, the job log, and the system's name resolver.
#pragma once

// The printcap the job reads: the build's, or the file the caller names in TPFEED_PRINTCAP (never
// for a set-user-ID run: secure_getenv gives nothing then).
const char *chosen_printcap();

#include <cstddef>
#include <cstdio>

// The printcap in use and the lookup's place in it.
struct PrintcapState {
  const char *path = chosen_printcap();  // the build's printcap, or the file TPFEED_PRINTCAP names
  FILE *stream = nullptr;                // open during the lookup
  long entry_offset = 0;                 // offset of the line where the found entry starts
  long read_pos = 0;                     // bytes consumed by get_pc_char
  int at_line_start = 0;                 // get_pc_char stands at the beginning of a line
};
extern PrintcapState printcap;

// Moves the log where the command line's "lognm=" or "log=" says; the lookup does this first.
void place_log_from_command_line();
// 0 when the settings are complete, -1 on failure (the cause is logged).
int get_server_info(const char *name);
// Reads the printcap once and finds the field equal to key; 0 with printcap.stream open and
// printcap.entry_offset set, -1 with it closed.
int find_printer_data(const char *key);
// Copies the value of capability name into out (cap bytes). -1: absent; 0: empty or cut off by the
// end of the file; otherwise the value's length. -2: the value does not fit out.
int get_string(const char *name, char *out, unsigned cap);
// The searches of the lookup over a printcap held in memory (data, len bytes), with no other state.
// The offset of the line where the entry with a field equal to key starts, or -1.
long printcap_find_entry(const char *data, size_t len, const char *key);
// Copies the value of capability lname (the whole name, as "tpfd_p=") of the entry at offset start
// into out (cap bytes). -1: absent; -2: the value does not fit out; -3: cut off by the end of the
// data (out empty); otherwise the value's length. A "tpfd_n=" value that begins with "[" keeps
// the ":" before its "]" (an IPv6 address).
int printcap_value(const char *data, size_t len, long start, const char *lname, char *out, unsigned cap);
// Next byte of the printcap with comment lines skipped; -1 at the end of the file.
int get_pc_char();
