// The whole job's state at once: each module owns its own (settings, printcap, log name, streams,
// transfer, poll window, connection); this puts every one back to its start (all but the open log),
// for tests and fuzz targets that run many jobs in one process.
#pragma once

void reset_job_state();
