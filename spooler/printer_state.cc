// The spooler's view of the printer made from SNMP data; see printer_state.h.
#include "spooler/printer_state.h"

#include <cups/sidechannel.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace {

// Every keyword the backend sets, in the order it reports them; a set of them is a bit mask of
// their places here.
enum Keyword {
  kMediaLow,
  kMediaEmpty,
  kTonerLow,
  kTonerEmpty,
  kDoorOpen,
  kMediaJam,
  kOffline,
  kInputTrayMissing,
  kOutputTrayMissing,
  kMarkerSupplyMissing,
  kOutputNearFull,
  kOutputFull,
  kMarkerSupplyLow,
  kMarkerSupplyEmpty,
  kWasteAlmostFull,
  kWasteFull,
  kKeywordCount
};
const char *const kKeywords[kKeywordCount] = {"media-low-report",
                                              "media-empty",
                                              "toner-low-report",
                                              "toner-empty",
                                              "door-open",
                                              "media-jam",
                                              "offline",
                                              "input-tray-missing",
                                              "output-tray-missing",
                                              "marker-supply-missing",
                                              "output-area-almost-full-report",
                                              "output-area-full",
                                              "marker-supply-low-report",
                                              "marker-supply-empty",
                                              "marker-waste-almost-full-report",
                                              "marker-waste-full"};

constexpr unsigned mask_of(Keyword k) { return 1u << k; }

// hrPrinterDetectedErrorState's bits (bit 0 is the first byte's high bit) and their keywords.
struct ErrorBit {
  int bit;
  Keyword keyword;
};
const ErrorBit kErrorBits[] = {
    {0, kMediaLow},              // lowPaper
    {1, kMediaEmpty},            // noPaper
    {2, kTonerLow},              // lowToner
    {3, kTonerEmpty},            // noToner
    {4, kDoorOpen},              // doorOpen
    {5, kMediaJam},              // jammed
    {6, kOffline},               // offline
    {8, kInputTrayMissing},      // inputTrayMissing
    {9, kOutputTrayMissing},     // outputTrayMissing
    {10, kMarkerSupplyMissing},  // markerSupplyMissing
    {11, kOutputNearFull},       // outputNearFull
    {12, kOutputFull},           // outputFull
    {13, kMediaEmpty},           // inputTrayEmpty
};

// The keywords that only warn of what comes soon; every other one but offline stops printing.
const unsigned kReports = mask_of(kMediaLow) | mask_of(kTonerLow) | mask_of(kOutputNearFull) |
                          mask_of(kMarkerSupplyLow) | mask_of(kWasteAlmostFull);

// A level at or below this percentage of a consumed supply is low.
const int kLowPercent = 10;
// A receptacle filled to this percentage is almost full.
const int kAlmostFullPercent = 90;

bool bit_set(const std::string &bits, int bit) {
  const size_t byte = static_cast<size_t>(bit / 8);
  return byte < bits.size() && (static_cast<unsigned char>(bits[byte]) & (0x80 >> (bit % 8))) != 0;
}

bool is_toner(int type) { return type == 3 || type == 21; }  // toner, tonerCartridge

// The keywords of a snapshot as a mask of kKeywords.
unsigned keyword_mask(const PrinterSnapshot &snap) {
  unsigned found = 0;
  if (snap.have_errors)
    for (const ErrorBit &e : kErrorBits)
      if (bit_set(snap.error_bits, e.bit)) found |= mask_of(e.keyword);
  if (snap.have_supplies)
    for (const Supply &s : snap.supplies) {
      const int pct = supply_percent(s);
      if (pct < 0) continue;
      if (s.supply_class == 4) {  // a receptacle: how full it is
        if (pct >= 100)
          found |= mask_of(kWasteFull);
        else if (pct >= kAlmostFullPercent)
          found |= mask_of(kWasteAlmostFull);
      } else if (pct == 0) {
        found |= mask_of(is_toner(s.type) ? kTonerEmpty : kMarkerSupplyEmpty);
      } else if (pct <= kLowPercent) {
        found |= mask_of(is_toner(s.type) ? kTonerLow : kMarkerSupplyLow);
      }
    }
  return found;
}

