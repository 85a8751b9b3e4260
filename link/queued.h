// The queued connection: the local listening port, the UDP queue request with its retries, the
// server's answer, and the wait for the server to connect back. Relies on the job settings, the
// socket primitives (link/net), the retry policy, the wire layouts (link/wire), the status report
// (link/status) and the job log.
#pragma once

#include <netinet/in.h>

#include "link/wire.h"

// Queued mode's addresses and datagrams.
struct QueueLink {
  sockaddr_in server_queue_address = {};               // the server's queue port
  sockaddr_in listen_address = {};                     // where the job waits for the server to connect back
  sockaddr_in peer_address = {};                       // peer of the accepted connection
  sockaddr_in datagram_sender = {};                    // sender of the last datagram received
  unsigned char request[wire::kRequestSize] = {};      // queue request datagram
  unsigned char status_block[wire::kStatusSize] = {};  // status block datagram
};
extern QueueLink queue_link;

// connect_queued's result when the operator deleted the job from the server's queue: the caller
// then connects directly.
inline constexpr int kOperatorDeleted = -2;

// 0 with server_link.data_socket connected, -1 after a reject, kOperatorDeleted; ends the process
// with status 1 when the listening socket cannot be set up or the job cannot be queued.
int connect_queued();
// Opens server_link.listen_socket and binds it to the first free local port from (pid mod 1000) +
// 2048. 0, or -1.
int tcp_open();
// Sends the queue request for job id until the server queues it; 0, or -1 (logged).
int queue_print_job(const char *id);
// Waits for the server's answer to a request: wire::kQueued, a reject reason, -2 on a time-out,
// -1 on a failed receive.
int process_server_response();
// Sends one datagram to the server's queue port; the result of sendto.
int send_datagram(int s, const void *dg, int len);
// Receives one non-empty datagram from the server (others are dropped unseen) within seconds;
// -1 with errno EINTR on a time-out.
int receive_datagram(int s, void *buf, int size, int seconds);

// Test builds only: the protocol's waits (10 seconds for an answer, 60 for the connection back, 1
// for a status block, and those of receive_datagram) count ms milliseconds a second instead of
// 1000, so the tests that wait them out take seconds. Only a program variant built with
// TPFEED_QUEUE_MS_PER_SECOND calls it.
void set_queue_ms_per_second(int ms);
