/*
 * Turns an address text or a host name into the one connection target kept in settings, and gives
 * that target back as text or as a socket address. resolve_server chooses which text to use and
 * hands names to resolve_target, which tries a numeric IPv6 address before it asks the resolver.
 * The family set in settings.server_address6 decides how the target is read, so resolve_target
 * clears that field when it stores an IPv4 address. A resolving call has to return kAddressSet
 * before the target is read.
 */
#include "link/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "log/job_log.h"
#include "log/log_texts.h"

namespace {

void set_ipv6(const sockaddr_in6 &a, const char *text) {
  settings.server_address6 = a;
  // The port stays zero here because target_socket_address puts one into its own copy at each
  // call.
  settings.server_address6.sin6_port = 0;
  std::snprintf(settings.server_text, sizeof settings.server_text, "%s", text);
}

bool needs_interface(const sockaddr_in6 &a) {
  return (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&a.sin6_addr)) && a.sin6_scope_id == 0;
}

void refuse_without_interface(const char *address) {
  char msg[200];
  std::snprintf(msg, sizeof msg, "link-local address %s needs its interface, as in %s%%eth0", address, address);
  write_error(msg);
}

}  // namespace

int set_ipv6_target(const char *text) {
  char bare[sizeof settings.server_text];
  size_t len = std::strlen(text);
  // Works on the length, since text is const and its closing bracket can't be cut off: "[::1]"
  // goes from 5 to 3 characters, "[]" to 0, which is refused below.
  if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
    ++text;
    len -= 2;
  }
  // The limit leaves room for the terminator and ensures that set_ipv6 later stores the text
  // uncut.
  if (len == 0 || len >= sizeof bare) return kAddressNotFound;
  std::memcpy(bare, text, len);
  bare[len] = '\0';
  // Only a numeric address, with the interface after "%" by name or number: never a name lookup.
  if (std::strchr(bare, ':') == nullptr) return kAddressNotFound;
  char *zone = std::strchr(bare, '%');
  // Splits bare in place: "fe80::1%eth0" becomes "fe80::1" and "eth0", and zone[-1] is where the
  // "%" stood.
  if (zone != nullptr) *zone++ = '\0';
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, bare, &a.sin6_addr) != 1) return kAddressNotFound;
  // From here on it is an IPv6 address: what is wrong with its interface is said in words.
  if (zone != nullptr && *zone != '\0' && std::strspn(zone, "0") != std::strlen(zone)) {
    char name[IF_NAMESIZE];
    if (std::strspn(zone, "0123456789") == std::strlen(zone)) {
      // Nine digits always fit an unsigned int; a longer number becomes 0, which is no interface's
      // index, instead of wrapping round to a real one.
      unsigned long n = std::strlen(zone) <= 9 ? std::strtoul(zone, nullptr, 10) : 0;
      a.sin6_scope_id = if_indextoname(static_cast<unsigned>(n), name) != nullptr ? static_cast<uint32_t>(n) : 0;
    } else {
      a.sin6_scope_id = if_nametoindex(zone);
    }
    if (a.sin6_scope_id == 0) {
      char msg[200];
      std::snprintf(msg, sizeof msg, "IPv6 address %s%%%s: this system has no interface %s", bare, zone, zone);
      write_error(msg);
      return kAddressRefused;
    }
    // Joins the two parts again so that the stored text keeps its interface.
    zone[-1] = '%';
  } else if (zone != nullptr) {
    zone[-1] = '\0';  // "%" or "%0" names no interface: the address stands alone
  }
  // A link-local address is the same on every link: the system cannot tell which one is meant.
  if (needs_interface(a)) {
    refuse_without_interface(bare);
    return kAddressRefused;
  }
  set_ipv6(a, bare);
  return kAddressSet;
}