// A name appended as a quoted value of an ATTR: line takes it: printable ASCII, the quote and the
// backslash escaped, a comma (which would split the list) a blank; trailing NULs and blanks
// dropped. False when nothing is left of it.
bool append_attr_text(std::string &out, std::string_view s) {
  const size_t start = out.size();
  auto plain = [](unsigned char u) { return u >= 0x20 && u < 0x7f && u != ',' && u != '"' && u != '\\' && u != '\''; };
  for (size_t i = 0; i < s.size();) {
    size_t run = i;  // the bytes that go as they are, at once
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s, i, run - i);
    if (run == s.size()) break;
    const unsigned char u = static_cast<unsigned char>(s[run]);
    if (u == ',' || u < 0x20 || u == 0x7f) {
      out += ' ';
    } else if (u >= 0x80) {
      out += '?';
    } else {
      out += '\\';
      out += s[run];
    }
    i = run + 1;
  }
  while (out.size() > start && out.back() == ' ') out.pop_back();
  return out.size() > start;
}

void append_number(std::string &out, long long n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

const char *const kSupplyTypes[] = {nullptr,          "other",
                                    "unknown",        "toner",
                                    "waste-toner",    "ink",
                                    "ink-cartridge",  "ink-ribbon",
                                    "waste-ink",      "opc",
                                    "developer",      "fuser-oil",
                                    "solid-wax",      "ribbon-wax",
                                    "waste-wax",      "fuser",
                                    "corona-wire",    "fuser-oil-wick",
                                    "cleaner-unit",   "fuser-cleaning-pad",
                                    "transfer-unit",  "toner-cartridge",
                                    "fuser-oiler",    "water",
                                    "waste-water",    "glue-water-additive",
                                    "waste-paper",    "binding-supply",
                                    "banding-supply", "stitching-wire",
                                    "shrink-wrap",    "paper-wrap",
                                    "staples",        "inserts",
                                    "covers"};

const char *type_keyword(int type) {
  if (type < 1 || type >= static_cast<int>(std::size(kSupplyTypes))) return "unknown";
  return kSupplyTypes[type];
}

struct Colorant {
  std::string_view name;
  const char *color;
};
// By name, for a binary search.
constexpr Colorant kColors[] = {
    {"black", "#000000"},     {"blue", "#0000FF"},         {"cyan", "#00FFFF"},      {"gray", "#808080"},
    {"green", "#00FF00"},     {"grey", "#808080"},         {"lightcyan", "#80FFFF"}, {"lightgray", "#D3D3D3"},
    {"lightgrey", "#D3D3D3"}, {"lightmagenta", "#FF80FF"}, {"magenta", "#FF00FF"},   {"matteblack", "#000000"},
    {"orange", "#FFA500"},    {"photoblack", "#000000"},   {"photocyan", "#80FFFF"}, {"photomagenta", "#FF80FF"},
    {"red", "#FF0000"},       {"violet", "#EE82EE"},       {"white", "#FFFFFF"},     {"yellow", "#FFFF00"}};
constexpr bool by_name(const Colorant &a, const Colorant &b) { return a.name < b.name; }
static_assert(std::is_sorted(std::begin(kColors), std::end(kColors), by_name));
// The letters of a colorant's name that are looked at: more than any known name has is no colour.
constexpr size_t kColorantLetters = 16;
static_assert(std::all_of(std::begin(kColors), std::end(kColors),
                          [](const Colorant &c) { return c.name.size() < kColorantLetters; }));

// The name's letters in lower case, matched against the known colours.
const char *colorant_hex(std::string_view name) {
  char key[kColorantLetters];
  size_t n = 0;
  for (char c : name)
    if (std::isalpha(static_cast<unsigned char>(c))) {
      if (n == kColorantLetters) return "none";
      key[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  const Colorant k{std::string_view(key, n), nullptr};
  const Colorant *c = std::lower_bound(std::begin(kColors), std::end(kColors), k, by_name);
  return c != std::end(kColors) && c->name == k.name ? c->color : "none";
}

}  // namespace

const std::vector<std::string> &known_state_keywords() {
  static const std::vector<std::string> all(std::begin(kKeywords), std::end(kKeywords));
  return all;
}

int supply_percent(const Supply &s) {
  if (s.level < 0) return s.level >= -3 ? static_cast<int>(s.level) : -2;
  // The supplies table holds 32-bit numbers; anything larger (a 64-bit counter's) is no level.
  if (s.max_capacity <= 0 || s.max_capacity > INT32_MAX || s.level > INT32_MAX) return -2;
  return static_cast<int>(std::min<long long>(100, s.level * 100 / s.max_capacity));
}

std::vector<std::string> state_keywords(const PrinterSnapshot &snap) {
  // In the order of the known list, so that equal states compare equal.
  const unsigned found = keyword_mask(snap);
  std::vector<std::string> ordered;
  ordered.reserve(static_cast<size_t>(std::popcount(found)));
  for (int k = 0; k < kKeywordCount; ++k)
    if ((found & mask_of(static_cast<Keyword>(k))) != 0) ordered.emplace_back(kKeywords[k]);
  return ordered;
}

std::string state_lines(const std::vector<std::string> *before, const std::vector<std::string> &now) {
  const std::vector<std::string> &had = before != nullptr ? *before : known_state_keywords();
  auto has = [](const std::vector<std::string> &list, const std::string &k) {
    return std::find(list.begin(), list.end(), k) != list.end();
  };
  size_t room = 2 * sizeof "STATE: -\n";
  for (const std::string &k : had) room += k.size() + 1;
  for (const std::string &k : now) room += k.size() + 1;
  std::string out;
  out.reserve(room);
  // One line of the keywords of from that pass, after its head; nothing when none does.
  auto line = [&out](const char *head, const std::vector<std::string> &from, auto &&pass) {
    bool first = true;
    for (const std::string &k : from)
      if (pass(k)) {
        out += first ? head : ",";
        out += k;
        first = false;
      }
    if (!first) out += '\n';
  };
  line("STATE: -", had, [&](const std::string &k) { return !has(now, k); });
  line("STATE: +", now, [&](const std::string &k) { return before == nullptr || !has(*before, k); });
  return out;
}

std::string supply_type_keyword(int type) { return type_keyword(type); }

std::string colorant_color(const std::string &name) { return colorant_hex(name); }

std::string supply_lines(const std::vector<Supply> &supplies) {
  if (supplies.empty()) return "";
  // A colour, a level, a type and a name with its quotes (longer only when escaped) each.
  size_t room = 4 * sizeof "ATTR: marker-colors=\n";
  for (const Supply &s : supplies) room += s.description.size() + 48;
  std::string out;
  out.reserve(room);
  out += "ATTR: marker-colors=";
  for (const Supply &s : supplies) {
    if (&s != &supplies.front()) out += ',';
    out += colorant_hex(s.colorant);
  }
  out += "\nATTR: marker-levels=";
  for (const Supply &s : supplies) {
    if (&s != &supplies.front()) out += ',';
    append_number(out, supply_percent(s));
  }
  out += "\nATTR: marker-names=";
  for (const Supply &s : supplies) {
    if (&s != &supplies.front()) out += ',';
    out += '"';
    if (!append_attr_text(out, s.description)) {
      out += "supply ";
      append_number(out, s.index);
    }
    out += '"';
  }
  out += "\nATTR: marker-types=";
  for (const Supply &s : supplies) {
    if (&s != &supplies.front()) out += ',';
    out += type_keyword(s.type);
  }
  out += '\n';
  return out;
}

std::string page_lines(long long before, long long after) {
  if (after < before) return "";
  // A 64-bit counter may read as any number: the difference is taken without overflow.
  return "PAGE: total " +
         std::to_string(static_cast<unsigned long long>(after) - static_cast<unsigned long long>(before)) + "\n";
}

std::string printer_status_name(int status) {
  switch (status) {
    case 1:
      return "other";
    case 3:
      return "idle";
    case 4:
      return "printing";
    case 5:
      return "warming up";
    default:
      return "unknown";
  }
}

int side_channel_state(const PrinterSnapshot &snap) {
  const unsigned k = keyword_mask(snap);
  int state = (k & mask_of(kOffline)) != 0 ? CUPS_SC_STATE_OFFLINE : CUPS_SC_STATE_ONLINE;
  if (snap.have_status && (snap.printer_status == 4 || snap.printer_status == 5)) state |= CUPS_SC_STATE_BUSY;
  if ((k & ~kReports & ~mask_of(kOffline)) != 0) state |= CUPS_SC_STATE_ERROR;
  if ((k & mask_of(kMediaLow)) != 0) state |= CUPS_SC_STATE_MEDIA_LOW;
  if ((k & mask_of(kMediaEmpty)) != 0) state |= CUPS_SC_STATE_MEDIA_EMPTY;
  if ((k & (mask_of(kTonerLow) | mask_of(kMarkerSupplyLow))) != 0) state |= CUPS_SC_STATE_MARKER_LOW;
  if ((k & (mask_of(kTonerEmpty) | mask_of(kMarkerSupplyEmpty))) != 0) state |= CUPS_SC_STATE_MARKER_EMPTY;
  return state;
}
