// PLACEHOLDER: replaced by the module's implementation.
#include <cstdlib>
#include "link/queue.h"
int connect_queued() { std::abort(); }
