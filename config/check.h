// The printcap and connection checker behind tpfeed-check: a whole printcap checked entry by entry,
// the settings a job for one printer would run with and where each comes from, and a probe of the
// connection. Relies on the job's own command-line parser, printcap lookup and capability table
// (config/unixargs, config/unixserv), its filter lookup, its connection code (link/) and its log.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// What a probe shows after the connection, given the server's address as the probe wrote it (the
// checker program asks the printer over SNMP there); empty: nothing more.
using ProbeExtra = std::function<void(const std::string &server, FILE *out)>;

// Checks every entry of the printcap file; prints one line per finding (and, unless quiet, one per
// clean entry and a summary) to out. 0 clean, 1 warnings only, 2 errors (or no file to read).
int check_printcap(const std::string &file, bool quiet, FILE *out);
// The settings a job for argv[0] with the job options argv[1..argc-1] would run with, each with
// where it came from. 0, or 2 when the job would fail before connecting (the reason is printed).
int show_settings(const std::string &file, int argc, char **argv, FILE *out);
// Connects to argv[0]'s server the way its job would, waits out the stability wait and polls once
// when a poll string is set; sends nothing else. 0 when every step worked, 1 when one failed,
// 2 when the job would fail before connecting.
int probe_printer(const std::string &file, int argc, char **argv, FILE *out, const ProbeExtra &extra = {});
// tpfeed-check's command line.
int check_main(int argc, char **argv, const ProbeExtra &extra = {});
