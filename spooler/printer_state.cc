// The spooler's view of the printer made from SNMP data; see printer_state.h.
#include "spooler/printer_state.h"

#include <cups/sidechannel.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>

namespace {

// hrPrinterDetectedErrorState's bits (bit 0 is the first byte's high bit) and their keywords.
struct ErrorBit {
  int bit;
  const char *keyword;
};
const ErrorBit kErrorBits[] = {
    {0, "media-low-report"},                 // lowPaper
    {1, "media-empty"},                      // noPaper
    {2, "toner-low-report"},                 // lowToner
    {3, "toner-empty"},                      // noToner
    {4, "door-open"},                        // doorOpen
    {5, "media-jam"},                        // jammed
    {6, "offline"},                          // offline
    {8, "input-tray-missing"},               // inputTrayMissing
    {9, "output-tray-missing"},              // outputTrayMissing
    {10, "marker-supply-missing"},           // markerSupplyMissing
    {11, "output-area-almost-full-report"},  // outputNearFull
    {12, "output-area-full"},                // outputFull
    {13, "media-empty"},                     // inputTrayEmpty
};

// The keywords the supplies' levels add.
const char *const kSupplyKeywords[] = {"toner-low-report",
                                       "toner-empty",
                                       "marker-supply-low-report",
                                       "marker-supply-empty",
                                       "marker-waste-almost-full-report",
                                       "marker-waste-full"};

// A level at or below this percentage of a consumed supply is low.
const int kLowPercent = 10;
// A receptacle filled to this percentage is almost full.
const int kAlmostFullPercent = 90;

bool bit_set(const std::string &bits, int bit) {
  const size_t byte = static_cast<size_t>(bit / 8);
  return byte < bits.size() && (static_cast<unsigned char>(bits[byte]) & (0x80 >> (bit % 8))) != 0;
}

bool is_toner(int type) { return type == 3 || type == 21; }  // toner, tonerCartridge

void add_once(std::vector<std::string> &list, const std::string &k) {
  if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
}

// A name fit for a quoted value of an ATTR: line: printable ASCII, the quote and the backslash
// escaped, a comma (which would split the list) a blank; trailing NULs and blanks dropped.
std::string attr_text(const std::string &s) {
  std::string t;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == ',' || u < 0x20 || u == 0x7f)
      t += ' ';
    else if (u >= 0x80)
      t += '?';
    else {
      if (c == '"' || c == '\\' || c == '\'') t += '\\';
      t += c;
    }
  }
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace

const std::vector<std::string> &known_state_keywords() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (const ErrorBit &e : kErrorBits) add_once(v, e.keyword);
    for (const char *k : kSupplyKeywords) add_once(v, k);
    return v;
  }();
  return all;
}

int supply_percent(const Supply &s) {
  if (s.level < 0) return s.level >= -3 ? static_cast<int>(s.level) : -2;
  // The supplies table holds 32-bit numbers; anything larger (a 64-bit counter's) is no level.
  if (s.max_capacity <= 0 || s.max_capacity > INT32_MAX || s.level > INT32_MAX) return -2;
  return static_cast<int>(std::min<long long>(100, s.level * 100 / s.max_capacity));
}

std::vector<std::string> state_keywords(const PrinterSnapshot &snap) {
  std::vector<std::string> found;
  if (snap.have_errors)
    for (const ErrorBit &e : kErrorBits)
      if (bit_set(snap.error_bits, e.bit)) add_once(found, e.keyword);
  if (snap.have_supplies)
    for (const Supply &s : snap.supplies) {
      const int pct = supply_percent(s);
      if (pct < 0) continue;
      if (s.supply_class == 4) {  // a receptacle: how full it is
        if (pct >= 100)
          add_once(found, "marker-waste-full");
        else if (pct >= kAlmostFullPercent)
          add_once(found, "marker-waste-almost-full-report");
      } else if (pct == 0) {
        add_once(found, is_toner(s.type) ? "toner-empty" : "marker-supply-empty");
      } else if (pct <= kLowPercent) {
        add_once(found, is_toner(s.type) ? "toner-low-report" : "marker-supply-low-report");
      }
    }
  // In the order of the known list, so that equal states compare equal.
  std::vector<std::string> ordered;
  for (const std::string &k : known_state_keywords())
    if (std::find(found.begin(), found.end(), k) != found.end()) ordered.push_back(k);
  return ordered;
}

