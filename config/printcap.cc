/*
 * Finds a printer's entry in the printcap and turns its capabilities into job settings. The lookup
 * builds a key, has the matching entry copied into the shared printcap state, then walks a table
 * whose rows say how a value is read, where it goes and whether the command line already decided
 * it. The entry comes from a file or from bytes the caller supplies, and the later steps are the
 * same for both. The source must be chosen before the lookup, which drops the entry again on its
 * way out.
 */
#include "config/printcap.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/command_line.h"
#include "config/printcap_read.h"
#include "config/settings.h"
#include "log/job_log.h"
#include "log/log_move.h"
#include "log/log_texts.h"
#include "util/io.h"
#include "util/plain_file.h"

const char *chosen_printcap() {
  const char *named = secure_getenv("TPFEED_PRINTCAP");
  return named != nullptr && named[0] != '\0' ? named : kBuildPrintcap;
}

PrintcapState printcap;

// The command line's log placement: "lognm=PATH" names the log, "log=DIR" moves it into DIR under
// its own file name.
void place_log_from_command_line() {
  // lognm= wins over log=. Even an empty lognm= ends the placement here, so the folder is not
  // looked at.
  if (settings.log_name_given) {
    if (settings.log_name[0] != '\0') rename_log(settings.log_name);
    return;
  }
  if (settings.log_folder[0] == '\0' || std::strcmp(settings.log_folder, "/tmp") == 0) return;
  rename_log_into(settings.log_folder);
}

namespace {

// Reads a capability into a setting; a value longer than the setting holds fails the lookup.
int read_cap(const char *name, char *out, unsigned cap, bool *too_long) {
  // The name comes without its tpfd prefix, so "_ps=" is reported as tpfd_ps=. The caller must
  // have set too_long to false.
  int r = get_string(name, out, cap);
  if (r == kValueTooLong) {
    char msg[64];
    std::snprintf(msg, sizeof msg, "value of tpfd%s too long", name);
    write_error(msg);
    *too_long = true;
  }
  return r;
}

}  // namespace

namespace {

// The lookup reads the file this many bytes at a time: as fast as 64 KiB (a 10,000-entry file
// takes about 55 reads) with a quarter of the memory.
const size_t kPrintcapWindow = size_t{16} * 1024;

// Also works with no stream open, as when the entry came from memory. Swapping with a fresh string
// gives the memory back, which clear() need not do.
void close_printcap() {
  if (printcap.stream != nullptr) std::fclose(printcap.stream);
  printcap.stream = nullptr;
  std::string().swap(printcap.entry);
  printcap.entry_at = 0;
}

// The printcap could be opened but not read to its end: say so in words.
void report_read_error(int err) {
  log_step("%s%s: %s\n", kCannotReadPrintcap, printcap.path, plain_file_error(err).c_str());
}

}  // namespace

void use_printcap_file(const char *path) {
  printcap.path = path;
  printcap.text = nullptr;
  printcap.text_size = 0;
}

// The bytes are not copied, so they must stay in place until the lookups are over. A non-null text
// of size 0 still counts as the source.
void use_printcap_text(const char *path, const char *text, size_t size) {
  printcap.path = path;
  printcap.text = text;
  printcap.text_size = size;
}

namespace {

// The search of find_printer_data over the printcap's bytes held in memory: the same entry, by
// the same rules, as the file's search gives.
int find_in_text(const char *key) {
  log_printf("%s%s\n", kPrintcapFileLine, printcap.path);
  printcap.entry_offset = 0;
  printcap.entry_at = 0;
  const long at = printcap_find_entry(printcap.text, printcap.text_size, key);
  size_t start = 0, end = 0;
  if (at < 0 || !printcap_next_entry(printcap.text, printcap.text_size, static_cast<size_t>(at), &start, &end)) {
    close_printcap();
    return -1;
  }
  // The byte at end is kept when there is one. With 100 bytes of text, end 40 cuts at 41, while
  // end 100 has no byte left to add and cuts at 100.
  const size_t n = end < printcap.text_size ? end + 1 : printcap.text_size;
  printcap.entry.assign(printcap.text + start, n - start);
  printcap.entry_offset = printcap.entry_at = at;
  log_printf("\t\t Printcap position %ld\n", printcap.entry_offset);
  log_flush();
  return 0;
}

}  // namespace

