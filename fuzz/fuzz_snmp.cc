// Fuzz target: what the backend makes of a printer's SNMP answers (spooler/snmp, spooler/printer_state),
// in memory. A variable is laid out by net-snmp's own setters (any OID, any type, any value bytes),
// read as an answer is (read_variable) and made into a side channel's answer; OID texts are read
// (parse_oid) against a model; snapshots with any error bits, supplies and names are made into the
// spooler's STATE:, ATTR: and PAGE: lines and a GET_STATE byte. What must hold: every line is one
// line of printable text in its form, the marker lists have one entry per supply, the keywords are
// known ones, each once, and the lines take the spooler from one set of them to the next.
#include <cups/sidechannel.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "spooler/printer_state.h"
#include "spooler/snmp.h"

namespace {

const int kRounds = 4;  // the values and snapshots one input makes

bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t end = s.find(sep, at);
    out.emplace_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

std::string dotted(const std::vector<unsigned long> &parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) s += (i > 0 ? "." : "") + std::to_string(parts[i]);
  return s;
}

// An OID's text read the long way: numbers of at most 32 bits between single dots, an optional
// leading dot, at most MAX_OID_LEN numbers.
void check_parse_oid(const std::string &text) {
  std::vector<unsigned long> got;
  const bool ok = parse_oid(text, got);
  std::string_view t = text;
  if (!t.empty() && t[0] == '.') t.remove_prefix(1);
  bool want = !t.empty();
  std::vector<unsigned long> parts;
  if (want)
    for (const std::string &w : split(t, '.')) {
      if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        want = false;
        break;
      }
      const std::string digits = w.substr(std::min(w.find_first_not_of('0'), w.size() - 1));
      const unsigned long long n = digits.size() > 10 ? ~0ULL : std::stoull(digits);
      if (n > 0xffffffffULL) {
        want = false;
        break;
      }
      parts.push_back(static_cast<unsigned long>(n));
    }
  if (want && parts.size() > MAX_OID_LEN) want = false;
  check(ok == want, "an OID is read when it is dotted numbers of 32 bits, at most MAX_OID_LEN");
  if (ok) check(got == parts, "an OID's numbers are those of its text");
}

const u_char kTypes[] = {ASN_INTEGER,   ASN_COUNTER,   ASN_GAUGE, ASN_TIMETICKS, ASN_COUNTER64,     ASN_OCTET_STR,
                         ASN_OBJECT_ID, ASN_IPADDRESS, ASN_NULL,  ASN_OPAQUE,    SNMP_NOSUCHOBJECT, SNMP_ENDOFMIBVIEW};

