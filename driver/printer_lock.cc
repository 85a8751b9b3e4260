#include "driver/printer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/settings.h"
#include "log/job_log.h"
#include "util/clock.h"

namespace {

// A cancelled job ends within a second, one with cancel=finish some ten seconds later.
const int kWaitLooks = 1500;
const int kLookMs = 20;

}  // namespace

void lock_printer() {
  const char *name = settings.printer_name;
  if (settings.use_printcap == 0 || name == nullptr || name[0] != '/') return;
  // Held until the process ends (not handed to a filter).
  const int fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0) return;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  for (int look = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; ++look) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (look == 0) log_step("Waiting for the printer's previous job to end\n");
    if (look == kWaitLooks) exit_with_error("the printer's previous job is still running after 30 s", 1);
    sleep_fully_ms(kLookMs);
  }
}
