// Fuzz target: a whole look at a printer (read_printer in spooler/snmp: its status, error bits and
// page counter, and the walks of the supplies and colorant tables) through an agent that answers
// as the input says: the next cell of a column, the first of another, the same OID again, an
// earlier one, one past the table, the table's OID with any numbers after it, any OID, a run of
// next cells, any kind of value, or no answer. What must hold: each walk asks from the
// table's OID, then only from the answer it took last, takes an answer only while it is under the table and after the
// OID asked, and takes at most its limit, so a look ends within its bound of requests whatever the agent does; the
// supplies are the table's rows, one for each index (marker device and supply) in order, every field from its cell when
// that is of the column's kind, each colorant the name its row's index gives; then the look's STATE:, ATTR: and
// GET_STATE answers hold as in the snmp target (fuzz/snmp_checks.cc), and a second look's lines take the spooler on
// from the first's.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/snmp_checks.h"
#include "spooler/printer_state.h"

namespace {

using Part = unsigned long;
// The most cells a run of next cells gives: long columns, but not so long that inputs of them
// cost the fuzzer more than they add (a walk's limit of answers is the unit tests' business).
const size_t kLongestRun = 16;
const Part kSupplyTable[] = {1, 3, 6, 1, 2, 1, 43, 11, 1, 1};        // cells: COLUMN.DEVICE.ROW
const Part kColorantColumn[] = {1, 3, 6, 1, 2, 1, 43, 12, 1, 1, 4};  // cells: DEVICE.COLORANT
const size_t kSupplyLength = std::size(kSupplyTable), kColorantLength = std::size(kColorantColumn);

// An OID of the scripted agent, as numbers (copied as far as they go).
struct Oid {
  Part parts[MAX_OID_LEN];
  size_t length = 0;

  Oid() = default;
  Oid(const Oid &o) { set(o.parts, o.length); }
  Oid &operator=(const Oid &o) {
    set(o.parts, o.length);
    return *this;
  }

  void set(const Part *p, size_t n) {
    length = n;
    std::copy(p, p + n, parts);
  }
  bool under(const Part *prefix, size_t n) const { return length > n && std::equal(prefix, prefix + n, parts); }
  bool after(const Oid &o) const {
    return std::lexicographical_compare(o.parts, o.parts + o.length, parts, parts + length);
  }
  void text(std::string &out) const {
    char text[11 * MAX_OID_LEN];  // ten digits and a dot a number
    char *at = text;
    for (size_t i = 0; i < length; ++i) {
      if (i > 0) *at++ = '.';
      at = std::to_chars(at, text + sizeof text, parts[i]).ptr;
    }
    out.assign(text, static_cast<size_t>(at - text));
  }
  // The numbers after a table's prefix of n, as count positive ints; false when they are not.
  bool cell(size_t n, size_t count, int *out) const {
    if (length != n + count) return false;
    for (size_t i = 0; i < count; ++i) {
      if (parts[n + i] == 0 || parts[n + i] > INT_MAX) return false;
      out[i] = static_cast<int>(parts[n + i]);
    }
    return true;
  }
};

// A cell of the supplies table the walk took, and a colorant's name.
struct Cell {
  int column, device, row;
  SnmpValue::Kind kind;
  long long number;
  std::string text;
};
struct Name {
  int device, index;
  std::string text;
};

class ScriptedAgent : public SnmpAgent {
 public:
  // cells, names: where the answers the walks must take are noted (emptied first).
  ScriptedAgent(FuzzedDataProvider &in, std::vector<Cell> &cells, std::vector<Name> &names)
      : cells(cells), names(names), in_(in) {
    cells.clear();
    names.clear();
  }

  bool get(std::string_view oid, SnmpValue &out) override {
    ++requests;
    if (in_.remaining_bytes() == 0 || in_.ConsumeBool()) return false;
    out.oid = oid;
    value(out);
    if (oid == snmp_oid::kHrPrinterStatus) status_kind = out.kind;
    if (oid == snmp_oid::kHrPrinterErrorState) errors_kind = out.kind;
    if (oid == snmp_oid::kPrtMarkerLifeCount) pages_kind = out.kind;
    return true;
  }

