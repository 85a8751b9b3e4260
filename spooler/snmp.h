// SNMP requests to a printer (SNMPv1 with a community, UDP port 161), through net-snmp's library:
// one session per printer with a bounded wait for each answer, GET and GET-NEXT of one object, a
// bounded walk, and the printer's own objects the backend and the checker show (its state, its
// IEEE 1284 device ID, its supplies, its page counter) read into plain structs. Owns the
// net-snmp session; decoding into the spooler's messages is printer_state's business. The readers
// ask through SnmpAgent, which the session implements (and a test or fuzz harness can script).
// Relies on net-snmp's single-session API only (no MIB files, no configuration files are read).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The wait for one answer; a printer that gives none within it is not asked again by the session.
const int kSnmpTimeoutMs = 1000;

// Object identifiers the backend and the checker read (numeric, without a leading dot).
namespace snmp_oid {
inline constexpr const char *kHrPrinterStatus = "1.3.6.1.2.1.25.3.5.1.1.1";
inline constexpr const char *kHrPrinterErrorState = "1.3.6.1.2.1.25.3.5.1.2.1";
inline constexpr const char *kPrtMarkerLifeCount = "1.3.6.1.2.1.43.10.2.1.4.1.1";
inline constexpr const char *kPrtMarkerSupplies = "1.3.6.1.2.1.43.11.1.1";
inline constexpr const char *kPrtMarkerColorantValue = "1.3.6.1.2.1.43.12.1.1.4";
inline constexpr const char *kPwgDeviceId = "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1";
inline constexpr const char *kVendorDeviceId = "1.3.6.1.4.1.11.2.3.9.1.1.7.0";
}  // namespace snmp_oid

// One object's value as the printer gave it.
struct SnmpValue {
  enum Kind { kNone, kInteger, kUnsigned, kOctets, kOid, kOther };
  std::string oid;  // numeric, "1.3.6.1.2.1.25.3.5.1.1.1"
  Kind kind = kNone;
  long long number = 0;  // kInteger, kUnsigned (counters, gauges, time ticks)
  std::string text;      // the value as text: decimal for numbers, the bytes of an octet string,
                         // a numeric OID, empty for a null
};

// One variable of a printer's answer, as net-snmp decoded it (its netsnmp_variable_list), read
// into out.
struct variable_list;
void read_variable(const struct variable_list &v, SnmpValue &out);

// The value as a side channel's SNMP answer carries it: the OID's text, a NUL byte, the value's
// text (the bytes of an octet string, decimal for numbers, dotted for an OID).
std::string side_channel_answer(const SnmpValue &value);

// Numeric OID text ("1.3.6.1", a leading dot allowed) into its parts; false when it is not one.
bool parse_oid(std::string_view text, std::vector<unsigned long> &parts);

// The community that CUPS's SNMP code uses: the first "Community" line of snmp.conf in
// server_root (CUPS_SERVERROOT, or /etc/cups when null or empty), "public" when there is none.
std::string snmp_community(const char *server_root);

// The most answers one walk takes.
const size_t kSnmpWalkLimit = 500;

// Whom the readers below ask: one object, or the object after one.
class SnmpAgent {
 public:
  virtual ~SnmpAgent() = default;
  // The value of oid, or of the object after it; false (for a session, error() says why) for no
  // answer, an error status, or no such object (for get_next: the end of the printer's objects).
  virtual bool get(std::string_view oid, SnmpValue &out) = 0;
  virtual bool get_next(std::string_view oid, SnmpValue &out) = 0;
  // Every object under prefix in order, at most limit of them, each handed to take as it comes
  // (which may move from it): GET-NEXT from the prefix, each answer's OID asked next, until an
  // answer is not under the prefix or does not come after the OID asked (an agent that loops or
  // goes back), a request fails, or limit answers were taken. So a walk makes at most limit + 1
  // requests, whatever the agent answers. Returns the number of answers taken.
  size_t walk(std::string_view prefix, const std::function<void(SnmpValue &)> &take, size_t limit = kSnmpWalkLimit);
};

class SnmpSession : public SnmpAgent {
 public:
  SnmpSession() = default;
  ~SnmpSession() override;
  SnmpSession(const SnmpSession &) = delete;
  SnmpSession &operator=(const SnmpSession &) = delete;

  // Opens a session to host (a name, a dotted IPv4 address or a bare IPv6 address; "HOST:PORT"
  // or "[IPV6]:PORT" name another UDP port than 161). False with error() when it cannot be opened.
  bool open(const std::string &host, const std::string &community, int timeout_ms = kSnmpTimeoutMs);
  bool is_open() const { return session_ != nullptr; }
  // No request has gone unanswered so far; once one has, every later request fails at once.
  bool responding() const { return is_open() && responding_; }
  const std::string &host() const { return host_; }
  // Why the last request failed, in words ("no answer within 1000 ms", "no such object").
  const std::string &error() const { return error_; }

  bool get(std::string_view oid, SnmpValue &out) override;
  bool get_next(std::string_view oid, SnmpValue &out) override;

 private:
  bool request(int command, std::string_view oid, SnmpValue &out);

  void *session_ = nullptr;
  std::string host_;
  std::string error_;
  bool responding_ = true;
};

// One row of the printer's supplies table (prtMarkerSuppliesTable) with its colorant's name. A
// cell the printer answered with a value of another kind than the column's keeps its default.
struct Supply {
  int index = 0;                // the row's index (prtMarkerSuppliesIndex)
  int supply_class = 0;         // 3: consumed, 4: a receptacle that is filled
  int type = 0;                 // prtMarkerSuppliesType (3 toner, 5 ink, 21 toner cartridge, ...)
  std::string description;      // prtMarkerSuppliesDescription
  long long max_capacity = -2;  // prtMarkerSuppliesMaxCapacity (-1 other, -2 unknown)
  long long level = -2;         // prtMarkerSuppliesLevel (-1 other, -2 unknown, -3 some left)
  std::string colorant;         // prtMarkerColorantValue ("black", "cyan", ...), "" when none
};

// What one look at the printer found; have_*: the printer answered for that part.
struct PrinterSnapshot {
  bool have_status = false;
  int printer_status = 0;  // hrPrinterStatus: 1 other, 2 unknown, 3 idle, 4 printing, 5 warmup
  bool have_errors = false;
  std::string error_bits;  // hrPrinterDetectedErrorState's bytes
  bool have_supplies = false;
  std::vector<Supply> supplies;
  bool have_pages = false;
  long long pages = 0;  // prtMarkerLifeCount
};

// The printer's state (status and error bits) only; the supplies and the counter too with full.
PrinterSnapshot read_printer(SnmpAgent &agent, bool full);
// The printer's supplies table, one walk: its rows in the order of their index (the marker
// device's and the supply's), each joined with its colorant's name from a walk of the colorant
// table; false when it has none.
bool read_supplies(SnmpAgent &agent, std::vector<Supply> &out);
// The page counter; false when it cannot be read.
bool read_page_count(SnmpAgent &agent, long long &pages);
// The IEEE 1284 device ID: the PWG object, else the vendor one; "" when the printer has neither.
std::string read_device_id(SnmpAgent &agent);
