// The supplies table as the readers take it from an agent: a scripted agent that answers GET-NEXT
// from a sorted table of objects, and ones that never end, loop or go back. A walk stays bounded
// and in order, rows are joined by their whole index, and a cell of the wrong kind tells nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "spooler/printer_state.h"
#include "spooler/snmp.h"

namespace {

using Oid = std::vector<unsigned long>;

// An agent over a table of objects, answering GET-NEXT with the first object after the OID asked.
class TableAgent : public SnmpAgent {
 public:
  void add(const std::string &oid, SnmpValue::Kind kind, long long number, std::string text = "") {
    Oid parts;
    ASSERT_TRUE(parse_oid(oid, parts)) << oid;
    SnmpValue &v = objects_[parts];
    v.oid = oid;
    v.kind = kind;
    v.number = number;
    v.text = kind == SnmpValue::kOctets ? std::move(text) : std::to_string(number);
  }
  void number(const std::string &oid, long long n) { add(oid, SnmpValue::kInteger, n); }
  void octets(const std::string &oid, std::string text) { add(oid, SnmpValue::kOctets, 0, std::move(text)); }

  bool get(std::string_view oid, SnmpValue &out) override {
    ++requests;
    Oid parts;
    auto o = parse_oid(oid, parts) ? objects_.find(parts) : objects_.end();
    if (o == objects_.end()) return false;
    out = o->second;
    return true;
  }
  bool get_next(std::string_view oid, SnmpValue &out) override {
    ++requests;
    Oid parts;
    if (!parse_oid(oid, parts)) return false;
    auto o = objects_.upper_bound(parts);
    if (o == objects_.end()) return false;
    out = o->second;
    return true;
  }
  int requests = 0;

