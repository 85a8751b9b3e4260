#include "driver/job_state.h"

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
  reset_filter_stage();
  transfer = TransferState{};
  poll_window = PollWindow{};
  server_link = ServerLink{};
  queue_link = QueueLink{};
}
