// Queued mode: the local listening port, the UDP queue request with its retries, the server's
// answer, and the wait for the server to connect back. Relies on the job settings, the retry
// policy, the wire layouts (link/wire), the status report (link/status) and the job log.
#pragma once

// The queued path of connect_bsd: 0 with conskt connected, -1 after a reject; ends the process
// with status 1 when the listening socket cannot be set up or the job cannot be queued.
int connect_queued();
int tcp_open();
int queue_print_job(const char *id);
int process_server_response();
int l___send_dg(int s, const void *dg, int len);
int l___recv_dg(int s, void *buf, int size, int seconds);
