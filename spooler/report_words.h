// Plain words for the spooler's messages that the log report and the backend make out of numbers
// and names: a transfer's progress and end, and the hint for a device URI that lacks its port.
// Relies on the system's name resolver only.
#pragma once

#include <string>
#include <string_view>

// The progress of a long transfer: "Sending the job: 4 MB so far" (bytes up to 999, then kB,
// then MB, each of 1000).
std::string progress_words(long long bytes);
// The log's "Transfer complete (N bytes in S seconds)" as "Sent N bytes in S s".
std::string transfer_words(std::string_view line);
// For a device URI's host that has no printcap entry: when it is an address, or a name that
// resolves, the URI most likely lacks its port, and this is the hint to add it ("" otherwise).
std::string port_hint(const std::string &host);
