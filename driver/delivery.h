// The end-of-job delivery check on the data connection: ends the sending direction, drains what the
// server sends until its end of stream, and decides from the system's count of unacknowledged bytes
// whether the server took the whole job. Relies on the connection (Linux TCP), the cancel state's
// waits and the job log.
#pragma once

// Checks that every byte sent on fd reached the server. 0: delivered (the server closed after
// acknowledging everything, or acknowledged everything and stayed silent for eof_seconds, which a
// stamped line reports; with eof_seconds 0 the acknowledgement alone suffices). -1: not delivered
// (reset, closed with bytes unacknowledged, timed out, or no close within eof_seconds — at least
// one — where the system cannot tell what was acknowledged): a fatal-error line names the cause
// and the connection has been aborted. reset_ok: a reset that comes once every byte and the end of
// the stream are acknowledged is delivered too (a stamped line says so). A server that stops
// reading keeps the check waiting, until a cancel cuts the job (or the job was cut before the
// check): then 1, with *cut_left the bytes the server had not acknowledged by the end of the cut's
// second (0: it had them all, and the connection closes as a delivered one; otherwise, and -1 for
// a count the system cannot give, the connection has been aborted).
int check_delivery(int fd, int eof_seconds, bool reset_ok, long *cut_left);
