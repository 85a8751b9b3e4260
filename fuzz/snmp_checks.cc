// The snmp target's shared checks; see snmp_checks.h.
#include "fuzz/snmp_checks.h"

#include <cups/sidechannel.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>

#include "fuzz/check.h"
#include "spooler/printer_state.h"

// Cuts fuzz input into short texts and checks what the printer-state code makes of a snapshot, as
// the spooler would see it. check_snapshot has the keywords, the STATE: and ATTR: lines and the
// side-channel state made from one snapshot and holds them against each other. Keyword lists
// become bit sets over the known list, so that STATE: lines can be replayed onto a set and the
// result compared with the set expected. The caller's keyword vector carries the state from one
// snapshot to the next, so snapshots must be given in the order they occur.
void consume_text(FuzzedDataProvider &in, size_t max, std::string &out) {
  char text[kMaxText];
  size_t n = 0;
  char c = 0;
  for (max = std::min(max, kMaxText); n < max && in.remaining_bytes() > 0; ++n) {
    in.ConsumeData(&c, 1);
    // A doubled backslash stands for one; a backslash before another byte ends the text, and both
    // bytes are consumed. A backslash that is the input's last byte is kept as it is.
    if (c == '\\' && in.remaining_bytes() > 0) {
      in.ConsumeData(&c, 1);
      if (c != '\\') break;
    }
    text[n] = c;
  }
  out.assign(text, n);
}

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The end is remembered in done_, not taken from an empty rest, so empty fields count: "a," gives
// "a" and then "", and an empty string gives one empty field.
bool Fields::next(std::string_view &field) {
  if (done_) return false;
  const size_t end = rest_.find(sep_);
  field = rest_.substr(0, end);
  if (end == std::string_view::npos)
    done_ = true;
  else
    rest_.remove_prefix(end + 1);
  return true;
}

size_t count_fields(std::string_view s, char sep) {
  return 1 + static_cast<size_t>(std::count(s.begin(), s.end(), sep));
}

namespace {

// The place of a keyword in the known list, or -1; the search starts at from (the lists are in
// the known order, so the next keyword is most often found there or soon after).
int known_index(std::string_view w, int from = 0) {
  const std::vector<std::string> &known = known_state_keywords();
  const int n = static_cast<int>(known.size());
  for (int j = 0; j < n; ++j) {
    // The modulo wraps the search, so from may equal the list's size and a keyword before from is
    // still found.
    const int i = (from + j) % n;
    const std::string &k = known[static_cast<size_t>(i)];
    // Compared here rather than by memcmp, whose interception costs more than these few bytes.
    if (k.size() == w.size() && std::equal(k.begin(), k.end(), w.begin())) return i;
  }
  return -1;
}

// The keywords as a set of their places in the known list; they must be known ones, each once, in
// the known order.
uint32_t keyword_set(const std::vector<std::string> &k) {
  uint32_t set = 0;
  int last = -1;
  for (const std::string &w : k) {
    // A repeated or misplaced keyword is found only after wrapping round, at a place not above
    // last, and an unknown one gives -1; the check below refuses both.
    const int i = known_index(w, last + 1);
    check(i > last, "every keyword is a known one, each once, in the known order");
    // One bit per place, so the known list must stay shorter than 32 keywords; the mask in
    // check_snapshot shifts by its full size.
    set |= 1u << i;
    last = i;
  }
  return set;
}

// The keywords the spooler has after it took the STATE: lines, from those it had.
uint32_t after_lines(uint32_t had, std::string_view lines) {
  Fields each(lines, '\n');
  std::string_view line;
  while (each.next(line)) {
    // The newline that ends the last line leaves an empty field after it.
    if (line.empty()) continue;
    check(line.starts_with("STATE: -") || line.starts_with("STATE: +"), "a STATE: line");
    check(printable(line), "a STATE: line is printable");
    // "STATE: " is 7 characters, so the sign is line[7] and the keywords start at 8.
    Fields words(line.substr(8), ',');
    std::string_view w;
    int i = 0;
    while (words.next(w)) {
      check(!w.empty(), "no empty keyword");
      i = known_index(w, i + 1);
      check(i >= 0, "a STATE: line names known keywords");
      if (line[7] == '-')
        had &= ~(1u << i);
      else
        had |= 1u << i;
    }
  }
  return had;
}

// The quoted names of marker-names: "a","b\"c", each a quoted printable text with \ escapes.
bool quoted_list(std::string_view s, size_t &count) {
  count = 0;
  size_t i = 0;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    // On a backslash the inner ++i steps onto the escaped character and the loop's own ++i passes
    // it, so \" does not end the name.
    for (++i; i < s.size() && s[i] != '"'; ++i)
      if (s[i] == '\\' && ++i >= s.size()) return false;
    if (i >= s.size()) return false;
    ++count;
    if (++i == s.size()) return true;
    // After a comma the loop wants another opening quote, so a trailing comma is refused, as is an
    // empty list.
    if (s[i++] != ',') return false;
  }
}

