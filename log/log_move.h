// Moving the job log to the name a job is given (lognm=, log=, tpfd_lognm=): the walk to the new
// folder that uses only folders and links of root or the job's user, and folders nobody else may
// write unless they are sticky, the new name as a second link to the
// open log (or a copy on another file system, where logging goes on in the copy), and the old name
// removed while it still is the log. It is the only writer of job_log.path after the log's start.
// Relies on the job log (log/job_log) and util/io's copy.
#pragma once

// Gives the log the name newpath: "log file renamed to PATH" in the log, or "log rename failed"
// when the name cannot be used (the log keeps its name). A name that already is the log is kept
// silently.
void rename_log(const char *newpath);
// The same for the log's own file name in the folder dir.
void rename_log_into(const char *dir);
// Whether the walk to folder dir takes only folders and links a job moves its log through (for
// the user this process runs as); the checker's view of the rule.
bool trusted_log_folder(const char *dir);
