// The job data's way into tpfeed: copies the spooler's document (its file, read once per copy, or
// the backend's standard input) into tpfeed's standard input through a pipe, as fast as tpfeed
// reads it, and tells how far it has come (for progress messages and drain requests). Relies on
// poll(2) and the pipe's count of unread bytes.
#pragma once

#include <poll.h>

#include <cstddef>

class Feeder {
 public:
  // source: the document; copies: how often it goes (a file is read again from its start for each
  // copy); pipe_w: the pipe's writing end (closed at the end of the data or when tpfeed reads no
  // more).
  Feeder(int source, int pipe_w, int copies = 1) : source_(source), pipe_(pipe_w), copies_left_(copies) {}
  ~Feeder() { close_pipe(); }
  Feeder(const Feeder &) = delete;
  Feeder &operator=(const Feeder &) = delete;

  // The descriptor and events to wait for (fd -1: nothing to wait for).
  struct pollfd want() const;
  // The bytes that tpfeed has read so far.
  long long taken() const;
  // The bytes written into the pipe so far.
  long long written() const { return written_; }
  // Everything the document holds now is in the pipe: nothing waits in the buffer, and the source
  // has nothing to read at once (or has ended). A closed pipe holds nothing more either.
  bool caught_up() const;
  // Moves what can be moved now without waiting; the end of the data closes the pipe.
  void step();
  void close_pipe();

 private:
  // The source has ended: the next copy starts, or the data has ended.
  void source_ended();

  int source_;
  int pipe_;
  int copies_left_;
  bool source_end_ = false;
  char buf_[65536];
  size_t off_ = 0, len_ = 0;
  long long written_ = 0;
};