std::string state_lines(const std::vector<std::string> *before, const std::vector<std::string> &now) {
  std::string cleared, set;
  const std::vector<std::string> &had = before != nullptr ? *before : known_state_keywords();
  for (const std::string &k : had)
    if (std::find(now.begin(), now.end(), k) == now.end()) cleared += (cleared.empty() ? "" : ",") + k;
  for (const std::string &k : now)
    if (before == nullptr || std::find(before->begin(), before->end(), k) == before->end())
      set += (set.empty() ? "" : ",") + k;
  std::string out;
  if (!cleared.empty()) out += "STATE: -" + cleared + "\n";
  if (!set.empty()) out += "STATE: +" + set + "\n";
  return out;
}

std::string supply_type_keyword(int type) {
  static const char *const kTypes[] = {nullptr,          "other",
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
  if (type < 1 || type >= static_cast<int>(sizeof kTypes / sizeof kTypes[0])) return "unknown";
  return kTypes[type];
}

std::string colorant_color(const std::string &name) {
  std::string key;
  for (char c : name)
    if (std::isalpha(static_cast<unsigned char>(c)))
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char *name, *color;
  } kColors[] = {
      {"black", "#000000"},        {"photoblack", "#000000"},   {"matteblack", "#000000"}, {"cyan", "#00FFFF"},
      {"magenta", "#FF00FF"},      {"yellow", "#FFFF00"},       {"white", "#FFFFFF"},      {"red", "#FF0000"},
      {"green", "#00FF00"},        {"blue", "#0000FF"},         {"gray", "#808080"},       {"grey", "#808080"},
      {"lightgray", "#D3D3D3"},    {"lightgrey", "#D3D3D3"},    {"lightcyan", "#80FFFF"},  {"photocyan", "#80FFFF"},
      {"lightmagenta", "#FF80FF"}, {"photomagenta", "#FF80FF"}, {"orange", "#FFA500"},     {"violet", "#EE82EE"}};
  for (const auto &c : kColors)
    if (key == c.name) return c.color;
  return "none";
}

std::string supply_lines(const std::vector<Supply> &supplies) {
  if (supplies.empty()) return "";
  std::string colors, levels, names, types;
  for (const Supply &s : supplies) {
    const char *comma = colors.empty() ? "" : ",";
    colors += comma + colorant_color(s.colorant);
    levels += comma + std::to_string(supply_percent(s));
    std::string name = attr_text(s.description);
    if (name.empty()) name = "supply " + std::to_string(s.index);
    names += std::string(comma) + "\"" + name + "\"";
    types += comma + supply_type_keyword(s.type);
  }
  return "ATTR: marker-colors=" + colors + "\nATTR: marker-levels=" + levels + "\nATTR: marker-names=" + names +
         "\nATTR: marker-types=" + types + "\n";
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
  const std::vector<std::string> k = state_keywords(snap);
  auto has = [&](const char *w) { return std::find(k.begin(), k.end(), w) != k.end(); };
  int state = has("offline") ? CUPS_SC_STATE_OFFLINE : CUPS_SC_STATE_ONLINE;
  if (snap.have_status && (snap.printer_status == 4 || snap.printer_status == 5)) state |= CUPS_SC_STATE_BUSY;
  for (const std::string &w : k)
    if (w.find("-report") == std::string::npos && w != "offline") state |= CUPS_SC_STATE_ERROR;
  if (has("media-low-report")) state |= CUPS_SC_STATE_MEDIA_LOW;
  if (has("media-empty")) state |= CUPS_SC_STATE_MEDIA_EMPTY;
  if (has("toner-low-report") || has("marker-supply-low-report")) state |= CUPS_SC_STATE_MARKER_LOW;
  if (has("toner-empty") || has("marker-supply-empty")) state |= CUPS_SC_STATE_MARKER_EMPTY;
  return state;
}
