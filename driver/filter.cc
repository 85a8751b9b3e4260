// PLACEHOLDER: replaced by the module's implementation.
#include <cstdlib>
#include "driver/filter.h"
void process_filters() { std::abort(); }
void stop_filter_child() {}
