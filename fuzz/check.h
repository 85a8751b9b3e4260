// The one check every fuzz target makes: a property that fails stops the fuzzer with its name, and
// the input that broke it is kept. Relies on nothing else.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "mismatch: %s\n", what);
    std::abort();
  }
}
