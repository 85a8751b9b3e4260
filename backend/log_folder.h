// The private folder where the tpfeed that the backend runs keeps its job log ("log=DIR"): made
// fresh for each job under /tmp, and a log that tpfeed kept there (a failed or cancelled job, or
// log disposal off) moved to a fresh name of its own in /tmp. Relies on the C library only.
#pragma once

#include <string>

class LogFolder {
 public:
  LogFolder() = default;
  LogFolder(const LogFolder &) = delete;
  LogFolder &operator=(const LogFolder &) = delete;

  // Makes the folder ("/tmp/tpfeed-backend.XXXXXX", mode 0700); false when it cannot.
  bool create();
  const std::string &path() const { return path_; }
  int fd() const { return dir_fd_; }

  // The name of the log in the folder, or "" when tpfeed left none there.
  std::string log_name() const;

  // Moves the log to a name created for it alone ("/tmp/tpfdXXXXXX.log"); the log leaves the
  // folder only by that one rename. Returns where the log is now ("" when there is none).
  std::string keep();

  // Closes and removes the folder (it stays when a log could not leave it).
  void remove();

 private:
  std::string path_;
  int dir_fd_ = -1;
};
