// The whole job's state at once: each module owns its own (settings, printcap, log name, streams,
// transfer, poll window, connection); this puts every one back to its start (all but the open log)
// and starts a job from a command line, for the checker, tests and fuzz targets that run many jobs
// in one process.
#pragma once

#include <string>
#include <vector>

void reset_job_state();
// A job's start in one step, as the program makes it: every module back to its start, the job's
// clock started now, and the settings read from the command line "tpfeed words..." (the settings
// point into the words, which are kept until the next call).
void start_job_state(const std::vector<std::string> &words);
