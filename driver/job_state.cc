/*
 * Assigns fresh defaults to the modules' global state, then starts a job by setting its clock and
 * parsing a rebuilt argument vector.
 */
#include "driver/job_state.h"

#include <ctime>

#include "config/command_line.h"
#include "config/printcap.h"
#include "config/settings.h"
#include "driver/filter.h"
#include "driver/poll.h"
#include "driver/transfer.h"
#include "link/net.h"
#include "link/queued.h"
#include "log/job_log.h"

void reset_job_state() {
  settings = JobSettings{};
  printcap = PrintcapState{};
  job_log.start = 0;  // the log itself stays open under its name until the next init_log
  // Forgets the temporary files' names without unlinking them, so remove_temporary_files cannot
  // find them afterwards.
  reset_filter_stage();
  transfer = TransferState{};
  poll_window = PollWindow{};
  server_link = ServerLink{};
  queue_link = QueueLink{};
}

void start_job_state(const std::vector<std::string> &words) {
  static std::vector<std::string> kept;
  static std::vector<char *> argv;
  reset_job_state();
  set_job_start(time(nullptr));
  kept.assign(1, "tpfeed");
  kept.insert(kept.end(), words.begin(), words.end());
  argv.clear();
  // Pointers are taken only once kept is complete, since growing it could move the strings; two
  // words give a count of 3.
  for (std::string &w : kept) argv.push_back(w.data());
  argv.push_back(nullptr);
  parameter_search(static_cast<int>(kept.size()), argv.data());
}
