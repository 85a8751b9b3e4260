// PLACEHOLDER: replaced by the module's implementation.
#include <cstdlib>
#include "link/bsd_com.h"
int connect_bsd() { std::abort(); }
int connect_direct() { std::abort(); }
int set_options(int) { std::abort(); }
int netread(int, void *, int, int) { std::abort(); }
int l___accept(int, sockaddr *, socklen_t *, int) { std::abort(); }
void sigpipe(int) { std::abort(); }
void install_handler(int, void (*)(int)) {}
int send_all(int, const void *, size_t) { std::abort(); }
