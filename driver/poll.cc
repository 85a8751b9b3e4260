// PLACEHOLDER: replaced by the module's implementation.
#include <cstdlib>
#include "driver/poll.h"
int poll_printer(int) { std::abort(); }
