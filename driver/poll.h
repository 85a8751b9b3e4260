// Printer polling: drains pending input, sends the poll string and waits for the poll response in a
// sliding window, repeating the poll string after each silence. Relies on the job settings, the
// connection (server_link.data_socket), the cancel state's waits and the job log.
#pragma once

// The last bytes the printer sent, matched against the expected poll response.
struct PollWindow {
  char bytes[40] = {};  // oldest byte first
  int count = 0;        // bytes now in the window
  int needed = 0;       // length of the poll response
};
extern PollWindow poll_window;

// Empties the window for the poll response now set; returns the response's length (0: none set,
// nothing is awaited).
int start_poll_window();

// What poll_printer and poll_check return when a cancel cut the job during the poll.
inline constexpr int kPollCut = 2;

// One poll; -1 when the connection ended or failed during it ("poll failed" is logged), kPollCut
// when a cancel cut the job, else 0.
int poll_printer(int seconds);
// 1: the response was seen; 0: silence for seconds or an interrupted wait; -1: a read failed;
// kPollCut: a cancel cut the job.
int poll_check(int seconds);
