// PLACEHOLDER: replaced by the module's implementation.
#include <cstdlib>
#include "link/status.h"
