// The server's status block as an eight-line report in the job log, its classification, and the
// table of reject reasons with their texts and final flags. Relies on the wire layout (link/wire)
// and the job log.
#pragma once

// -1: reject, final reason; 0: reject, other reason; -2: operator deleted; 1: any other report.
int report_server_status(const unsigned char *block);
// Logs the reason's text; 1 when the reason is final, else 0.
int print_reject_message(int code);
