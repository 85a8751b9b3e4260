// The connection to the print server as the job asks for it: queued or direct, and direct after
// all when the operator deletes the queued job. Relies on the job settings and the two
// connections (link/direct, link/queued), which know nothing of each other; queued mode takes an
// IPv4 server only (a fatal error otherwise).
#pragma once

// 0: server_link.data_socket is connected; -1: no connection, the reason is in the log. Queued mode with an IPv6 server
// ends the process with status 2.
int connect_to_server();
