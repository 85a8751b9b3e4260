#include "link/connect.h"

#include "config/settings.h"
#include "link/address.h"
#include "link/direct.h"
#include "link/queued.h"
#include "log/job_log.h"

int connect_to_server() {
  if (settings.queued == 0) return connect_direct();
  // The queue request and the server's answers carry IPv4 addresses only.
  if (target_is_ipv6())
    exit_with_error("queued mode needs an IPv4 server address (turn it off with -q or tpfd_q=disable)", 2);
  int r = connect_queued();
  return r == kOperatorDeleted ? connect_direct() : r;
}
