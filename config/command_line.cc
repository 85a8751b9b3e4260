#include "config/command_line.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"

int parse_decimal(const char *s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = (*s++ == '-');
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) return static_cast<int>(-v < INT_MIN ? INT_MIN : -v);
  return static_cast<int>(v > INT_MAX ? INT_MAX : v);
}

int parse_port(const char *s, uint16_t *port) {
  const int v = parse_decimal(s);
  if (v < 0 || v > 65535) return -1;
  *port = htons(static_cast<uint16_t>(v));
  return 0;
}

void refused_port_text(char *out, unsigned cap) {
  const char *w = settings.refused_port != nullptr ? settings.refused_port : "";
  std::snprintf(out, cap, "%s%.80s is out of range (1 to 65535)", w[0] >= '0' && w[0] <= '9' ? "TCP port " : "", w);
}

int copy_text(char *dst, unsigned cap, const char *src) {
  size_t len = std::strlen(src);
  if (len >= cap) return -1;
  std::memcpy(dst, src, len + 1);
  return 0;
}

namespace {

bool starts_with(const char *word, const char *prefix) { return std::strncmp(word, prefix, std::strlen(prefix)) == 0; }

// A port word: refused (and kept for the job driver to name) when outside 0 to 65535.
void port_word(const char *s, const char *word, uint16_t *port) {
  if (parse_port(s, port) != 0 && settings.refused_port == nullptr) settings.refused_port = word;
}

// Stores a keyword's value; a value that does not fit refuses the job instead of being cut.
void keyword_text(char *dst, unsigned cap, const char *value, const char *keyword) {
  if (copy_text(dst, cap, value) != 0 && settings.refused_keyword == nullptr) settings.refused_keyword = keyword;
}

// The keywords whose value is a text, and where each goes.
struct TextKeyword {
  const char *name;
  char *value;
  unsigned cap;
};
const TextKeyword kTextKeywords[] = {
    {"log=", settings.log_folder, sizeof settings.log_folder},
    {"lognm=", settings.log_name, sizeof settings.log_name},
    {"dd=", settings.delay_trigger, sizeof settings.delay_trigger},
    {"pt=", settings.poll_trigger, sizeof settings.poll_trigger},
    {"ps=", settings.poll_string, sizeof settings.poll_string},
    {"pr=", settings.poll_response, sizeof settings.poll_response},
    {"filter=", settings.filter_name, sizeof settings.filter_name},
    {"service=", settings.service, sizeof settings.service},
};

// The keywords whose value is a number: pi= and cd= as given, eof= and ct= never negative, retry=N as
// N + 1 attempts (no limit for a negative count).
enum class NumberKind { kAsGiven, kNotNegative, kRetries };
struct NumberKeyword {
  const char *name;
  int *value;
  NumberKind kind;
};
const NumberKeyword kNumberKeywords[] = {
    {"pi=", &settings.poll_interval, NumberKind::kAsGiven},
    {"cd=", &settings.connect_delay, NumberKind::kAsGiven},
    {"eof=", &settings.eof_wait, NumberKind::kNotNegative},  // a negative wait is no wait
    {"retry=", &settings.max_connects, NumberKind::kRetries},
    {"ct=", &settings.connect_timeout, NumberKind::kNotNegative},  // 0: the system's own limit
};

// The keywords that are one whole word each, and the value each sets.
struct WordKeyword {
  const char *word;
  int *value;
  int set_to;
};
const WordKeyword kWordKeywords[] = {
    {"text=enable", &settings.binary, kTextMode},   {"mode=text", &settings.binary, kTextMode},
    {"mode=binary", &settings.binary, kBinaryMode}, {"mode=raw", &settings.binary, kRawMode},
    {"resetok=enable", &settings.reset_ok, 1},      {"resetok=disable", &settings.reset_ok, 0},
    {"cancel=finish", &settings.cancel_finish, 1},
};
// The physical port, read apart from the tables (a port word).
const char kPhysicalPortKeyword[] = "phyport=";

void keyword(const char *w) {
  for (const TextKeyword &k : kTextKeywords) {
    if (!starts_with(w, k.name)) continue;
    if (k.value == settings.log_name) settings.log_name_given = 1;
    keyword_text(k.value, k.cap, w + std::strlen(k.name), k.name);
    return;
  }
  for (const NumberKeyword &k : kNumberKeywords) {
    if (!starts_with(w, k.name)) continue;
    const int v = parse_decimal(w + std::strlen(k.name));
    switch (k.kind) {
      case NumberKind::kAsGiven:
        *k.value = v;
        break;
      case NumberKind::kNotNegative:
        *k.value = v > 0 ? v : 0;
        break;
      case NumberKind::kRetries:
        *k.value = v == INT_MAX ? INT_MAX : v + 1;
        if (*k.value <= 0) *k.value = -1;
        settings.command_line_connects = *k.value;  // the completion check's count (the printcap may win for the job)
        break;
    }
    return;
  }
  if (starts_with(w, kPhysicalPortKeyword)) {
    port_word(w + std::strlen(kPhysicalPortKeyword), w, &settings.physical_port);
    return;
  }
  for (const WordKeyword &k : kWordKeywords) {
    if (std::strcmp(w, k.word) != 0) continue;
    *k.value = k.set_to;
    if (k.value == &settings.binary) settings.mode_from_command_line = 1;
    return;
  }
  // anything else is ignored
}

}  // namespace

