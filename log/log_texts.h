// The texts of the job log that other programs read back out of it: the backend (its messages to
// the spooler) and the checker (its findings and the probe's words). The job writes its lines with
// these and the readers match them, so the two never drift apart. Header only: relies on the C
// library's error texts alone.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

// The text that starts every fatal-error line (after the stamp).
inline constexpr char kErrorHeader[] = "FATAL ERROR - ";
// Summary and step lines.
inline constexpr char kServerLine[] = "Connecting to Server: ";  // "Connecting to Server: HOST, Port: P"
inline constexpr char kRetriesLine[] = "Max Retries: ";          // "Max Retries: N." or "Max Retries: Unlimited"
inline constexpr char kConnectedLine[] = "Connection Established";
inline constexpr char kPrintcapFileLine[] = "\t\t Printcap file: ";  // then the printcap's path
inline constexpr char kCannotReadPrintcap[] = "Cannot read printcap file ";
inline constexpr char kRenamedLine[] = "\t\t log file renamed to ";  // then the log's new path
// "\t\t Printer name NAME resolved by system call": tpfd_n= gave no address.
inline constexpr char kResolvedByName[] = "resolved by system call";
inline constexpr char kNoAddress[] = "could not resolve printer name and no IP in printcap";
// A failed attempt to connect, each followed by " errno = N." but the stability wait's close.
inline constexpr char kSocketFailed[] = "Socket failed.";
inline constexpr char kConnectFailed[] = "Connect failed.";
// A failed connect that the job tells in words of its own (after "Connect failed: "), such as
// one that got no answer within the connect limit: then "H port P within N s".
inline constexpr char kConnectFailedInWords[] = "Connect failed: ";
inline constexpr char kConnectNoAnswer[] = "Connect failed: no answer from ";
// The delivery check's start, and its failure when the server reset after taking everything.
inline constexpr char kDeliveryCheckLine[] = "Waiting for the server to take the whole job";
inline constexpr char kResetAfterAllAcknowledged[] =
    "delivery failed: connection reset by the server after every byte was acknowledged";
inline constexpr char kStabilityReadFailed[] = "Stability read failed.";
inline constexpr char kClosedInStabilityWait[] = "Server closed the connection during the stability wait.";

// Appends strerror(err) to s, beginning in lower case ("connection refused").
inline void append_error_words(std::string &s, long err) {
  const size_t from = s.size();
  s += std::strerror(static_cast<int>(err));
  if (s.size() > from && s[from] >= 'A' && s[from] <= 'Z') s[from] = static_cast<char>(s[from] - 'A' + 'a');
}

// Appends to s what a connect that failed with errno err means, for server ("H port P"):
// "connection refused by H port P", "no answer from H port P (connection timed out)", "no route to
// H port P", or "cannot connect to H port P: " and the error's words.
inline void append_connect_failure(std::string &s, long err, std::string_view server) {
  if (err == ECONNREFUSED) {
    s += "connection refused by ";
    s += server;
  } else if (err == ETIMEDOUT) {
    s += "no answer from ";
    s += server;
    s += " (connection timed out)";
  } else if (err == EHOSTUNREACH || err == ENETUNREACH) {
    s += "no route to ";
    s += server;
  } else {
    s += "cannot connect to ";
    s += server;
    s += ": ";
    append_error_words(s, err);
  }
}
