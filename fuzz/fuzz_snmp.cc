// Fuzz target: what the backend makes of a printer's SNMP answers (spooler/snmp, spooler/printer_state),
// in memory. A variable is laid out by net-snmp's own setters (any OID, any type, any value bytes),
// read as an answer is (read_variable) and made into a side channel's answer; OID texts are read
// (parse_oid) against a model; snapshots with any error bits, supplies and names are made into the
// spooler's STATE:, ATTR: and PAGE: lines and a GET_STATE byte (the walks that read the supplies
// are the supplies target's). What must hold: every line is one line of printable text in its
// form, the marker lists have one entry per supply, the keywords are known ones, each once, and the
// lines take the spooler from one set of them to the next. Texts and values are read into buffers
// kept from one input to the next, and the lines are checked as views of them, so that the checks
// cost less than the code they check.
#include <fuzzer/FuzzedDataProvider.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/snmp_checks.h"
#include "spooler/printer_state.h"
#include "spooler/snmp.h"

namespace {

const int kRounds = 4;  // the values and snapshots one input makes

// Numbers dotted, as an OID's text.
void dotted(const unsigned long *parts, size_t n, std::string &out) {
  out.clear();
  char digits[24];
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out.append(digits, std::to_chars(digits, digits + sizeof digits, parts[i]).ptr);
  }
}

// An OID's text read the long way: numbers of at most 32 bits between single dots, an optional
// leading dot, at most MAX_OID_LEN numbers.
void check_parse_oid(const std::string &text) {
  static std::vector<unsigned long> got;
  const bool ok = parse_oid(text, got);
  std::string_view t = text;
  if (!t.empty() && t[0] == '.') t.remove_prefix(1);
  bool want = !t.empty();
  unsigned long parts[MAX_OID_LEN];
  size_t n = 0;
  Fields words(t, '.');
  std::string_view w;
  while (want && words.next(w)) {
    unsigned long long v = 0;
    const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), v);
    // from_chars takes digits only here (no sign, no blank); a number too long for it is too big.
    want = !w.empty() && end == w.data() + w.size() && w[0] >= '0' && w[0] <= '9' &&
           (error == std::errc() ? v <= 0xffffffffULL : false) && n < MAX_OID_LEN;
    if (want) parts[n++] = static_cast<unsigned long>(v);
  }
  check(ok == want, "an OID is read when it is dotted numbers of 32 bits, at most MAX_OID_LEN");
  if (ok) check(std::equal(got.begin(), got.end(), parts, parts + n), "an OID's numbers are those of its text");
}

const u_char kTypes[] = {ASN_INTEGER,   ASN_COUNTER,   ASN_GAUGE, ASN_TIMETICKS, ASN_COUNTER64,     ASN_OCTET_STR,
                         ASN_OBJECT_ID, ASN_IPADDRESS, ASN_NULL,  ASN_OPAQUE,    SNMP_NOSUCHOBJECT, SNMP_ENDOFMIBVIEW};

