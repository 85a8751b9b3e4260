/*
 * Works out the settings one job would run with and where each came from, and prints them. The
 * job's own parser and lookup write to the global settings, and kSettings turns these into text
 * row by row. resolve compares such snapshots: one of a job without options, one with them, and
 * one after the printcap lookup. They share the row order of kSettings, as do the value and origin
 * lists in Resolved, so one index means the same setting in each. A snapshot must follow
 * complete_settings, since the texts expect decided values.
 */
#include "check/settings_view.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/job_run.h"
#include "check/lint.h"
#include "config/command_line.h"
#include "config/printcap.h"
#include "config/printcap_read.h"
#include "config/settings.h"
#include "driver/filter.h"
#include "link/address.h"
#include "log/job_log.h"
#include "log/log_texts.h"

std::string port_text(uint16_t port) { return port != 0 ? std::to_string(ntohs(port)) : "none"; }

namespace {

// Reads the first character at once, so text must not be null; an empty string is shown as the
// bare word none, without quotes.
std::string or_none(const char *text) { return text[0] != '\0' ? quoted(text) : "none"; }
std::string seconds_text(int s) { return std::to_string(s) + " s"; }

// max_connects counts the first attempt too, so the retries are one fewer: 3 gives "2, 3 attempts
// in all" and 1 gives "0, 1 attempt in all". A negative count means no limit.
std::string retries_text() {
  if (settings.max_connects < 0) return "no limit";
  return std::to_string(settings.max_connects - 1) + ", " + std::to_string(settings.max_connects) +
         (settings.max_connects == 1 ? " attempt" : " attempts") + " in all";
}

std::string eof_text() {
  if (settings.eof_wait == 0) return "none (the acknowledgement suffices)";
  return seconds_text(settings.eof_wait);
}

// The polls the job makes (complete_settings decided them), which all wait the same time.
std::string poll_timeout_text() {
  const JobSettings &s = settings;
  // A trigger poll is tested first and hides the other two. When there is a poll both before and
  // after the data, one number stands for both, as they wait equally long.
  if (s.trigger_poll > 0) return std::to_string(s.trigger_poll) + " s, a poll at each poll trigger in the data";
  if (s.pre_data_poll > 0 && s.post_data_poll > 0)
    return std::to_string(s.pre_data_poll) + " s, a poll before the data and one after it";
  if (s.pre_data_poll > 0) return std::to_string(s.pre_data_poll) + " s, a poll before the data";
  if (s.post_data_poll > 0) return std::to_string(s.post_data_poll) + " s, a poll after the data";
  return "none (no poll)";
}

// Shows the name as it was given, and adds the path resolve_filter found only when that differs
// from the name. An empty path means that no program was found.
std::string filter_text() {
  if (settings.filter_name[0] == '\0') return "none";
  std::string path = resolve_filter(settings.filter_name);
  std::string t = quoted(settings.filter_name);
  if (path.empty()) return t + " (not found)";
  if (path != settings.filter_name) t += " (runs " + escaped_text(path.c_str()) + ")";
  return t;
}

// A name that was given wins over the folder; without one, a folder other than /tmp is named in
// the text.
std::string log_name_text() {
  if (settings.log_name_given != 0) return quoted(settings.log_name);
  if (std::strcmp(settings.log_folder, "/tmp") != 0) return "a new tpfdXXXXXX.log in " + quoted(settings.log_folder);
  return "a new /tmp/tpfdXXXXXX.log";
}

// show takes no arguments and reads the global settings, so its text is that of the job started
// last. It is a plain function pointer, so a lambda in the table cannot capture anything.
struct Setting {
  const char *words;  // as the manual's tables say it
  const char *cap;    // the capability that sets it, or null
  std::string (*show)();
};

// The order here is the order of the output. The snapshots and the result lists are built by
// walking this table, so a new row needs no change elsewhere to stay in step. A row with a null
// capability can come only from the command line or the built-in default.
const Setting kSettings[] = {
    {"server address", "tpfd_n=", target_text},
    {"TCP port", "tpfd_p=", [] { return port_text(settings.tcp_port); }},
    {"physical port", "tpfd_pp=", [] { return port_text(settings.physical_port); }},
    {"service name", "tpfd_s=", [] { return or_none(settings.service); }},
    {"filter program", "tpfd_f=", filter_text},
    {"filter parameters", nullptr,
     [] { return settings.filter_parms[0] != '\0' ? quoted(settings.filter_parms + 1) : "none"; }},
    {"prefix control string", "tpfd_pcs=", [] { return or_none(settings.prefix_string); }},
    {"suffix control string", "tpfd_scs=", [] { return or_none(settings.suffix_string); }},
    {"job log",
     "tpfd_ld=", [] { return std::string(settings.remove_log != 0 ? "removed after a successful job" : "kept"); }},
    {"job log name", "tpfd_lognm=", log_name_text},
    {"queued mode", "tpfd_q=", [] { return std::string(settings.queued != 0 ? "on" : "off"); }},
    {"stability wait", "tpfd_cd=",
     [] { return settings.connect_delay > 0 ? seconds_text(settings.connect_delay) : std::string("none"); }},
    {"retries", "tpfd_retry=", retries_text},
    {"delivery check wait", "tpfd_eof=", eof_text},
    {"cancel", "tpfd_cancel=",
     [] {
       return std::string(settings.cancel_finish == 1 ? "finish (cut once the server has taken no byte for 10 s)"
                                                      : "cuts the job within a second");
     }},
    {"connect time limit", "tpfd_ct=",
     [] {
       return settings.connect_timeout > 0 ? seconds_text(settings.connect_timeout) : std::string("the system's own");
     }},
    {"reset after the whole job",
     "tpfd_resetok=", [] { return std::string(settings.reset_ok > 0 ? "counts as delivered" : "a failure"); }},
    {"data mode", "tpfd_text=",
     [] {
       // Raw is tested before the nonzero test, which would otherwise call it binary.
       return std::string(settings.binary == kRawMode ? "raw" : settings.binary != 0 ? "binary" : "text");
     }},
    {"raw mode", "tpfd_raw=", [] { return std::string(settings.binary == kRawMode ? "on" : "off"); }},
    {"queue datagram dump", "tpfd_terse=", [] { return std::string(settings.dump_datagrams != 0 ? "on" : "off"); }},
    {"completion check", "tpfd_tc=",
     [] { return std::string(settings.check_completion == 0 ? "off" : "on (a second connection after the job)"); }},
    {"poll string", "tpfd_ps=", [] { return or_none(settings.poll_string); }},
    {"poll answer", "tpfd_pr=", [] { return or_none(settings.poll_response); }},
    {"poll time-out", "tpfd_pi=", poll_timeout_text},
    {"poll trigger", "tpfd_pt=", [] { return or_none(settings.poll_trigger); }},
    {"delay trigger", "tpfd_dd=", [] { return or_none(settings.delay_trigger); }},
};

// The job options a job ignores: words that are neither a flag, a port number nor a keyword, up
// to the first flag it does not know (the filter's parameters follow that one). Each with the
// option it comes nearest, if one is close. Run on settings that are started again afterwards.
void unknown_words(int nopts, char **opts, std::vector<std::string> *out) {
  const std::vector<std::string> names = keyword_names();
  for (int i = 0; i < nopts; ++i) {
    const std::string w = opts[i];
    if (w.empty()) continue;
    if (w[0] == '-') {
      // A nonzero result marks a flag the job does not know, and the words after it belong to the
      // filter, so the whole scan ends here and not just this word.
      if (get_flag_argument(w.c_str() + 1) != 0) return;
      continue;
    }
    // A word that begins with a digit counts as a port number, whatever follows the digit.
    if ((w[0] >= '0' && w[0] <= '9') || known_keyword(w.c_str())) continue;
    // The part up to and including the first "=", or the whole word without one: "retri=3" gives
    // "retri=".
    const std::string head = w.substr(0, w.find('=') == std::string::npos ? w.size() : w.find('=') + 1);
    std::string near;
    // A name must come closer than kFar to be suggested at all, and of two equally near names the
    // earlier one stays.
    size_t best = kFar;
    for (const std::string &n : names) {
      // The value would add edits that say nothing about the keyword: "retri=" is one edit from
      // "retry=", but "retri=3" is two. The whole word is measured as well, for a name that goes
      // on after its "=".
      const size_t d = std::min(distance(lower(head), n), distance(lower(w), n));
      if (d < best) {
        best = d;
        near = n;
      }
    }
    out->push_back(quoted(w.c_str()) + " is not a job option; a job ignores it" +
                   (near.empty() ? std::string() : " (did you mean " + near + "?)"));
  }
}

// The command-line word that starts with keyword, or "".
std::string word_of(int nopts, char **opts, const char *keyword) {
  // The first matching word is returned. The test is by prefix, so the keyword should include its
  // "=" to keep it from matching a longer one.
  for (int i = 0; i < nopts; ++i)
    if (std::strncmp(opts[i], keyword, std::strlen(keyword)) == 0) return opts[i];
  return "";
}

std::vector<std::string> snapshot() {
  std::vector<std::string> out;
  for (const Setting &s : kSettings) out.push_back(s.show());
  return out;
}

}  // namespace