  bool get_next(std::string_view asked, SnmpValue &out) override {
    ++requests;
    // A walk starts at its table's OID, or goes on from the answer it took last.
    if (asked == snmp_oid::kPrtMarkerSupplies) {
      start(kSupplyTable, kSupplyLength, 3);
    } else if (asked == snmp_oid::kPrtMarkerColorantValue) {
      start(kColorantColumn, kColorantLength, 2);
    } else {
      check(open_ && asked == last_text_, "a walk goes on only from the answer it took last");
      check(taken_ < kSnmpWalkLimit, "a walk takes at most its limit of answers");
    }
    open_ = false;
    Oid &next = answer_;
    if (run_ > 0) return run_answer(next, out);
    if (in_.remaining_bytes() == 0) return false;  // the end of the printer's objects
    switch (in_.ConsumeIntegralInRange<int>(0, 10)) {
      case 0:
      case 1:
      case 2:  // the next cell of the column, or the table's first
        if (asked_.length >= table_length_ + index_length_) {
          next = asked_;
          Part &row = next.parts[next.length - 1];
          row = std::min<Part>(row + in_.ConsumeIntegralInRange<Part>(1, 3), 0xffffffffUL);
        } else {
          first_cell(next, in_.ConsumeIntegralInRange<Part>(1, 9));
        }
        break;
      case 10:  // a run of next cells (a long column from a short input)
        run_ = in_.ConsumeIntegralInRange<size_t>(1, kLongestRun);
        value(run_value_);
        return run_answer(next, out);
      case 3:  // the first cell of another column, of the next device
        next = asked_;
        if (next.length > table_length_) {
          next.parts[table_length_] =
              std::min<Part>(next.parts[table_length_] + in_.ConsumeIntegralInRange<Part>(0, 1), 0xffffffffUL);
          next.length = table_length_ + 1;
          next.parts[next.length++] = in_.ConsumeIntegralInRange<Part>(1, 2);
          while (next.length < table_length_ + index_length_) next.parts[next.length++] = 1;
        } else {
          first_cell(next, in_.ConsumeIntegralInRange<Part>(1, 9));
        }
        break;
      case 4:  // the same OID again
        next = asked_;
        break;
      case 5:  // an earlier one
        next = asked_;
        if (next.parts[next.length - 1] > 0)
          --next.parts[next.length - 1];
        else
          --next.length;
        break;
      case 6:  // past the table
        next.set(table_, table_length_);
        ++next.parts[table_length_ - 1];
        next.parts[next.length++] = 1;
        break;
      case 7: {  // the table's OID and any numbers after it
        next.set(table_, table_length_);
        const size_t extra = in_.ConsumeIntegralInRange<size_t>(0, 5);
        for (size_t i = 0; i < extra; ++i)
          next.parts[next.length++] =
              in_.ConsumeBool() ? in_.ConsumeIntegralInRange<Part>(0, 4) : in_.ConsumeIntegral<uint32_t>();
        break;
      }
      case 8: {  // any OID
        next.length = in_.ConsumeIntegralInRange<size_t>(0, MAX_OID_LEN);
        for (size_t i = 0; i < next.length; ++i) next.parts[i] = in_.ConsumeIntegral<uint32_t>();
        break;
      }
      default:  // no answer, an error status
        return false;
    }
    next.text(out.oid);
    value(out);
    return take(next, out);
  }

  size_t requests = 0;
  SnmpValue::Kind status_kind = SnmpValue::kNone, errors_kind = SnmpValue::kNone, pages_kind = SnmpValue::kNone;
  std::vector<Cell> &cells;
  std::vector<Name> &names;

 private:
  void start(const Part *table, size_t length, size_t index_length) {
    table_ = table;
    table_length_ = length;
    index_length_ = index_length;
    asked_.set(table, length);
    taken_ = 0;
    run_ = 0;
    open_ = true;
  }
  // What the walk must do with an answer: take it while it is under the table and after the OID
  // asked. Noted for the model; the answer is given (true) either way.
  bool take(const Oid &next, const SnmpValue &out) {
    if (next.under(table_, table_length_) && next.after(asked_)) {
      open_ = true;
      ++taken_;
      last_text_ = out.oid;
      asked_ = next;
      int cell[3];
      if (next.cell(table_length_, index_length_, cell)) {
        if (index_length_ == 3)
          cells.push_back(Cell{cell[0], cell[1], cell[2], out.kind, out.number,
                               out.kind == SnmpValue::kOctets ? out.text : std::string()});
        else if (out.kind == SnmpValue::kOctets)
          names.push_back(Name{cell[0], cell[1], out.text});
      }
    }
    return true;
  }
  // The next answer of a run: the next cell, with the run's value.
  bool run_answer(Oid &next, SnmpValue &out) {
    --run_;
    next_cell(next);
    next.text(out.oid);
    out.kind = run_value_.kind;
    out.number = run_value_.number;
    out.text = run_value_.text;
    return take(next, out);
  }
  // The cell after the last one asked in its column, or the table's first.
  void next_cell(Oid &o) {
    if (asked_.length >= table_length_ + index_length_) {
      o = asked_;
      o.parts[o.length - 1] = std::min<Part>(o.parts[o.length - 1] + 1, 0xffffffffUL);
    } else {
      first_cell(o, 1);
    }
  }
  void first_cell(Oid &o, Part first) {
    o.set(table_, table_length_);
    o.parts[o.length++] = first;
    while (o.length < table_length_ + index_length_) o.parts[o.length++] = 1;
  }
  // A value of any kind, as read_variable leaves one.
  void value(SnmpValue &out) {
    out.number = 0;
    out.text.clear();
    switch (in_.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
      case 1:
        out.kind = SnmpValue::kInteger;
        out.number =
            in_.ConsumeBool() ? in_.ConsumeIntegralInRange<long long>(-4, 120) : in_.ConsumeIntegral<int32_t>();
        break;
      case 2:
        out.kind = SnmpValue::kUnsigned;  // a counter or gauge, or a 64-bit counter's bits
        out.number = in_.ConsumeBool() ? in_.ConsumeIntegral<uint32_t>() : in_.ConsumeIntegral<long long>();
        break;
      case 3:
      case 4:
        out.kind = SnmpValue::kOctets;
        consume_text(in_, 80, out.text);
        return;
      case 5:
        out.kind = SnmpValue::kOid;
        out.text = "1.3.6";
        return;
      default:
        out.kind = SnmpValue::kOther;
        return;
    }
    char digits[24];
    out.text.assign(digits, std::to_chars(digits, digits + sizeof digits, out.number).ptr);
  }