std::vector<std::string> keyword_names() {
  std::vector<std::string> out;
  for (const TextKeyword &k : kTextKeywords) out.emplace_back(k.name);
  for (const NumberKeyword &k : kNumberKeywords) out.emplace_back(k.name);
  out.emplace_back(kPhysicalPortKeyword);
  for (const WordKeyword &k : kWordKeywords) out.emplace_back(k.word);
  return out;
}

bool known_keyword(const char *word) {
  for (const TextKeyword &k : kTextKeywords)
    if (starts_with(word, k.name)) return true;
  for (const NumberKeyword &k : kNumberKeywords)
    if (starts_with(word, k.name)) return true;
  for (const WordKeyword &k : kWordKeywords)
    if (std::strcmp(word, k.word) == 0) return true;
  return starts_with(word, kPhysicalPortKeyword);
}

int get_flag_argument(const char *flag) {
  if (starts_with(flag, "ld")) {
    settings.remove_log = 0;
  } else if (starts_with(flag, "pc")) {
    settings.use_printcap = 0;
  } else if (starts_with(flag, "q")) {
    settings.queued = 0;
  } else if (starts_with(flag, "tc")) {
    settings.check_completion = 1;  // -tc asks for the completion check, as the printcap's "_tc=disable" does
  } else if (starts_with(flag, "text")) {
    settings.binary = kBinaryMode;
    settings.mode_from_command_line = 1;
  } else {
    return -1;
  }
  return 0;
}

void parameter_search(int argc, char **argv) {
  if (argc > 1) settings.printer_name = argv[1];
  if (argc > 2) settings.job_id = argv[2];
  if (std::strcmp(settings.job_id, "job=#") == 0) {
    std::snprintf(settings.job_id_text, sizeof settings.job_id_text, "job=%d", static_cast<int>(getpid()));
    settings.job_id = settings.job_id_text;
  }

  int filter_start = -1;
  for (int i = 3; i < argc; ++i) {
    const char *w = argv[i];
    if (w[0] == '-') {
      if (get_flag_argument(w + 1) < 0) {
        filter_start = i + 1;
        break;
      }
    } else if (w[0] >= '0' && w[0] <= '9') {
      port_word(w, w, &settings.tcp_port);
    } else {
      keyword(w);
    }
  }
  if (filter_start < 0) return;

  // The words are kept while they fit filter_parms, each with its blank, and room for the NUL.
  const int room = static_cast<int>(sizeof settings.filter_parms);
  int budget = room;
  size_t used = 0;
  int kept = 0;
  for (int i = filter_start; i < argc; ++i) {
    size_t len = std::strlen(argv[i]);
    if (len > static_cast<size_t>(room)) break;
    budget -= static_cast<int>(len) + 1;
    if (budget < 2) break;
    settings.filter_parms[used++] = ' ';
    std::memcpy(settings.filter_parms + used, argv[i], len);
    used += len;
    settings.filter_parms[used] = '\0';
    ++kept;
  }
  if (kept > 0) {
    settings.filter_words = argv + filter_start;
    settings.filter_word_count = kept;
  }
}