// Starts the job three times, because each start_job begins the global settings afresh. When it
// returns false, failures holds at least one text, and the value and origin lists are still empty.
bool resolve(const std::string &file, int argc, char **argv, Resolved *res, int attempts_when_unset) {
  const char *printer = argv[0];
  check_log.start();
  // The settings of a job without options and of one with them, each completed as the job
  // completes its own; then the job with them once more, for its lookup.
  start_job(file, printer, 0, nullptr);
  // Both snapshots are completed alike, so a value the job derives by itself does not look like a
  // difference made by the command line.
  complete_settings();
  const std::vector<std::string> plain = snapshot();
  start_job(file, printer, argc - 1, argv + 1);
  complete_settings();
  const std::vector<std::string> given = snapshot();
  unknown_words(argc - 1, argv + 1, &res->warnings);
  // This start drops what unknown_words and complete_settings did to the settings. The lookup has
  // to begin with unset values still unset: the test of max_connects against 0 further down
  // depends on it.
  start_job(file, printer, argc - 1, argv + 1);
  if (settings.refused_keyword != nullptr) {
    res->failures.push_back(std::string("value of ") + settings.refused_keyword + " too long");
    return false;
  }
  if (settings.refused_port != nullptr) {
    char msg[120];
    refused_port_text(msg, sizeof msg);
    res->failures.push_back(msg);
    return false;
  }
  // w records what the lookup did with each capability, which the settings alone cannot tell: a
  // printcap value may equal the default.
  Watched w;
  const int r = watched_lookup(printer, &w);
  const std::string log = check_log.take();
  if (r != 0) {
    // A printcap that cannot be read is a step line of its own before the fatal one.
    for (const std::string &line : split_lines(log)) {
      size_t at = line.find(kCannotReadPrintcap);
      // Cut from where the message begins, so the stamp before it is not shown.
      if (at != std::string::npos) res->failures.push_back(line.substr(at));
    }
    for (const std::string &f : fatal_lines(log)) res->failures.push_back(f);
    if (res->failures.empty()) res->failures.push_back("the printcap lookup failed");
    return false;
  }
  std::string &text = res->text;
  int err = 0;
  std::vector<Field> fields;
  // With -pc, or when the file cannot be read, fields stays empty and res->entry stays -1.
  // show_settings then leaves out the check of the entry.
  if (settings.use_printcap != 0 && read_file(file, &text, &err)) {
    fields = fields_of(text, static_cast<size_t>(printcap.entry_offset));
    res->entry = printcap.entry_offset;
  }
  // Gives the line of the first field with this name, or just "printcap" when no field matches.
  auto line_for = [&](const char *cap) {
    for (const Field &f : fields)
      if (name_of(f.text) == cap) return "printcap line " + std::to_string(line_of(text, f.offset));
    return std::string("printcap");
  };
  if (settings.use_printcap == 0) {
    res->header = std::string(printer) + ": no printcap search (-pc): the printer name is the server's host";
  } else {
    res->header = std::string(printer) + ": printcap " + file + ", entry at line " +
                  std::to_string(line_of(text, static_cast<size_t>(printcap.entry_offset)));
  }
  // Must come before complete_settings, which would otherwise put the job's own default in place
  // of the 0 that means unset.
  if (attempts_when_unset > 0 && settings.max_connects == 0) settings.max_connects = attempts_when_unset;
  complete_settings();  // what the job decides after its lookup, the same way
  const std::vector<std::string> now = snapshot();
  const bool name_resolved = log.find(kResolvedByName) != std::string::npos;
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Setting &s = kSettings[i];
    const Capability *row = s.cap != nullptr ? find_capability(s.cap) : nullptr;
    CapUse use = CapUse::kAbsent;
    if (row != nullptr) use = w.use_for(row);
    std::string value = now[i], origin;
    // A log name taken from the printcap is shown as the lookup reported it, not as the settings
    // tell it.
    if (use == CapUse::kApplied && row->kind == CapKind::kLogName) value = quoted(w.value_for(row).c_str());
    // The address is handled apart from the rest, since it may come from the printer name itself:
    // directly with -pc, or when the lookup's log says the name was resolved.
    if (row != nullptr && row->kind == CapKind::kAddress) {
      origin = settings.use_printcap == 0 ? "command line, -pc: the printer name"
               : name_resolved            ? "the printer name, resolved"
                                          : line_for(row->name);
    } else if (row != nullptr && use == CapUse::kApplied) {
      // An applied printcap value is the origin even if the command line gave one too. Adding 5 to
      // the name skips "tpfd_", so for "tpfd_cd=" the word sought on the command line begins with
      // "cd=".
      origin = line_for(row->name);
      // The printcap wins over the command line for a few settings: say so when both give one.
      const std::string word = row->command_line_set == nullptr && given[i] != plain[i]
                                   ? word_of(argc - 1, argv + 1, row->name + 5)
                                   : std::string();
      if (!word.empty())
        res->warnings.push_back(quoted(word.c_str()) + " on the command line is overridden: the printcap's " +
                                row->name + w.value_for(row) + " (" + origin + ") wins for the " + s.words);
    } else if (given[i] != plain[i]) {
      // Decided by comparing texts, so an option that merely repeats the default makes no
      // difference here and is shown as the built-in default.
      origin = "command line";
    } else {
      origin = "built-in default";
    }
    res->value.push_back(value);
    res->origin.push_back(origin);
  }
  return true;
}