// A variable as net-snmp hands one over, read as the backend reads an answer.
void check_variable(FuzzedDataProvider &in) {
  oid name[MAX_OID_LEN];
  const size_t name_length = in.ConsumeIntegralInRange<size_t>(0, MAX_OID_LEN);
  for (size_t i = 0; i < name_length; ++i) name[i] = in.ConsumeIntegralInRange<oid>(0, 0xffffffffUL);
  const u_char type = in.ConsumeBool() ? in.ConsumeIntegral<u_char>() : in.PickValueInArray(kTypes);
  static std::string bytes;
  oid value[MAX_OID_LEN];
  const void *at = bytes.data();
  size_t length = 0;
  long n = 0;
  counter64 c{};
  switch (type) {  // the setters want a value of the type's own size
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      n = in.ConsumeIntegral<long>();
      at = &n;
      length = sizeof n;
      break;
    case ASN_COUNTER64:
      c = counter64{in.ConsumeIntegralInRange<u_long>(0, 0xffffffffUL),
                    in.ConsumeIntegralInRange<u_long>(0, 0xffffffffUL)};
      at = &c;
      length = sizeof c;
      break;
    case ASN_OBJECT_ID: {
      const size_t parts = in.ConsumeIntegralInRange<size_t>(0, MAX_OID_LEN);
      for (size_t i = 0; i < parts; ++i) value[i] = in.ConsumeIntegralInRange<oid>(0, 0xffffffffUL);
      at = value;
      length = parts * sizeof(oid);
      break;
    }
    default:
      consume_text(in, 4096, bytes);
      at = bytes.data();
      length = bytes.size();
      break;
  }
  // The variable lives here, its value (when too big for its own buffer) with the library.
  netsnmp_variable_list v;
  std::memset(&v, 0, sizeof v);
  if (snmp_set_var_objid(&v, name, name_length) != 0 ||
      snmp_set_var_typed_value(&v, type, static_cast<const u_char *>(at), length) != 0) {
    snmp_free_var_internals(&v);
    return;
  }
  static SnmpValue got;
  static std::string want;
  static std::vector<unsigned long> back;
  read_variable(v, got);
  dotted(name, name_length, want);
  check(got.oid == want, "the OID's text is its numbers, dotted");
  if (name_length > 0)
    check(parse_oid(got.oid, back) && std::equal(back.begin(), back.end(), name, name + name_length),
          "the OID's text is read back as it was");
  char digits[24];
  auto decimal = [&](auto number) {
    return std::string_view(digits,
                            static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits));
  };
  switch (type) {
    case ASN_INTEGER:
      check(got.kind == SnmpValue::kInteger && got.number == *v.val.integer, "an integer");
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      check(got.kind == SnmpValue::kUnsigned && got.number >= 0 && got.number <= 0xffffffffLL &&
                got.number == static_cast<long long>(*v.val.integer & 0xffffffffL),
            "a 32-bit unsigned number");
      break;
    case ASN_COUNTER64:
      check(got.kind == SnmpValue::kUnsigned, "a 64-bit counter");
      check(got.text == decimal((static_cast<unsigned long long>(v.val.counter64->high) << 32) | v.val.counter64->low),
            "a 64-bit counter's text is its unsigned value");
      break;
    case ASN_OCTET_STR:
      check(got.kind == SnmpValue::kOctets && got.text == bytes, "an octet string is its bytes, every one");
      break;
    case ASN_OBJECT_ID:
      dotted(v.val.objid, v.val_len / sizeof(oid), want);
      check(got.kind == SnmpValue::kOid && got.text == want, "an OID value is its numbers, dotted");
      break;
    default:
      check(got.kind == SnmpValue::kOther, "any other type is read as other");
      check(got.text.empty() || (type == ASN_IPADDRESS && length == 4 && count_fields(got.text, '.') == 4),
            "other types carry no text but an IPv4 address");
      break;
  }
  if (type != ASN_COUNTER64 && (got.kind == SnmpValue::kInteger || got.kind == SnmpValue::kUnsigned))
    check(got.text == decimal(got.number), "a number's text is its value");
  const std::string answer = side_channel_answer(got);
  check(answer.size() == got.oid.size() + 1 + got.text.size() && answer.compare(0, got.oid.size(), got.oid) == 0 &&
            answer[got.oid.size()] == '\0' && answer.compare(got.oid.size() + 1, std::string::npos, got.text) == 0,
        "a side channel's answer is the OID, a NUL and the value");
  if (got.kind != SnmpValue::kOctets) check(answer.size() <= 2 * 11 * MAX_OID_LEN + 1, "a bounded answer");
  snmp_free_var_internals(&v);
}

// A snapshot with any error bits and supplies, into snap (whose buffers are kept).
void snapshot(FuzzedDataProvider &in, PrinterSnapshot &snap) {
  snap.have_status = in.ConsumeBool();
  snap.printer_status = in.ConsumeIntegral<int>();
  snap.have_errors = in.ConsumeBool();
  consume_text(in, 16, snap.error_bits);
  snap.have_supplies = in.ConsumeBool();
  snap.supplies.resize(in.ConsumeIntegralInRange<size_t>(0, 12));
  for (Supply &s : snap.supplies) {
    s.index = in.ConsumeIntegral<int>();
    s.supply_class = in.ConsumeIntegralInRange<int>(0, 5);
    s.type = in.ConsumeIntegralInRange<int>(-2, 40);
    consume_text(in, 64, s.description);
    // Levels and capacities are whatever number type the printer answered with: 64-bit counters too.
    s.max_capacity =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<long long>(-3, 1000) : in.ConsumeIntegral<long long>();
    s.level = in.ConsumeBool() ? in.ConsumeIntegralInRange<long long>(-4, 1000) : in.ConsumeIntegral<long long>();
    consume_text(in, 16, s.colorant);
  }
  snap.have_pages = in.ConsumeBool();
  snap.pages = in.ConsumeIntegral<long long>();
}

void check_pages(long long before, long long after) {
  const std::string p = page_lines(before, after);
  if (after < before) {
    check(p.empty(), "a counter that went back tells nothing");
    return;
  }
  const unsigned long long d = static_cast<unsigned long long>(after) - static_cast<unsigned long long>(before);
  char digits[24];
  const std::string_view n(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, d).ptr - digits));
  const std::string_view head = "PAGE: total ";
  check(p.size() == head.size() + n.size() + 1 && p.starts_with(head) && p.compare(head.size(), n.size(), n) == 0 &&
            p.back() == '\n',
        "PAGE: total is the counter's difference");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> before;
  static std::string text;
  static PrinterSnapshot snap;
  for (int round = 0; round < kRounds && in.remaining_bytes() > 0; ++round) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        consume_text(in, 2048, text);
        check_parse_oid(text);
        break;
      case 1:
        check_variable(in);
        break;
      case 2:
        snapshot(in, snap);
        check_snapshot(snap, before);
        break;
      default: {
        const long long b = in.ConsumeIntegral<long long>();
        check_pages(b, in.ConsumeBool() ? in.ConsumeIntegral<long long>()
                                        : b + in.ConsumeIntegralInRange<long long>(0, 1000) * (b < LLONG_MAX - 1000));
        break;
      }
    }
  }
  // The supplies' names are let go within the input, which libFuzzer would otherwise take for a
  // leak (and run it again to look for one); the buffers keep their room.
  snap.supplies.clear();
  return 0;
}
