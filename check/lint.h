// The checker's lint: every entry of a printcap read as a job reads it, with a finding for each
// thing a job would do otherwise than its writer meant (layout, names, values, what the job's own
// lookup makes of the entry). Relies on the shared job run (check/job_run) and the capability
// table (config/printcap).
#pragma once

#include <cstddef>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

// One finding: where it stands, an error (a job fails or misses the entry) or a warning, and its
// words.
struct Finding {
  size_t offset;
  int line;
  bool error;
  std::string text;
};

// The lp= fields of every entry read so far (trailing blanks cut): an lp= name none of them bears
// is held by no earlier entry.
using FieldSet = std::set<std::string>;

class LineCounter;

// Checks the entry from start to end (the newline that ends it); false when it has nothing of
// tpfeed in it (another printer of the spooler's), which is not checked. The findings in the order
// of the file. lines (when given) numbers the lines of text for a walk over its entries in order.
bool check_entry(const std::string &text, size_t start, size_t end, FieldSet *earlier, std::string *printer,
                 std::vector<Finding> *found, LineCounter *lines = nullptr);
// Prints one finding as "FILE:LINE: PRINTER: error|warning: TEXT", every byte from the file shown
// printable.
void print_finding(FILE *out, const std::string &file, const std::string &printer, const Finding &f);