  FuzzedDataProvider &in_;
  const Part *table_ = kSupplyTable;
  size_t table_length_ = 0, index_length_ = 0;
  Oid asked_, answer_;
  std::string last_text_;
  size_t taken_ = 0;
  bool open_ = false;
  size_t run_ = 0;  // the answers left of a run of next cells
  SnmpValue run_value_;
};

bool is_number(SnmpValue::Kind k) { return k == SnmpValue::kInteger || k == SnmpValue::kUnsigned; }

// The supplies the walks' answers make: one row for each index of the cells taken, in order, each
// field from its cell when that is of the column's kind; each colorant by its row's device.
void check_supplies(const ScriptedAgent &agent, const PrinterSnapshot &snap) {
  static std::vector<std::pair<int, int>> rows;
  rows.clear();
  for (const Cell &c : agent.cells) rows.emplace_back(c.device, c.row);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  check(snap.have_supplies == !rows.empty(), "supplies when the table has a row");
  check(snap.supplies.size() == rows.size(), "one supply for each index of the table");
  static std::vector<Supply> want;
  static std::vector<int> colorant;
  want.resize(rows.size());
  colorant.assign(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    want[i] = Supply{};
    want[i].index = rows[i].second;
  }
  for (const Cell &c : agent.cells) {
    const size_t i =
        static_cast<size_t>(std::lower_bound(rows.begin(), rows.end(), std::make_pair(c.device, c.row)) - rows.begin());
    const bool small = is_number(c.kind) && c.number >= INT_MIN && c.number <= INT_MAX;
    switch (c.column) {
      case 3:
        if (small) colorant[i] = static_cast<int>(c.number);
        break;
      case 4:
        if (small) want[i].supply_class = static_cast<int>(c.number);
        break;
      case 5:
        if (small) want[i].type = static_cast<int>(c.number);
        break;
      case 6:
        if (c.kind == SnmpValue::kOctets) want[i].description = c.text;
        break;
      case 8:
        if (is_number(c.kind)) want[i].max_capacity = c.number;
        break;
      case 9:
        if (is_number(c.kind)) want[i].level = c.number;
        break;
      default:
        break;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    for (const Name &n : agent.names)
      if (colorant[i] > 0 && n.device == rows[i].first && n.index == colorant[i]) want[i].colorant = n.text;
    const Supply &got = snap.supplies[i], &w = want[i];
    check(got.index == w.index, "the rows in the order of their index");
    check(got.supply_class == w.supply_class && got.type == w.type, "a row's class and type are its cells'");
    check(got.max_capacity == w.max_capacity && got.level == w.level, "a row's capacity and level are its cells'");
    check(got.description == w.description, "a row's name is its cell's");
    check(got.colorant == w.colorant, "a row's colorant is the name its index gives");
  }
  want.clear();  // its names are let go within the input (libFuzzer would take them for a leak)
}

// One look; before: the keywords the last look left, updated.
void check_look(FuzzedDataProvider &in, std::vector<std::string> &before) {
  // The notes are kept from one look to the next, and their names let go within each.
  static std::vector<Cell> cells;
  static std::vector<Name> names;
  ScriptedAgent agent(in, cells, names);
  const PrinterSnapshot snap = read_printer(agent, true);
  check(agent.requests <= 3 + 2 * (kSnmpWalkLimit + 1), "a look ends within its bound of requests");
  check(snap.have_status == (agent.status_kind == SnmpValue::kInteger), "the status when it is a number");
  check(snap.have_errors == (agent.errors_kind == SnmpValue::kOctets), "the error bits when they are octets");
  check(snap.have_pages == is_number(agent.pages_kind), "the page counter when it is a number");
  check_supplies(agent, snap);
  check_snapshot(snap, before);
  cells.clear();
  names.clear();
}

const int kLooks = 2;  // the looks one input makes

// A look's state is the table's cells, each one answer of a few bytes; the input is kept to
// kMaxInput bytes, which holds tables of dozens of cells (longer inputs cost the fuzzer more than
// they add). Longer columns come from runs of next cells that the input may ask for.
const size_t kMaxInput = 128;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  default_max_len(argc, argv, kMaxInput);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> before;
  for (int look = 0; look < kLooks && in.remaining_bytes() > 0; ++look) check_look(in, before);
  return 0;
}