// A variable as net-snmp hands one over, read as the backend reads an answer.
void check_variable(FuzzedDataProvider &in) {
  std::vector<oid> name(in.ConsumeIntegralInRange<size_t>(0, MAX_OID_LEN));
  for (oid &o : name) o = in.ConsumeIntegralInRange<oid>(0, 0xffffffffUL);
  const u_char type = in.ConsumeBool() ? in.ConsumeIntegral<u_char>() : in.PickValueInArray(kTypes);
  std::vector<u_char> bytes;
  switch (type) {  // the setters want a value of the type's own size
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS: {
      const long n = in.ConsumeIntegral<long>();
      bytes.assign(reinterpret_cast<const u_char *>(&n), reinterpret_cast<const u_char *>(&n) + sizeof n);
      break;
    }
    case ASN_COUNTER64: {
      counter64 c{in.ConsumeIntegralInRange<u_long>(0, 0xffffffffUL),
                  in.ConsumeIntegralInRange<u_long>(0, 0xffffffffUL)};
      bytes.assign(reinterpret_cast<const u_char *>(&c), reinterpret_cast<const u_char *>(&c) + sizeof c);
      break;
    }
    case ASN_OBJECT_ID: {
      std::vector<oid> value(in.ConsumeIntegralInRange<size_t>(0, MAX_OID_LEN));
      for (oid &o : value) o = in.ConsumeIntegralInRange<oid>(0, 0xffffffffUL);
      bytes.assign(reinterpret_cast<const u_char *>(value.data()),
                   reinterpret_cast<const u_char *>(value.data() + value.size()));
      break;
    }
    default: {
      const std::string s = in.ConsumeRandomLengthString(4096);
      bytes.assign(s.begin(), s.end());
      break;
    }
  }
  netsnmp_variable_list *v = SNMP_MALLOC_TYPEDEF(netsnmp_variable_list);
  if (snmp_set_var_objid(v, name.data(), name.size()) != 0 ||
      snmp_set_var_typed_value(v, type, bytes.data(), bytes.size()) != 0) {
    snmp_free_var(v);
    return;
  }
  SnmpValue got;
  read_variable(*v, got);
  std::vector<unsigned long> parts(name.begin(), name.end());
  check(got.oid == dotted(parts), "the OID's text is its numbers, dotted");
  std::vector<unsigned long> back;
  if (!name.empty()) check(parse_oid(got.oid, back) && back == parts, "the OID's text is read back as it was");
  switch (type) {
    case ASN_INTEGER:
      check(got.kind == SnmpValue::kInteger && got.number == *v->val.integer, "an integer");
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      check(got.kind == SnmpValue::kUnsigned && got.number >= 0 && got.number <= 0xffffffffLL &&
                got.number == static_cast<long long>(*v->val.integer & 0xffffffffL),
            "a 32-bit unsigned number");
      break;
    case ASN_COUNTER64:
      check(got.kind == SnmpValue::kUnsigned, "a 64-bit counter");
      check(got.text ==
                std::to_string((static_cast<unsigned long long>(v->val.counter64->high) << 32) | v->val.counter64->low),
            "a 64-bit counter's text is its unsigned value");
      break;
    case ASN_OCTET_STR:
      check(got.kind == SnmpValue::kOctets && got.text == std::string(bytes.begin(), bytes.end()),
            "an octet string is its bytes, every one");
      break;
    case ASN_OBJECT_ID: {
      std::vector<unsigned long> value(v->val.objid, v->val.objid + v->val_len / sizeof(oid));
      check(got.kind == SnmpValue::kOid && got.text == dotted(value), "an OID value is its numbers, dotted");
      break;
    }
    default:
      check(got.kind == SnmpValue::kOther, "any other type is read as other");
      check(got.text.empty() || (type == ASN_IPADDRESS && bytes.size() == 4 && split(got.text, '.').size() == 4),
            "other types carry no text but an IPv4 address");
      break;
  }
  if (type != ASN_COUNTER64 && (got.kind == SnmpValue::kInteger || got.kind == SnmpValue::kUnsigned))
    check(got.text == std::to_string(got.number), "a number's text is its value");
  const std::string answer = side_channel_answer(got);
  check(answer.size() == got.oid.size() + 1 + got.text.size() && answer.compare(0, got.oid.size(), got.oid) == 0 &&
            answer[got.oid.size()] == '\0' && answer.compare(got.oid.size() + 1, std::string::npos, got.text) == 0,
        "a side channel's answer is the OID, a NUL and the value");
  if (got.kind != SnmpValue::kOctets) check(answer.size() <= 2 * 11 * MAX_OID_LEN + 1, "a bounded answer");
  snmp_free_var(v);
}

PrinterSnapshot snapshot(FuzzedDataProvider &in) {
  PrinterSnapshot snap;
  snap.have_status = in.ConsumeBool();
  snap.printer_status = in.ConsumeIntegral<int>();
  snap.have_errors = in.ConsumeBool();
  snap.error_bits = in.ConsumeRandomLengthString(16);
  snap.have_supplies = in.ConsumeBool();
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < n; ++i) {
    Supply s;
    s.index = in.ConsumeIntegral<int>();
    s.supply_class = in.ConsumeIntegralInRange<int>(0, 5);
    s.type = in.ConsumeIntegralInRange<int>(-2, 40);
    s.description = in.ConsumeRandomLengthString(64);
    // Levels and capacities are whatever number type the printer answered with: 64-bit counters too.
    s.max_capacity =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<long long>(-3, 1000) : in.ConsumeIntegral<long long>();
    s.level = in.ConsumeBool() ? in.ConsumeIntegralInRange<long long>(-4, 1000) : in.ConsumeIntegral<long long>();
    s.colorant = in.ConsumeRandomLengthString(16);
    snap.supplies.push_back(s);
  }
  snap.have_pages = in.ConsumeBool();
  snap.pages = in.ConsumeIntegral<long long>();
  return snap;
}

// The quoted names of marker-names: "a","b\"c", each a quoted printable text with \ escapes.
bool quoted_list(std::string_view s, size_t &count) {
  count = 0;
  size_t i = 0;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size() && s[i] != '"'; ++i)
      if (s[i] == '\\' && ++i >= s.size()) return false;
    if (i >= s.size()) return false;
    ++count;
    if (++i == s.size()) return true;
    if (s[i++] != ',') return false;
  }
}

void check_keywords(const std::vector<std::string> &k) {
  const std::vector<std::string> &known = known_state_keywords();
  size_t at = 0;
  for (const std::string &w : k) {
    auto p = std::find(known.begin() + static_cast<long>(at), known.end(), w);
    check(p != known.end(), "every keyword is a known one, each once, in the known order");
    at = static_cast<size_t>(p - known.begin()) + 1;
  }
}

