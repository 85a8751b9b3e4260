// The checker's settings view: the settings a job for one printer runs with, each with where it
// came from (command line, printcap line, built-in default), found by running the job's own parser
// and lookup. Relies on the shared job run (check/job_run) and the job's settings.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The settings of one job as the checker shows them.
struct Resolved {
  std::string header;                      // where the settings come from
  std::vector<std::string> value, origin;  // one per setting shown, in the order shown
  std::string text;                        // the printcap's bytes
  long entry = -1;                         // where the printer's entry starts in them
  std::vector<std::string> failures;       // why a job fails before connecting
  std::vector<std::string> warnings;       // what the job does otherwise than its words may mean
};

// Runs the job's command-line parser and lookup for argv[0] with the options argv[1..], and works
// out where each setting came from: the command line when it differs from a job without options,
// the printcap line of the capability the lookup took, else the built-in default. false with
// res->failures set when the job would fail before connecting. attempts_when_unset (> 0) stands
// for the job's default attempts when neither the command line nor the printcap sets them (the
// probe's single attempt); the settings are complete, and only read, after the call.
bool resolve(const std::string &file, int argc, char **argv, Resolved *res, int attempts_when_unset = 0);
// Prints the warnings as "PRINTER: warning: TEXT" lines; 1 when there is one, else 0.
int print_warnings(FILE *out, const char *printer, const Resolved &res);
// Prints why the job fails, one line each.
void print_failures(FILE *out, const char *printer, const Resolved &res);

// A port (network byte order) as the settings view shows it: its number, or "none".
std::string port_text(uint16_t port);
