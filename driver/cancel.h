// The job's signal handlers: the one handler of SIGTERM, SIGINT, SIGHUP and SIGQUIT (LPRng's
// cancel sends all four at once), with the small state it may touch (the job's cancel phase, the
// signal that came and when), the SIGPIPE handler of a dropped connection, and the waits and
// writes of the data path, which a cancel ends. Relies on the job settings (cancel=finish), the
// job log (its signal-safe writers, and the one line that a held cancel logs), the filter stage's
// running command and temporary files, util/signals and the monotonic clock.
#pragma once

#include <cstddef>

// What a cancel signal does, by how far the job has come.
enum CancelPhase {
  // Nothing of the job's data has gone out (filter stage, connecting, stability wait, prefix
  // string, pre-data poll): the job ends by the cancel path, exit status 2.
  kCancelEndsJob = 0,
  // The data is going out, up to the closed connection: the handler notes the cancel, and the data
  // path cuts the job at its next block or wait (job_cut). With cancel=finish the job goes on
  // while the server takes data and is cut once it has taken no byte for 10 seconds.
  kCancelCutsJob = 1,
  // The job was sent and the completion check runs: the check ends, the job ends with status 0.
  kCancelEndsCheck = 2,
};

// Sets the phase and installs the handler for the cancel signals.
void install_cancel_handler(CancelPhase phase);
// Moves the job to another phase.
void set_cancel_phase(CancelPhase phase);
// The handler; never returns in phases kCancelEndsJob and kCancelEndsCheck.
void cancel_signal(int sig);
// Installs the SIGPIPE handler: a connection that drops while the job writes to it logs "circuit
// apparently dropped", removes the temporary files and ends the process with status 1.
void install_sigpipe_handler();
// Installs handler for sig with every handled signal of the job (util/signals) blocked while it
// runs, and interrupted calls restarted.
void install_handler(int sig, void (*handler)(int));

// The name of the signal that cancelled the job in phase kCancelCutsJob ("SIGINT"), or null.
const char *cancel_signal_name();
// True once the job is to be cut: a cancel came in phase kCancelCutsJob (with cancel=finish: and
// the server has taken no byte for 10 seconds since). It stays true from then on. The first look
// at a cancel that cancel=finish holds logs that the job goes on.
bool job_cut();
// The server took bytes: a cancel that cancel=finish holds waits 10 seconds more.
void note_progress();
// The monotonic time (milliseconds) by which a cut job has ended: its stream's end gets the rest
// of the second after the cut. Meaningful once job_cut() is true.
long long cut_end_ms();

enum class WaitEnd { kReady, kTimeUp, kCut, kFailed, kOther };
// Waits until fd is ready for events (fd -1: a pause) or the monotonic time until_ms has come
// (-1: no limit). Until the job is cut, a cancel that cuts it ends the wait (kCut); once it is cut,
// no wait lasts past cut_end_ms() (kTimeUp). kFailed: the wait itself failed (errno). With other
// (not -1) the wait also ends when other has something to read or its end: kOther, when fd is not
// ready.
WaitEnd wait_on(int fd, short events, long long until_ms, int other = -1);
// Waits at most seconds for fd to be readable, then reads once: the read's result; 0 at once for
// seconds 0; -1 with errno EINTR on a time-out; kReadCut when a cancel cut the job meanwhile.
inline constexpr int kReadCut = -2;
int read_unless_cut(int fd, void *buf, int size, int seconds);
// Pauses for seconds; false when the job was cut before or during the pause.
bool pause_unless_cut(int seconds);

enum class SendEnd { kSent, kCut, kTimeUp, kFailed };
// Sends n bytes on the connection fd, waiting while the server takes them; *sent counts the bytes
// that went. kSent: all of them; kCut: a cancel cut the job first; kTimeUp: the job was cut and
// they did not all go by cut_end_ms(); kFailed: a send failed (errno). Until the cut a connection
// that has gone raises SIGPIPE as any write does; after it, the failure is only returned.
SendEnd send_on(int fd, const char *p, size_t n, size_t *sent);
// The same for all n bytes: a cancel that cuts the job in between does not stop it, it only bounds
// the rest by cut_end_ms(). kSent, kTimeUp or kFailed.
SendEnd send_whole(int fd, const char *p, size_t n);
