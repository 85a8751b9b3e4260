// The checker's words for names a printcap gets wrong: which field names look meant as a
// capability, and the capability nearest to one that is none. Relies on the capability table
// (config/printcap) and the checker's edit distance (check/job_run).
#pragma once

#include <string>

// Whether a field name that is not a capability looks meant as one.
bool meant_as_capability(const std::string &name);
// The finding for a name that is not a capability: the nearest one and what it sets; when another
// capability's name begins the unknown one too, what that one sets ("tpfd_prt=": the port, not the
// poll answer).
std::string not_a_capability(const std::string &name);