 private:
  std::map<Oid, SnmpValue> objects_;
};

const std::string kTable = snmp_oid::kPrtMarkerSupplies;
const std::string kColorants = snmp_oid::kPrtMarkerColorantValue;

std::string cell(int column, const std::string &index) { return kTable + "." + std::to_string(column) + "." + index; }

TEST(SnmpTable, SuppliesJoinedByTheirWholeIndex) {
  TableAgent agent;
  // Two toners of device 1 and one of device 2 whose supply index is also 1: three rows.
  for (const char *index : {"1.1", "1.2", "2.1"}) {
    agent.number(cell(4, index), 3);
    agent.number(cell(5, index), 21);
    agent.number(cell(8, index), 200);
  }
  agent.number(cell(3, "1.1"), 1);
  agent.number(cell(3, "1.2"), 2);
  agent.number(cell(3, "2.1"), 1);
  agent.octets(cell(6, "1.1"), "Black");
  agent.octets(cell(6, "1.2"), "Cyan");
  agent.octets(cell(6, "2.1"), "Second black");
  agent.number(cell(9, "1.1"), 100);
  agent.number(cell(9, "1.2"), 20);
  agent.number(cell(9, "2.1"), 150);
  agent.octets(kColorants + ".1.1", "black");
  agent.octets(kColorants + ".1.2", "cyan");
  agent.octets(kColorants + ".2.1", "magenta");
  // Cells that belong to no row: a row index past an int, one part too many, an index of 0.
  agent.number(cell(9, "1.4294967295"), 0);
  agent.number(cell(9, "1.1.7"), 0);
  agent.number(cell(9, "0.3"), 0);
  agent.octets(kColorants + ".1.4294967295", "yellow");

  std::vector<Supply> s;
  ASSERT_TRUE(read_supplies(agent, s));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(supply_lines(s),
            "ATTR: marker-colors=#000000,#00FFFF,#FF00FF\n"
            "ATTR: marker-levels=50,10,75\n"
            "ATTR: marker-names=\"Black\",\"Cyan\",\"Second black\"\n"
            "ATTR: marker-types=toner-cartridge,toner-cartridge,toner-cartridge\n");
  EXPECT_EQ(s[2].index, 1);

  TableAgent none;
  none.number(snmp_oid::kHrPrinterStatus, 3);
  EXPECT_FALSE(read_supplies(none, s));
  EXPECT_TRUE(s.empty());
}

TEST(SnmpTable, CellOfTheWrongKindTellsNothing) {
  // A printer that answers its level, capacity, class or type with a string (or a number for the
  // name) must not read as an empty toner, a receptacle or a name of digits.
  TableAgent agent;
  agent.octets(cell(4, "1.1"), "4");
  agent.octets(cell(5, "1.1"), "21");
  agent.number(cell(6, "1.1"), 42);
  agent.number(cell(8, "1.1"), 100);
  agent.octets(cell(9, "1.1"), "");                               // read as 0, an empty supply
  agent.add(cell(5, "1.2"), SnmpValue::kUnsigned, 4294967299LL);  // 3 (toner), had it wrapped
  agent.number(cell(8, "1.2"), 100);
  agent.number(cell(9, "1.2"), 0);
  agent.number(cell(3, "1.2"), 1);
  agent.number(kColorants + ".1.1", 7);
  PrinterSnapshot snap;
  snap.have_supplies = read_supplies(agent, snap.supplies);
  ASSERT_TRUE(snap.have_supplies);
  ASSERT_EQ(snap.supplies.size(), 2u);
  EXPECT_EQ(snap.supplies[0].supply_class, 0);
  EXPECT_EQ(snap.supplies[0].type, 0);
  EXPECT_EQ(snap.supplies[0].description, "");
  EXPECT_EQ(supply_percent(snap.supplies[0]), -2);
  EXPECT_EQ(snap.supplies[1].colorant, "");
  // The empty second supply is no toner: a marker supply.
  EXPECT_EQ(state_keywords(snap), std::vector<std::string>{"marker-supply-empty"});
}

// Agents that never stop answering: the next cell for ever, the same OID again, an earlier one.
class EndlessAgent : public SnmpAgent {
 public:
  enum Mode { kForward, kLoop, kBack };
  explicit EndlessAgent(Mode mode) : mode_(mode) {}
  bool get(std::string_view, SnmpValue &) override { return false; }
  bool get_next(std::string_view oid, SnmpValue &out) override {
    // Each request but a walk's first asks for the object after the last answer.
    if (oid != kTable && oid != kColorants && oid != answered_) asked_in_order = false;
    ++requests;
    const int row = mode_ == kForward ? ++row_ : mode_ == kLoop ? 1 : 1000 - requests;
    out.oid = cell(9, "1." + std::to_string(row));
    out.kind = SnmpValue::kInteger;
    out.number = 5;
    out.text = "5";
    answered_ = out.oid;
    return true;
  }
  int requests = 0;
  bool asked_in_order = true;

 private:
  Mode mode_;
  int row_ = 0;
  std::string answered_;
};

TEST(SnmpTable, WalkEndsWhateverTheAgentAnswers) {
  const struct {
    EndlessAgent::Mode mode;
    size_t answers;
    int requests;
  } cases[] = {{EndlessAgent::kForward, kSnmpWalkLimit, static_cast<int>(kSnmpWalkLimit)},
               {EndlessAgent::kLoop, 1, 2},
               {EndlessAgent::kBack, 1, 2}};
  for (const auto &c : cases) {
    EndlessAgent agent(c.mode);
    std::vector<SnmpValue> got;
    EXPECT_EQ(agent.walk(kTable, [&got](SnmpValue &v) { got.push_back(v); }), c.answers) << c.mode;
    EXPECT_EQ(got.size(), c.answers) << c.mode;
    EXPECT_EQ(agent.requests, c.requests) << c.mode;
    EXPECT_TRUE(agent.asked_in_order) << c.mode;
    // The whole look: two walks and three objects, however the agent answers.
    EndlessAgent again(c.mode);
    const PrinterSnapshot snap = read_printer(again, true);
    EXPECT_LE(again.requests, 2 * static_cast<int>(kSnmpWalkLimit + 1)) << c.mode;
    EXPECT_EQ(snap.supplies.size(), c.answers) << c.mode;
    EXPECT_TRUE(again.asked_in_order) << c.mode;
  }
}

}  // namespace
