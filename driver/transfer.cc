// PLACEHOLDER: replaced by the module's implementation.
#include <cstdlib>
#include "driver/transfer.h"
int send_data(FILE *) { std::abort(); }
