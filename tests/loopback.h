// Loopback sockets for the tests: bound sockets, addresses, connects and accepts, every wait
// bounded. Plain system calls over IPv4; relies on nothing of the program under test.
#pragma once

#include <netinet/in.h>

#include <string>

// The address ip:port (ip in dotted form; a bad one gives 0.0.0.0).
sockaddr_in address_of(const std::string &ip, int port);
// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to ip on port, 0 letting the system pick one;
// close-on-exec. -1 with errno set when that cannot be had.
int bound_socket(int type, const std::string &ip = "127.0.0.1", int port = 0);
// A TCP socket bound to 127.0.0.1 on a port the system picks (not listening); its port in *port.
// Throws when there is none.
int bound_loopback_socket(int *port);
// The address and the port a socket is bound to.
sockaddr_in local_address(int fd);
int local_port(int fd);
// A TCP connection to ip:port, or -1.
int connect_to(const std::string &ip, int port);
// A connection accepted on the listening fd within ms milliseconds (the peer's address in *peer
// when given), or -1.
int accept_within_ms(int fd, int ms, sockaddr_in *peer = nullptr);
// Sends all of bytes (no SIGPIPE); false when the connection broke first.
bool send_all(int fd, const std::string &bytes);