// The keywords after the spooler took the STATE: lines.
std::vector<std::string> apply(const std::vector<std::string> &had, const std::string &lines) {
  std::vector<std::string> now = had;
  for (const std::string &line : split(lines, '\n')) {
    if (line.empty()) continue;
    check(line.rfind("STATE: -", 0) == 0 || line.rfind("STATE: +", 0) == 0, "a STATE: line");
    check(printable(line), "a STATE: line is printable");
    for (const std::string &w : split(line.substr(8), ',')) {
      check(!w.empty(), "no empty keyword");
      if (line[7] == '-')
        now.erase(std::remove(now.begin(), now.end(), w), now.end());
      else if (std::find(now.begin(), now.end(), w) == now.end())
        now.push_back(w);
    }
  }
  return now;
}

bool same_set(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

void check_snapshot(const PrinterSnapshot &snap, const std::vector<std::string> &before) {
  const std::vector<std::string> k = state_keywords(snap);
  check_keywords(k);
  const std::string first = state_lines(nullptr, k);
  check(first.empty() || first.back() == '\n', "STATE: lines end");
  check(same_set(apply(known_state_keywords(), first), k), "the first STATE: lines leave the keywords found");
  const std::string next = state_lines(&before, k);
  check(same_set(apply(before, next), k), "the STATE: lines take the spooler from the keywords before to now");
  check(next.empty() == same_set(before, k), "STATE: lines only for a change");

  const std::string attrs = supply_lines(snap.supplies);
  if (snap.supplies.empty()) {
    check(attrs.empty(), "no ATTR: lines without supplies");
  } else {
    std::vector<std::string> lines = split(attrs, '\n');
    check(lines.size() == 5 && lines[4].empty(), "four ATTR: lines, each ended");
    const char *const names[] = {
        "ATTR: marker-colors=", "ATTR: marker-levels=", "ATTR: marker-names=", "ATTR: marker-types="};
    for (int i = 0; i < 4; ++i) {
      check(lines[i].rfind(names[i], 0) == 0, "the ATTR: lines in their order");
      check(printable(lines[i]), "an ATTR: line is printable");
      lines[i].erase(0, std::string_view(names[i]).size());
    }
    const size_t n = snap.supplies.size();
    check(split(lines[0], ',').size() == n, "one colour per supply");
    const std::vector<std::string> levels = split(lines[1], ',');
    check(levels.size() == n, "marker-levels has as many entries as marker-names");
    for (size_t i = 0; i < n; ++i)
      check(levels[i] == std::to_string(supply_percent(snap.supplies[i])), "a level is the supply's percentage");
    size_t count = 0;
    check(quoted_list(lines[2], count) && count == n, "one quoted name per supply");
    check(split(lines[3], ',').size() == n, "one type per supply");
  }
  for (const Supply &s : snap.supplies) {
    const int pct = supply_percent(s);
    check(pct >= -3 && pct <= 100, "a level is -3 to 100");
    if (s.level > INT32_MAX || s.max_capacity > INT32_MAX)
      check(pct == -2 || s.level < 0, "a level beyond 32 bits is unknown");
    const std::string t = supply_type_keyword(s.type), c = colorant_color(s.colorant);
    check(!t.empty() && printable(t) && t.find(',') == std::string::npos, "a type keyword");
    check(!c.empty() && printable(c) && c.find(',') == std::string::npos, "a colour");
  }

  const int state = side_channel_state(snap);
  auto has = [&](const char *w) { return std::find(k.begin(), k.end(), w) != k.end(); };
  check(state >= 0 && state <= 0xff, "the state fits the answer's byte");
  check(((state & CUPS_SC_STATE_ONLINE) != 0) == !has("offline"), "online unless offline");
  check(((state & CUPS_SC_STATE_MEDIA_EMPTY) != 0) == has("media-empty"), "media empty");
  check(((state & CUPS_SC_STATE_MARKER_EMPTY) != 0) == (has("toner-empty") || has("marker-supply-empty")),
        "marker empty");
  const std::string status = printer_status_name(snap.printer_status);
  check(!status.empty() && printable(status), "a status name");
}

void check_pages(long long before, long long after) {
  const std::string p = page_lines(before, after);
  if (after < before) {
    check(p.empty(), "a counter that went back tells nothing");
    return;
  }
  const unsigned long long d = static_cast<unsigned long long>(after) - static_cast<unsigned long long>(before);
  check(p == "PAGE: total " + std::to_string(d) + "\n", "PAGE: total is the counter's difference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> before;
  for (int round = 0; round < kRounds && in.remaining_bytes() > 0; ++round) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        check_parse_oid(in.ConsumeRandomLengthString(2048));
        break;
      case 1:
        check_variable(in);
        break;
      case 2: {
        const PrinterSnapshot snap = snapshot(in);
        check_snapshot(snap, before);
        before = state_keywords(snap);
        break;
      }
      default: {
        const long long b = in.ConsumeIntegral<long long>();
        check_pages(b, in.ConsumeBool() ? in.ConsumeIntegral<long long>()
                                        : b + in.ConsumeIntegralInRange<long long>(0, 1000) * (b < LLONG_MAX - 1000));
        break;
      }
    }
  }
  return 0;
}
