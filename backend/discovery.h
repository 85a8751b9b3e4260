// What device discovery reads: the printcap's text, or why there is none, in a line for the
// spooler's log. Relies on plain system calls and the message form of the log report.
#pragma once

#include <string>

// The text of the printcap at path (at most 1 MiB; only a plain file), or "" with *message set to
// the line that says why: DEBUG: when there is no such file, WARNING: when it cannot be read.
std::string discovery_printcap(const std::string &path, std::string *message);
