#include "link/connect.h"

#include "config/jobstate.h"
#include "link/direct.h"
#include "link/queued.h"

int connect_to_server() {
  if (do_queue == 0) return connect_direct();
  int r = connect_queued();
  return r == kOperatorDeleted ? connect_direct() : r;
}