// The return value serves as an exit status: show_settings starts from it, while the probe prints
// the warnings and ignores it.
int print_warnings(FILE *out, const char *printer, const Resolved &res) {
  for (const std::string &t : res.warnings) std::fprintf(out, "%s: warning: %s\n", printer, t.c_str());
  return res.warnings.empty() ? 0 : 1;
}

void print_failures(FILE *out, const char *printer, const Resolved &res) {
  for (const std::string &f : res.failures) std::fprintf(out, "%s: error: a job fails: %s\n", printer, f.c_str());
}

// Returns 2 when the job would fail or the entry has an error, 1 when there are just warnings,
// else 0. The settings are printed before the findings, so an error in the entry does not hide
// them.
int show_settings(const std::string &file, int argc, char **argv, FILE *out) {
  Resolved res;
  if (!resolve(file, argc, argv, &res)) {
    print_failures(out, argv[0], res);
    return 2;
  }
  std::fprintf(out, "%s\n", res.header.c_str());
  for (size_t i = 0; i < std::size(kSettings); ++i)
    std::fprintf(out, "%s: %s (%s)\n", kSettings[i].words, res.value[i].c_str(), res.origin[i].c_str());
  int status = print_warnings(out, argv[0], res);
  // Then what the whole-printcap check finds in this entry.
  size_t start = 0, end = 0;
  // The search starts at the entry's own offset, so the next entry found is this one, and start
  // and end become its bounds.
  if (res.entry >= 0 &&
      printcap_next_entry(res.text.data(), res.text.size(), static_cast<size_t>(res.entry), &start, &end)) {
    FieldSet earlier;  // none: the job's lookup found this entry first
    std::string printer;
    std::vector<Finding> found;
    check_entry(res.text, start, end, &earlier, &printer, &found);
    for (const Finding &f : found) {
      print_finding(out, file, printer, f);
      // Taking the larger value keeps an error's 2 when a warning follows it.
      status = std::max(status, f.error ? 2 : 1);
    }
  }
  return status;
}