int resolve_target(const char *name) {
  int r = set_ipv6_target(name);
  // A refused address also ends here: its error line is written, and the resolver must not try it
  // again.
  if (r != kAddressNotFound) return r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return kAddressNotFound;
  const addrinfo *v4 = nullptr, *v6 = nullptr;
  for (const addrinfo *p = res; p != nullptr; p = p->ai_next) {
    // The length check covers the whole-structure copy below; v4 and v6 point into res, which
    // therefore is freed only after the copying.
    if (p->ai_family == AF_INET && v4 == nullptr && p->ai_addrlen >= sizeof(sockaddr_in)) v4 = p;
    if (p->ai_family == AF_INET6 && v6 == nullptr && p->ai_addrlen >= sizeof(sockaddr_in6)) v6 = p;
  }
  r = kAddressNotFound;
  if (v4 != nullptr) {
    sockaddr_in a;
    std::memcpy(&a, v4->ai_addr, sizeof a);
    settings.server_address = a.sin_addr.s_addr;
    settings.server_address6 = sockaddr_in6{};
    settings.server_text[0] = '\0';
    r = kAddressSet;
  } else if (v6 != nullptr) {
    sockaddr_in6 a;
    std::memcpy(&a, v6->ai_addr, sizeof a);
    char text[NI_MAXHOST];
    // If the address can't be written out or its text is too long, r stays kAddressNotFound.
    if (getnameinfo(v6->ai_addr, sizeof a, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
        std::strlen(text) < sizeof settings.server_text) {
      if (needs_interface(a)) {  // the name gives an address no connection can use
        char msg[400];
        std::snprintf(msg, sizeof msg,
                      "printer name %.80s resolves to the link-local address %.63s, which needs its interface; give "
                      "the address itself, as in %.63s%%eth0",
                      name, text, text);
        write_error(msg);
        r = kAddressRefused;
      } else {
        set_ipv6(a, text);
        r = kAddressSet;
      }
    }
  }
  freeaddrinfo(res);
  return r;
}

int resolve_server(const char *name, bool *by_name) {
  if (by_name != nullptr) *by_name = false;
  if (settings.use_printcap == 0) {
    if (name[0] >= '0' && name[0] <= '9') {
      // Names may start with a digit too: "3rdfloor" or "2001:db8::1" gives INADDR_NONE and goes
      // on to resolve_target.
      settings.server_address = inet_addr(name);
      if (settings.server_address != INADDR_NONE) return kAddressSet;
    }
    const int found = resolve_target(name);
    // Only this result still needs an error line; kAddressRefused comes with its own.
    if (found == kAddressNotFound) write_error("could not resolve printer name");
    return found;
  }
  const char *value = settings.server_host;
  settings.server_address = value[0] != '\0' ? inet_addr(value) : INADDR_NONE;
  if (settings.server_address != INADDR_NONE) return kAddressSet;
  // An IPv6 address stands in brackets (they keep its colons in the value).
  if (value[0] == '[') {
    const int set = set_ipv6_target(value);
    if (set == kAddressNotFound) write_error("tpfd_n= holds no valid IPv6 address in its brackets");
    return set;
  }
  // Set before the lookup, so it is true even when the lookup fails.
  if (by_name != nullptr) *by_name = true;
  const int found = resolve_target(name);
  if (found == kAddressNotFound) write_error(kNoAddress);
  if (found != kAddressSet) return found;
  log_printf("\t\t Printer name %s %s\n", name, kResolvedByName);
  log_flush();
  return kAddressSet;
}

bool target_is_ipv6() { return settings.server_address6.sin6_family == AF_INET6; }

std::string target_text() {
  if (target_is_ipv6()) return settings.server_text;
  // The address is in network byte order, so its bytes in memory are already in dotted order on
  // any host.
  const unsigned char *a = reinterpret_cast<const unsigned char *>(&settings.server_address);
  char text[INET_ADDRSTRLEN];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

socklen_t target_socket_address(sockaddr_storage *out, uint16_t port) {
  *out = sockaddr_storage{};
  if (target_is_ipv6()) {
    // Copying the stored structure keeps the interface index, which a link-local connection needs.
    sockaddr_in6 a = settings.server_address6;
    a.sin6_port = port;
    std::memcpy(out, &a, sizeof a);
    return sizeof a;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = settings.server_address;
  a.sin_port = port;
  std::memcpy(out, &a, sizeof a);
  return sizeof a;
}
