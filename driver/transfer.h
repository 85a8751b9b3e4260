// The data transfer: copies a job stream onto the data connection block by block, with line-end
// conversion in text mode, the end-of-job byte, and the poll and delay triggers. Relies on the
// job settings, the connection (conskt), printer polling and the job log.
#pragma once

#include <cstdio>

// Sends the whole stream on conskt; ends the process on a failed write or poll. Returns 0.
int send_data(FILE *stream);
// Next block of plain mode; its length, 0 at the end.
int get_line(char *buf, int size, FILE *stream);
// Next block of trigger mode; n for a full block or the end, -(n + 1) for a block ended by a trigger.
int getline_or_trigger(char *buf, int size, FILE *stream);