// The file is read a window at a time; only the entry found is kept.
int find_printer_data(const char *key) {
  if (printcap.text != nullptr) return find_in_text(key);
  // Never held by a FIFO nor fed for ever by a device standing where the printcap should be.
  const int fd = open_plain_file(printcap.path, kLargestPrintcap);
  // Once fdopen succeeds, fclose owns the descriptor. When it fails nobody does, so the branch
  // below closes fd itself, after errno has been reported.
  printcap.stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (printcap.stream == nullptr) {
    report_read_error(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  log_printf("%s%s\n", kPrintcapFileLine, printcap.path);
  log_flush();
  printcap.entry_offset = 0;
  std::string().swap(printcap.entry);
  printcap.entry_at = 0;

  long at = 0;
  // The search reads the descriptor directly, so no stdio read may come before it: the stream's
  // buffer would take bytes the search needs. The stream serves to have close_printcap end the
  // file.
  const int r = printcap_search_fd(fileno(printcap.stream), key, kPrintcapWindow, &at, &printcap.entry);
  if (r == kUnreadable) report_read_error(errno);
  if (r != 0) {
    close_printcap();
    return -1;
  }
  printcap.entry_offset = printcap.entry_at = at;
  log_printf("\t\t Printcap position %ld\n", printcap.entry_offset);
  log_flush();
  return 0;
}

// A leading underscore gets the prefix, so "_p=" becomes "tpfd_p="; other names are used as they
// stand. lname holds 15 characters, enough for the longest table name, "tpfd_resetok=" with 13.
int get_string(const char *name, char *out, unsigned cap) {
  char lname[16];
  if (name[0] == '_')
    std::snprintf(lname, sizeof lname, "tpfd%s", name);
  else
    std::snprintf(lname, sizeof lname, "%s", name);
  if (cap > 0) out[0] = '\0';

  // Offsets count from the start of the printcap, but entry holds one entry alone. With entry_at
  // 5000 and 200 bytes held, offsets 5000 to 5200 pass.
  if (printcap.entry_offset < printcap.entry_at ||
      static_cast<size_t>(printcap.entry_offset - printcap.entry_at) > printcap.entry.size()) {
    log_step("Couldn't seek to position %ld in printcap entry %s\n", printcap.entry_offset, name);
    return -1;
  }
  int r = printcap_value(printcap.entry.data(), printcap.entry.size(), printcap.entry_offset - printcap.entry_at, lname,
                         out, cap);
  // A cut-off value is logged and then counts as absent, so the lookup carries on with the next
  // capability.
  if (r == kValueCutOff) {
    log_step("Format error in printcap entry %s\n", name);
    return 0;
  }
  return r;
}

namespace {

// These tests decide whether the command line beats the printcap. Where zero or an empty text
// means unset, giving just that changes nothing: after "pi=0" the printcap's value still applies.
bool port_passed() { return settings.tcp_port != 0; }
bool phyport_passed() { return settings.physical_port != 0; }
bool service_passed() { return settings.service[0] != '\0'; }
bool log_name_passed() { return settings.log_name_given != 0; }
bool filter_passed() { return settings.filter_name[0] != '\0'; }
// Zero is a real choice here, so unset has to be negative: "eof=0" counts as given and the
// printcap is ignored.
bool eof_passed() { return settings.eof_wait >= 0; }
bool connect_timeout_passed() { return settings.connect_timeout >= 0; }
bool reset_ok_passed() { return settings.reset_ok >= 0; }
bool cancel_passed() { return settings.cancel_finish >= 0; }
// The mode needs a flag of its own, because the value in binary does not tell who set it.
bool mode_passed() { return settings.mode_from_command_line != 0; }
bool poll_string_passed() { return settings.poll_string[0] != '\0'; }
bool poll_trigger_passed() { return settings.poll_trigger[0] != '\0'; }
bool poll_interval_passed() { return settings.poll_interval != 0; }
bool poll_response_passed() { return settings.poll_response[0] != '\0'; }
bool delay_trigger_passed() { return settings.delay_trigger[0] != '\0'; }

int as_read(int v) { return v; }
int no_negative_wait(int v) { return v > 0 ? v : 0; }
// The setting counts attempts, not retries: 3 retries give 4. INT_MAX stays as it is, since adding
// 1 would overflow.
int attempts_for_retries(int v) { return v == INT_MAX ? v : v + 1; }

const unsigned kValueSize = 80;  // the value of a capability that is not copied as it stands

using K = CapKind;
// Order matters where two rows share a setting: tpfd_raw= follows tpfd_text=, so raw=enable wins
// when both are present. A row without command_line_set lets the printcap replace what the command
// line gave, as tpfd_cd= does after "cd=5". A null word slot is never matched.
const Capability kCapabilities[] = {
    {.name = "tpfd_n=", .kind = K::kAddress, .setting = "server address", .size = kValueSize},
    {.name = "tpfd_p=",
     .kind = K::kPort,
     .setting = "TCP port",
     .size = kValueSize,
     .port = &settings.tcp_port,
     .command_line_set = port_passed,
     .passed_line = "Server port passed, ignoring printcap"},
    {.name = "tpfd_pp=",
     .kind = K::kPort,
     .setting = "physical port",
     .size = kValueSize,
     .port = &settings.physical_port,
     .command_line_set = phyport_passed,
     .passed_line = "Physical port passed, ignoring printcap"},
    {.name = "tpfd_s=",
     .kind = K::kText,
     .setting = "service name",
     .text = settings.service,
     .size = sizeof settings.service,
     .command_line_set = service_passed,
     .passed_line = "Service name passed, ignoring printcap"},
    {.name = "tpfd_lognm=",
     .kind = K::kLogName,
     .setting = "job log name",
     .size = kValueSize,
     .command_line_set = log_name_passed},
    {.name = "tpfd_f=",
     .kind = K::kText,
     .setting = "filter program",
     .text = settings.filter_name,
     .size = sizeof settings.filter_name,
     .command_line_set = filter_passed,
     .passed_line = "Filter parameter passed, ignoring printcap"},
    {.name = "tpfd_pcs=",
     .kind = K::kText,
     .setting = "prefix control string",
     .text = settings.prefix_string,
     .size = sizeof settings.prefix_string},
    {.name = "tpfd_scs=",
     .kind = K::kText,
     .setting = "suffix control string",
     .text = settings.suffix_string,
     .size = sizeof settings.suffix_string},
    {.name = "tpfd_ld=",
     .kind = K::kFlag,
     .setting = "log disposal",
     .size = kValueSize,
     .number = &settings.remove_log,
     .words = {"keep", nullptr},
     .values = {0, 0},
     .bad_line = "Bad log disposal printcap entry"},
    {.name = "tpfd_q=",
     .kind = K::kFlag,
     .setting = "queued mode",
     .size = kValueSize,
     .number = &settings.queued,
     .words = {"disable", nullptr},
     .values = {0, 0},
     .bad_line = "Bad queuing printcap entry"},
    {.name = "tpfd_cd=",
     .kind = K::kNumber,
     .setting = "stability wait",
     .size = kValueSize,
     .number = &settings.connect_delay,
     .convert = as_read},
    {.name = "tpfd_eof=",
     .kind = K::kNumber,
     .setting = "delivery check wait",
     .size = kValueSize,
     .number = &settings.eof_wait,
     .convert = no_negative_wait,
     .command_line_set = eof_passed},
    {.name = "tpfd_cancel=",
     .kind = K::kFlag,
     .setting = "cancel",
     .size = kValueSize,
     .number = &settings.cancel_finish,
     .words = {"finish", nullptr},
     .values = {1, 0},
     .command_line_set = cancel_passed,
     .bad_line = "Bad cancel printcap entry"},
    {.name = "tpfd_retry=",
     .kind = K::kNumber,
     .setting = "retries",
     .size = kValueSize,
     .number = &settings.max_connects,
     .convert = attempts_for_retries},
    {.name = "tpfd_ct=",
     .kind = K::kNumber,
     .setting = "connect time limit",
     .size = kValueSize,
     .number = &settings.connect_timeout,
     .convert = no_negative_wait,
     .command_line_set = connect_timeout_passed},
    {.name = "tpfd_resetok=",
     .kind = K::kFlag,
     .setting = "reset after the whole job",
     .size = kValueSize,
     .number = &settings.reset_ok,
     .words = {"enable", "disable"},
     .values = {1, 0},
     .command_line_set = reset_ok_passed,
     .bad_line = "Bad reset flag in printcap"},
    {.name = "tpfd_text=",
     .kind = K::kFlag,
     .setting = "data mode",
     .size = kValueSize,
     .number = &settings.binary,
     .words = {"disable", "enable"},
     .values = {1, 0},
     .command_line_set = mode_passed,
     .bad_line = "Bad text flag in printcap"},
    {.name = "tpfd_raw=",
     .kind = K::kFlag,
     .setting = "raw mode",
     .size = kValueSize,
     .number = &settings.binary,
     .words = {"enable", nullptr},
     .values = {kRawMode, 0},
     .command_line_set = mode_passed,
     .bad_line = "Bad raw flag in printcap"},
    {.name = "tpfd_terse=",
     .kind = K::kFlag,
     .setting = "queue datagram dump",
     .size = kValueSize,
     .number = &settings.dump_datagrams,
     .words = {"disable", nullptr},
     .values = {1, 0}},
    {.name = "tpfd_tc=",
     .kind = K::kFlag,
     .setting = "completion check",
     .size = kValueSize,
     .number = &settings.check_completion,
     .words = {"disable", nullptr},
     .values = {1, 0},
     .bad_line = "Bad termination connect flag in printcap"},
    {.name = "tpfd_ps=",
     .kind = K::kText,
     .setting = "poll string",
     .text = settings.poll_string,
     .size = sizeof settings.poll_string,
     .command_line_set = poll_string_passed},
    {.name = "tpfd_pt=",
     .kind = K::kText,
     .setting = "poll trigger",
     .text = settings.poll_trigger,
     .size = sizeof settings.poll_trigger,
     .command_line_set = poll_trigger_passed},
    {.name = "tpfd_pi=",
     .kind = K::kNumber,
     .setting = "poll time-out",
     .size = kValueSize,
     .number = &settings.poll_interval,
     .convert = as_read,
     .command_line_set = poll_interval_passed},
    {.name = "tpfd_pr=",
     .kind = K::kText,
     .setting = "poll answer",
     .text = settings.poll_response,
     .size = sizeof settings.poll_response,
     .command_line_set = poll_response_passed},
    {.name = "tpfd_dd=",
     .kind = K::kText,
     .setting = "delay trigger",
     .text = settings.delay_trigger,
     .size = sizeof settings.delay_trigger,
     .command_line_set = delay_trigger_passed},
};

// The lookup; watch (may be null) is told every capability, and with a watch the log stays where
// it is.
int lookup(const char *name, const CapWatch *watch) {
  char key[kValueSize];
  // "lp=" and the NUL take 4 of the 80 bytes, which leaves 76 for the name. A longer one is
  // refused, since snprintf would cut it and the key could match another printer.
  if (std::strlen(name) > sizeof key - 4) {
    write_error("printer name too long");
    return -1;
  }
  std::snprintf(key, sizeof key, "lp=%s", name);
  log_step("Printer Name is %s\n", key);

  if (settings.use_printcap == 0) {
    log_printf("\t\t Printcap search disabled\n");
    log_flush();
    return 0;
  }

  if (find_printer_data(key) == -1) {
    write_error("get_server_info: No printcap or print data entry for device");
    return -1;
  }

  for (const Capability &row : kCapabilities) {
    auto tell = [&](CapUse use, const char *v) {
      if (watch != nullptr) (*watch)(row, use, v);
    };
    // A capability the command line decided is not even read, so an overlong or out-of-range value
    // there cannot fail the job.
    if (row.command_line_set != nullptr && row.command_line_set()) {
      if (row.passed_line != nullptr) {
        log_printf("\t\t %s\n", row.passed_line);
        log_flush();
      }
      tell(CapUse::kCommandLine, "");
      continue;
    }
    char value[kValueSize];
    // Texts go straight into their setting, so row.size has to be that setting's size; the other
    // kinds pass through the local buffer.
    char *out = row.kind == CapKind::kText ? row.text : value;
    bool too_long = false;
    int r = read_cap(row.name + 4, out, row.size, &too_long);
    if (too_long) {
      tell(CapUse::kTooLong, "");
      close_printcap();
      return -1;
    }
    if (r <= 0) out[0] = '\0';
    CapUse use = r > 0 ? CapUse::kApplied : CapUse::kAbsent;
    switch (row.kind) {
      case CapKind::kAddress:
        // Runs without an address too, and then leaves the host empty. server_host needs room for
        // a value of up to 80 bytes with its NUL.
        std::memcpy(settings.server_host, out, std::strlen(out) + 1);
        break;
      case CapKind::kPort:
        if (r > 0 && parse_port(out, row.port) != 0) {  // never a port it was not given
          char msg[160];
          std::snprintf(msg, sizeof msg, "%s%.80s is out of range (1 to 65535)", row.name, out);
          write_error(msg);
          tell(CapUse::kBadValue, out);
          close_printcap();
          return -1;
        }
        break;
      case CapKind::kNumber:
        if (r > 0) *row.number = row.convert(parse_decimal(out));
        break;
      case CapKind::kText:
        break;
      case CapKind::kFlag:
        if (r > 0) {
          // i ends at the matching word, or at 2 for none. For tpfd_text=enable the second word
          // matches, i is 1 and binary becomes 0.
          int i = 0;
          while (i < 2 && (row.words[i] == nullptr || std::strcmp(out, row.words[i]) != 0)) ++i;
          if (i < 2) {
            *row.number = row.values[i];
          } else {
            // An unknown word leaves the setting alone and lets the lookup go on, unlike a bad
            // port. A row without bad_line, such as tpfd_terse=, logs nothing.
            use = CapUse::kBadValue;
            if (row.bad_line != nullptr) {
              log_printf("\t\t %s\n", row.bad_line);
              log_flush();
            }
          }
        }
        break;
      case CapKind::kLogName:
        if (r > 0 && watch == nullptr) rename_log(out);
        break;
    }
    // Comes after the setting is stored, so the watch can read the result. The text may sit in
    // this turn's local buffer and must be copied to be kept.
    tell(use, out);
  }

  log_flush();
  close_printcap();
  return 0;
}

}  // namespace

std::span<const Capability> capability_table() { return kCapabilities; }

// Needs the whole name, prefix and equals sign included; anything else gives null.
const Capability *find_capability(const char *name) {
  for (const Capability &row : kCapabilities)
    if (std::strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

// The log is placed first, so a tpfd_lognm= in the entry can still rename it after a command-line
// log=. With lognm= given, that row is skipped and the command line's name stays.
int get_server_info(const char *name) {
  place_log_from_command_line();
  return lookup(name, nullptr);
}

// Leaves out the command line's log placement but fills the same settings as a job's lookup, so
// numbers from an earlier lookup stay where this entry has none.
int lookup_printer(const char *name, const CapWatch &watch) { return lookup(name, &watch); }
