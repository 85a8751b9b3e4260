// What the snmp and supplies fuzz targets share: their inputs' texts read into kept buffers,
// fields of a line as views, and the checks of the spooler's lines made from one look at a
// printer. Relies on spooler/printer_state and fuzz/check.h.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "spooler/snmp.h"

// A text of at most max (and kMaxText) bytes as FuzzedDataProvider::ConsumeRandomLengthString reads
// it (a backslash and any other byte end it, two backslashes are one), into out, which keeps its
// room from one input to the next.
const size_t kMaxText = 4096;
void consume_text(FuzzedDataProvider &in, size_t max, std::string &out);

bool printable(std::string_view s);

// The fields of a text between one separator and the next, one at a time, as views of it; ""
// is one empty field.
class Fields {
 public:
  Fields(std::string_view s, char sep) : rest_(s), sep_(sep) {}
  bool next(std::string_view &field);

 private:
  std::string_view rest_;
  char sep_;
  bool done_ = false;
};
size_t count_fields(std::string_view s, char sep);

// The STATE:, ATTR: and GET_STATE answers of a look at a printer, and the keywords it leaves the
// spooler with, from those it had (before, which then holds the look's).
void check_snapshot(const PrinterSnapshot &snap, std::vector<std::string> &before);
