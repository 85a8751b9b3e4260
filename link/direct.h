// The direct TCP connection to the print server: the attempts with their retries and pauses (each
// connect waits at most the job's connect time limit for the server's answer), and the stability
// wait that tells a server that took the job from one that closed at once. Relies on
// the job settings, the socket primitives (link/net), the retry policy (link/retry) and the job
// log.
#pragma once

// Connects server_link.data_socket to the server's TCP port. 0: connected; -1: no connection (the
// reason is in the log).
int connect_direct();
