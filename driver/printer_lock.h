// One job of a printer at a time: a printer named by the path of a plain file (the spooler's dummy
// device, as lpd's and LPRng's printers are) is locked by its job from before the connection to
// the job's end. Spoolers start the next job as soon as they have signalled a cancelled one; that
// one waits here until the cancelled job has ended. Relies on the job settings and the job log.
#pragma once

// Takes the lock of the printer named in the settings, waiting for a job that holds it; a printer
// that is no plain file is not locked. Ends the job with status 1 when the lock is still held after
// 30 seconds (the spooler tries the job again later).
void lock_printer();
