// tpfeed-check: checks a printcap, shows the settings of a printer's job, or probes its server.
// Everything it does is in config/check; this is only the entry point.
#include "config/check.h"

int main(int argc, char **argv) { return check_main(argc, argv); }
