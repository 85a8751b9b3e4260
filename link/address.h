// The print server's address, of either family: an IPv6 address written out ("::1", "[::1]",
// "fe80::1%eth0"), a host name resolved IPv4 first, the server a job's settings name (the printcap's
// tpfd_n= or the printer name) made an address, and the socket address a connection is made to.
// Relies on the job settings, the job log and the system resolver.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

enum AddressResult {
  kAddressSet = 0,        // the target is set
  kAddressNotFound = -1,  // not an address of that kind, or a name the resolver does not know
  kAddressRefused = -2,   // an address no connection can use; the fatal-error line is written
};

// Takes text as the server's IPv6 address when it is one, bare or in brackets. A link-local address
// must name its interface ("fe80::1%eth0"): without one ("%" or "%0" name none) it is refused, as
// is an interface this system does not have. kAddressNotFound leaves the target as it was.
int set_ipv6_target(const char *text);
// Sets the target from a host name or an IPv6 address: the name's first IPv4 address, or its first
// IPv6 address when it has no IPv4 one (refused when that is link-local: a name gives no interface).
int resolve_target(const char *name);
// Sets the target from what the job's settings name, for printer name: with -pc (no printcap) the
// name itself, a dotted IPv4 address or one resolve_target takes; otherwise the printcap's tpfd_n=,
// a dotted IPv4 address or an IPv6 address in brackets, and when it has none the printer name
// resolved ("Printer name NAME resolved by system call"). kAddressSet, or another result with the
// fatal-error line written. *by_name (when given) says whether the printer name was resolved.
int resolve_server(const char *name, bool *by_name = nullptr);
// The target is an IPv6 address (settings.server_address6); otherwise it is settings.server_address.
bool target_is_ipv6();
// The target as the log and the checker show it: the IPv6 address as written, or the dotted IPv4
// address.
std::string target_text();
// Fills *out with the target's socket address and port (network byte order); returns its length.
socklen_t target_socket_address(sockaddr_storage *out, uint16_t port);
