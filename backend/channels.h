// The spooler's two channels beside the job data, served while tpfeed runs. The side channel
// (descriptor 4): the requests of the queue's filters, answered here — drain the output, the
// back channel's presence, whether the printer is connected, the printer's state and IEEE 1284
// device ID, SNMP get and get-next. The back channel (descriptor 3): what the printer sends
// during the job, which tpfeed passes on over the message socket it is given (TPFEED_CHANNEL_FD)
// and which goes on from here without ever blocking the job. Owns those descriptors and that
// socket. Relies on libcups (side- and back-channel calls), the channel messages of
// driver/channel.h, and on the printer's SNMP session that printer_watch owns. The answering
// takes the side channel's requests as decoded and gives its answers to a SideLink: libcups's
// reader and writer on descriptor 4, unless the caller carries them itself (in memory).
#pragma once

#include <poll.h>

#include <string>

#include "backend/printer_watch.h"

// One request of the side channel as the reader decoded it.
struct SideRequest {
  int command = 0;             // a command of the channel's (the reader takes no other)
  const char *data = nullptr;  // its len bytes
  int len = 0;
  bool whole = true;  // false: the message was shorter than its length says, its data never came
};

// Carries the side channel's messages: libcups's calls on descriptor 4, or what a caller that
// decodes and carries them itself gives (in memory).
class SideLink {
 public:
  virtual ~SideLink() = default;
  // Whether a message waits to be read (never waits itself).
  virtual bool readable() = 0;
  // Takes one message: true when it is a request; false when it is none, ended then set when the
  // channel has ended.
  virtual bool read(SideRequest &request, bool &ended) = 0;
  // Writes one answer (data of at most 65535 bytes).
  virtual void write(int command, int status, const std::string &data) = 0;
};

// What the answers need to know of the run at the moment.
struct RunView {
  bool snmp_ready = true;  // the watch knows where to ask the printer (its requests wait until then)
  bool connected = false;  // tpfeed holds a connection to the printer
  bool caught_up = false;  // everything the document holds now is in tpfeed's standard input
  long long fed = 0;       // bytes written to tpfeed's standard input so far
};

class SpoolerChannels {
 public:
  SpoolerChannels() = default;
  ~SpoolerChannels();
  SpoolerChannels(const SpoolerChannels &) = delete;
  SpoolerChannels &operator=(const SpoolerChannels &) = delete;

  // Takes the spooler's back channel (3) and side channel (4) when they are open; a number that
  // is not open is held by /dev/null, so that no descriptor of the backend's own gets it. Call
  // before any other descriptor is made.
  void open();
  // The look at the printer whose SNMP session the requests that need one go through (until
  // then: none); it must outlive this.
  void use_watch(PrinterWatch &watch) { watch_ = &watch; }
  // The side channel's messages go through link instead of descriptor 4, and the channel is open
  // (call instead of open() for the side channel); it must outlive this.
  void use_link(SideLink &link);
  // For one tpfeed run: the message socket's end that tpfeed gets (the caller closes it once
  // tpfeed has it), or -1 when it cannot be made (tpfeed then runs without a channel).
  int start_run();
  // The descriptors to wait on: three entries from p on (fd -1 where there is nothing to wait for).
  // The filters' requests wait while the watch does not know where to ask yet.
  void wants(struct pollfd *p, const struct RunView &view) const;
  // After the wait: takes tpfeed's messages, answers the filters' requests, passes the printer's
  // bytes on. Messages for the spooler go to out.
  void step(const RunView &view, std::string &out);
  // The run has ended: its messages are read to their end, a drain still waiting is answered (done
  // when the job was delivered), and the log tells what went to the back channel.
  void end_run(const RunView &view, bool delivered, std::string &out);

 private:
  void read_tpfeed(std::string &out);
  SideLink &link();
  void answer_request(const RunView &view, std::string &out);
  void answer_one(const RunView &view, const SideRequest &request, std::string &out);
  void answer_drains(bool done, std::string &out);
  void write_back(std::string &out);

  PrinterWatch *watch_ = nullptr;
  int back_ = -1;        // the spooler's back channel, -1 when there is none
  int side_ = -1;        // the spooler's side channel, -1 when there is none or it has ended
  int tpfeed_ = -1;      // the backend's end of the message socket
  long long sent_ = -1;  // the bytes of standard input that tpfeed has on the connection
  int drains_ = 0;       // drain requests waiting for their answer
  std::string held_;     // the printer's bytes that the back channel has not taken yet
  long long passed_ = 0, dropped_ = 0;

  SideLink *link_ = nullptr;  // nullptr: libcups's calls on descriptor 4
};
