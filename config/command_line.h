// The spooler's command line: printer name, job identifier, flags, port word, keywords and filter
// parameters, read into the job settings (config/settings.h), which it owns with the printcap
// lookup. Relies on nothing else; writes nothing to the log (a value too long for its setting, or a
// port out of range, is recorded in settings.refused_keyword or settings.refused_port for the job
// driver to refuse).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Fills the job settings from the command line (argv[0] is the program name); they hold their
// start values (a fresh JobSettings) before.
void parameter_search(int argc, char **argv);
// Whether word (neither a flag nor a port number) is a keyword the command line reads; any other
// word is ignored.
bool known_keyword(const char *word);
// The keywords the command line reads ("pi=", "text=enable", ...), for the checker's suggestions.
std::vector<std::string> keyword_names();
// Applies the flag whose text (after the leading "-") is flag; 0 when recognised, -1 otherwise.
int get_flag_argument(const char *flag);
// Reads a decimal number the way atoi does (leading white space, one sign, digits up to the first
// non-digit, 0 without digits), saturating at the int range instead of overflowing.
int parse_decimal(const char *s);
// Reads a port number the way parse_decimal reads numbers into *port (network byte order). 0, or
// -1 (*port untouched) when the number is outside 0 to 65535.
int parse_port(const char *s, uint16_t *port);
// The words that refuse settings.refused_port: "TCP port N is out of range (1 to 65535)", or
// "phyport=N is out of range (1 to 65535)", into out of cap bytes.
void refused_port_text(char *out, unsigned cap);
// Copies src into dst of capacity cap bytes. Returns 0, or -1 (dst untouched) when it does not fit.
int copy_text(char *dst, unsigned cap, const char *src);
