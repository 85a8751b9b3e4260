// The backend's device URI: "tpfeed://NAME[/][?query]" (a printcap entry) or
// "tpfeed://HOST:PORT[/][?query]" and "tpfeed://[IPV6]:PORT[/][?query]" (a server reached
// directly; a link-local IPV6 names its interface, "fe80::1%25eth0"), and the tpfeed command line
// made from it and from the document's type; the printer names a printcap offers as devices.
// Relies on the standard library and inet_pton; query options pass an explicit allow list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct DeviceTarget {
  bool direct = false;               // HOST:PORT form: tpfeed runs with -pc and the port word
  std::string name;                  // printcap printer name, or the server's host or address (IPv6:
                                     // bare, with "%INTERFACE" for a link-local one)
  std::string port;                  // decimal TCP port of the HOST:PORT form
  std::vector<std::string> options;  // tpfeed words made from the query, in the query's order
  std::string snmp;                  // the "snmp=" option: where to ask the printer over SNMP ("no":
                                     // nowhere; "": the server's address)
};

// Parses a device URI. On failure returns false with a one-line reason in error.
bool parse_device_uri(std::string_view uri, DeviceTarget &out, std::string &error);

// Decodes %XX escapes ("+" stays "+"). False for a bad escape or an encoded NUL byte.
bool percent_decode(std::string_view in, std::string &out);

// One query option ("name=value", already split and decoded) as a tpfeed word: a keyword such as
// "pi=5", or a flag such as "-text". False with a reason for a name or value outside the list.
bool query_option_word(const std::string &name, const std::string &value, std::string &word, std::string &error);

// The document's type (the spooler's CONTENT_TYPE) is known and not text/*.
bool is_binary_document(const char *content_type);
// A document whose type (the spooler's CONTENT_TYPE) is known and not text/* is sent unchanged:
// raw mode, unless the URI chooses a mode itself.
void apply_content_type(DeviceTarget &target, const char *content_type);

// The printer names of a printcap's text: the value of every "lp=" field that a device URI can
// name, each once, in the order they come.
std::vector<std::string> printcap_names(std::string_view text);

// The spooler's copies argument: a positive number (at most 100000), else 1.
int copies_of(const char *s);

// The argument vector of one tpfeed run (argv[0] is program): the name, the job identifier, "-pc"
// and the port for the direct form, "log=" with log_dir, then the options of the URI.
std::vector<std::string> tpfeed_arguments(const std::string &program, const DeviceTarget &target,
                                          const std::string &job_id, const std::string &log_dir);
