// PLACEHOLDER: replaced by the module's implementation.
#include <cstdlib>
#include "config/unixserv.h"
int get_server_info(const char *) { std::abort(); }
