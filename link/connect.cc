#include "link/connect.h"

#include "config/settings.h"
#include "link/direct.h"
#include "link/queued.h"

int connect_to_server() {
  if (settings.queued == 0) return connect_direct();
  int r = connect_queued();
  return r == kOperatorDeleted ? connect_direct() : r;
}
