/*
 * Turns the job's command line into the shared job state that config/jobstate.h declares.
 * parameter_search() first clears a set of those globals, then takes the printer name and job id
 * by position and sorts the later words into flags, a port and keywords. The first unknown flag
 * ends that sorting, and the words after it become the filter's parameters. Text values go through
 * copy_text(), which refuses rather than cuts, and numbers through parse_decimal(), which clamps.
 */
#include "config/unixargs.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "config/jobstate.h"

// Reads leading digits and stops at the first other character: "12ab" gives 12, no digits give 0.
int parse_decimal(const char *s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    // Clamping at each digit keeps v from overflowing however long the number is. The limit is one
    // above INT_MAX so that "-2147483648" still comes out exactly; without the minus it gives
    // INT_MAX.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) return static_cast<int>(-v < INT_MIN ? INT_MIN : -v);
  return static_cast<int>(v > INT_MAX ? INT_MAX : v);
}

// cap includes the NUL, so at most cap - 1 characters fit. On -1 dst is left untouched.
int copy_text(char *dst, unsigned cap, const char *src) {
  size_t len = std::strlen(src);
  if (len >= cap) return -1;
  std::memcpy(dst, src, len + 1);
  return 0;
}

namespace {

bool starts_with(const char *word, const char *prefix) {
  return std::strncmp(word, prefix, std::strlen(prefix)) == 0;
}

uint16_t port_value(const char *s) {
  return htons(static_cast<uint16_t>(static_cast<unsigned>(parse_decimal(s)) & 0xFFFFu));
}

// Stores a keyword's value; a value that does not fit refuses the job instead of being cut.
void keyword_text(char *dst, unsigned cap, const char *value, const char *keyword) {
  // Only the first keyword that fails is kept.
  if (copy_text(dst, cap, value) != 0 && refused_keyword == nullptr) refused_keyword = keyword;
}

void keyword(const char *w) {
  if (starts_with(w, "log=")) {
    keyword_text(file_template, sizeof file_template, w + 4, "log=");
  } else if (starts_with(w, "lognm=")) {
    special_log = 1;
    keyword_text(logfile, sizeof logfile, w + 6, "lognm=");
  } else if (starts_with(w, "dd=")) {
    keyword_text(delay_trigger, sizeof delay_trigger, w + 3, "dd=");
  } else if (starts_with(w, "pt=")) {
    keyword_text(poll_trigger, sizeof poll_trigger, w + 3, "pt=");
  } else if (starts_with(w, "ps=")) {
    keyword_text(poll_string, sizeof poll_string, w + 3, "ps=");
  } else if (starts_with(w, "pr=")) {
    keyword_text(poll_response, sizeof poll_response, w + 3, "pr=");
  } else if (starts_with(w, "pi=")) {
    poll_interval = parse_decimal(w + 3);
  } else if (starts_with(w, "cd=")) {
    connection_delay = parse_decimal(w + 3);
  } else if (starts_with(w, "eof=")) {
    int v = parse_decimal(w + 4);
    eof_wait = v > 0 ? v : 0;  // a negative wait is no wait
  } else if (starts_with(w, "filter=")) {
    keyword_text(filter_name, sizeof filter_name, w + 7, "filter=");
  } else if (starts_with(w, "service=")) {
    keyword_text(target_service, sizeof target_service, w + 8, "service=");
  } else if (starts_with(w, "phyport=")) {
    target_pport = port_value(w + 8);
  } else if (std::strcmp(w, "text=enable") == 0) {
    binary_data = 0;
    binary_parm = 1;
  } else if (starts_with(w, "retry=")) {
    int v = parse_decimal(w + 6);
    // Retries become attempts: retry=0 gives 1. INT_MAX is kept as it is because adding 1 would
    // overflow, and retry=-1 ends as -1, not 0.
    max_connects = v == INT_MAX ? INT_MAX : v + 1;
    if (max_connects <= 0) max_connects = -1;
  }
  // anything else is ignored
}

}  // namespace

// Flags match by prefix, so "-quiet" counts as "-q". The -1 for an unknown flag, or a lone "-",
// tells parameter_search() where the filter words begin.
int get_flag_argument(const char *flag) {
  if (starts_with(flag, "ld")) {
    killlog = 0;
  } else if (starts_with(flag, "pc")) {
    do_cap = 0;
  } else if (starts_with(flag, "q")) {
    do_queue = 0;
  } else if (starts_with(flag, "tc")) {
    trust_complete = 0;  // -tc asks for the completion check, as the printcap's "_tc=disable" does
  } else if (starts_with(flag, "text")) {
    binary_data = 1;
    binary_parm = 1;
  } else {
    return -1;
  }
  return 0;
}

void parameter_search(int argc, char **argv) {
  static char empty[1] = "";
  job_id = empty;
  PrinterName = nullptr;
  filter_name[0] = '\0';
  filter_parms[0] = '\0';
  tempfile[0] = '\0';
  delay_trigger[0] = '\0';
  poll_trigger[0] = '\0';
  poll_string[0] = '\0';
  poll_response[0] = '\0';
  poll_pcs[0] = '\0';
  poll_scs[0] = '\0';
  std::snprintf(file_template, sizeof file_template, "/tmp");
  filter_words = nullptr;
  filter_word_count = 0;

  if (argc > 1) PrinterName = argv[1];
  if (argc > 2) job_id = argv[2];
  if (std::strcmp(job_id, "job=#") == 0) {
    std::snprintf(job_id_str, sizeof job_id_str, "job=%d", static_cast<int>(getpid()));
    job_id = job_id_str;
  }

  int filter_start = -1;
  for (int i = 3; i < argc; ++i) {
    const char *w = argv[i];
    if (w[0] == '-') {
      if (get_flag_argument(w + 1) < 0) {
        // The unknown flag itself is not passed on: "-x a b" gives " a b".
        filter_start = i + 1;
        break;
      }
    } else if (w[0] >= '0' && w[0] <= '9') {
      target_tport = port_value(w);
    } else {
      keyword(w);
    }
  }
  if (filter_start < 0) return;

  int budget = 256;
  size_t used = 0;
  int kept = 0;
  for (int i = filter_start; i < argc; ++i) {
    size_t len = std::strlen(argv[i]);
    if (len > 256) break;
    // Each word costs its length plus its blank: "a" and "bc" leave 251 of 256.
    budget -= static_cast<int>(len) + 1;
    // Stopping here, not skipping, keeps the accepted words consecutive, so filter_words and its
    // count describe the same words as filter_parms.
    if (budget < 2) break;
    filter_parms[used++] = ' ';
    std::memcpy(filter_parms + used, argv[i], len);
    used += len;
    filter_parms[used] = '\0';
    ++kept;
  }
  if (kept > 0) {
    // This points into argv without copying, so argv must outlive its use.
    filter_words = argv + filter_start;
    filter_word_count = kept;
  }
}