bool is_number(std::string_view text, long long n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  // Comparing with the number's own spelling also refuses "05", "+5" and trailing characters.
  return text == std::string_view(digits, static_cast<size_t>(end - digits));
}

void check_supply_lines(const std::vector<Supply> &supplies) {
  const std::string attrs = supply_lines(supplies);
  if (supplies.empty()) {
    check(attrs.empty(), "no ATTR: lines without supplies");
    return;
  }
  static const std::string_view kNames[] = {
      "ATTR: marker-colors=", "ATTR: marker-levels=", "ATTR: marker-names=", "ATTR: marker-types="};
  check(!attrs.empty() && attrs.back() == '\n', "ATTR: lines end");
  std::string_view lines[4];
  // The last newline is cut off, or Fields would give a fifth, empty line.
  Fields each(std::string_view(attrs).substr(0, attrs.size() - 1), '\n');
  for (int i = 0; i < 4; ++i) {
    check(each.next(lines[i]), "four ATTR: lines");
    check(lines[i].starts_with(kNames[i]), "the ATTR: lines in their order");
    check(printable(lines[i]), "an ATTR: line is printable");
    lines[i].remove_prefix(kNames[i].size());
  }
  std::string_view extra;
  check(!each.next(extra), "four ATTR: lines, no more");
  // One colour, level and type per supply.
  Fields colors(lines[0], ','), levels(lines[1], ','), types(lines[3], ',');
  std::string_view color, level, type;
  for (const Supply &s : supplies) {
    check(colors.next(color) && levels.next(level) && types.next(type), "an entry of each list per supply");
    check(color == "none" || (color.size() == 7 && color[0] == '#' &&
                              color.find_first_not_of("0123456789ABCDEF", 1) == std::string_view::npos),
          "a colour is none or #RRGGBB");
    check(is_number(level, supply_percent(s)), "a level is the supply's percentage");
    check(!type.empty(), "a type keyword");
  }
  check(!colors.next(color) && !levels.next(level) && !types.next(type), "no more entries than supplies");
  size_t count = 0;
  // Names are read apart from the other lists because a comma may stand inside the quotes.
  check(quoted_list(lines[2], count) && count == supplies.size(), "one quoted name per supply");
}

}  // namespace

void check_snapshot(const PrinterSnapshot &snap, std::vector<std::string> &before) {
  std::vector<std::string> k = state_keywords(snap);
  const uint32_t now = keyword_set(k), had = keyword_set(before);
  const uint32_t all = (1u << known_state_keywords().size()) - 1;
  const std::string first = state_lines(nullptr, k);
  check(first.empty() || first.back() == '\n', "STATE: lines end");
  // Without earlier keywords the spooler may hold any of them, so the replay starts from all bits
  // set: the lines must remove each absent keyword as well as add those present.
  check(after_lines(all, first) == now, "the first STATE: lines leave the keywords found");
  const std::string next = state_lines(&before, k);
  check(next.empty() || next.back() == '\n', "STATE: lines end");
  check(after_lines(had, next) == now, "the STATE: lines take the spooler from the keywords before to now");
  check(next.empty() == (had == now), "STATE: lines only for a change");

  check_supply_lines(snap.supplies);
  for (const Supply &s : snap.supplies) {
    const int pct = supply_percent(s);
    check(pct >= -3 && pct <= 100, "a level is -3 to 100");
    if (s.level > INT32_MAX || s.max_capacity > INT32_MAX)
      check(pct == -2 || s.level < 0, "a level beyond 32 bits is unknown");
  }

  const int state = side_channel_state(snap);
  // Works only for words in the known list; for others known_index gives -1, which is no valid
  // shift.
  auto has = [&](const char *w) { return (now & (1u << known_index(w))) != 0; };
  check(state >= 0 && state <= 0xff, "the state fits the answer's byte");
  check(((state & CUPS_SC_STATE_ONLINE) != 0) == !has("offline"), "online unless offline");
  check(((state & CUPS_SC_STATE_MEDIA_EMPTY) != 0) == has("media-empty"), "media empty");
  check(((state & CUPS_SC_STATE_MARKER_EMPTY) != 0) == (has("toner-empty") || has("marker-supply-empty")),
        "marker empty");
  const std::string status = printer_status_name(snap.printer_status);
  check(!status.empty() && printable(status), "a status name");
  // Replaced only now, since the comparisons above need the old keywords.
  before = std::move(k);
}
