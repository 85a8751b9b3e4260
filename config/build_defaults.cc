// The build's defaults for one program variant (each variant compiles this file with its own
// definitions); the job's settings start from them.
#include "config/settings.h"

#ifndef TPFEED_DEFAULT_QUEUED
#define TPFEED_DEFAULT_QUEUED 0
#endif
#ifndef TPFEED_DEFAULT_FUNNY_FILTER
#define TPFEED_DEFAULT_FUNNY_FILTER 0
#endif
#ifndef TPFEED_DEFAULT_HEXDUMP
#define TPFEED_DEFAULT_HEXDUMP 0
#endif
#ifndef TPFEED_PRINTCAP
#define TPFEED_PRINTCAP "/etc/printcap"
#endif

extern const int kBuildQueued = TPFEED_DEFAULT_QUEUED;
extern const int kBuildFunnyFilter = TPFEED_DEFAULT_FUNNY_FILTER;
extern const int kBuildHexdump = TPFEED_DEFAULT_HEXDUMP;
extern const char kBuildPrintcap[] = TPFEED_PRINTCAP;
