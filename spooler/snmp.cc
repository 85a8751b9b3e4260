// SNMP requests through net-snmp's single-session API; see snmp.h.
#include "spooler/snmp.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// The library's settings once per process (it sets its transports up itself with the first
// session): no configuration, persistent or MIB files are read, and nothing is logged (a
// backend's standard error is the spooler's message channel).
void init_library() {
  // open calls this before it prepares a session, so the settings are in place when the library
  // first starts up; later calls return at once.
  static bool done = false;
  if (done) return;
  done = true;
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
}

template <typename Number>
void append_number(std::string &out, Number n) {
  // 24 characters hold any 64-bit number with its sign (at most 20). to_chars writes no NUL, so
  // the end it returns bounds what is appended.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void append_oid(std::string &out, const oid *parts, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    append_number(out, parts[i]);
  }
}

// Numeric OID text ("1.3.6.1", a leading dot allowed) into parts; its number of parts, 0 when it
// is not one.
size_t oid_parts(std::string_view text, oid (&parts)[MAX_OID_LEN]) {
  // Only one leading dot is dropped: "..1" still has a part without digits and is refused below.
  if (!text.empty() && text[0] == '.') text.remove_prefix(1);
  if (text.empty()) return 0;
  size_t count = 0;
  unsigned long n = 0;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      // A dot must follow a digit, which refuses "1..3". The limit is one below the array's size
      // because the last part has no dot after it and is stored after the loop.
      if (!digit || count >= MAX_OID_LEN - 1) return 0;
      parts[count++] = n;
      n = 0;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      // The first check bounds n before it is multiplied, the second catches the last digit:
      // 4294967295 passes, 4294967296 is refused. A part of an OID is a 32-bit number.
      if (n > 0xffffffffUL / 10) return 0;
      n = n * 10 + static_cast<unsigned long>(c - '0');
      if (n > 0xffffffffUL) return 0;
      digit = true;
    } else {
      return 0;
    }
  }
  // A trailing dot ("1.3.") leaves no digit here and makes the whole text invalid.
  if (!digit) return 0;
  parts[count++] = n;
  return count;
}

// The OID text after the table's prefix and its dot as exactly n positive numbers of an int each
// (a table's column and index); false for anything else.
bool cell_numbers(std::string_view oid_string, std::string_view table, int *numbers, size_t n) {
  // The dot after the prefix is checked too, so a table ending in ".1" does not match an OID that
  // goes on with ".10" at that place.
  if (oid_string.size() <= table.size() || oid_string.compare(0, table.size(), table) != 0 ||
      oid_string[table.size()] != '.')
    return false;
  const char *at = oid_string.data() + table.size();
  const char *const end = oid_string.data() + oid_string.size();
  for (size_t i = 0; i < n; ++i) {
    // from_chars would take a minus sign, so a digit is required right after each dot. A number
    // too large for an int comes back as an error and is refused with zero below.
    if (at == end || *at != '.' || at + 1 == end || at[1] < '0' || at[1] > '9') return false;
    const auto [next, error] = std::from_chars(at + 1, end, numbers[i]);
    if (error != std::errc() || numbers[i] <= 0) return false;
    at = next;
  }
  // Digits or parts left over mean a longer index than the caller asked for.
  return at == end;
}

// The peer name net-snmp understands: "udp:HOST:PORT", "udp6:[ADDR]:PORT".
std::string peer_name(const std::string &host) {
  std::string name = host, port = "161";
  if (!name.empty() && name[0] == '[') {
    size_t close = name.find(']');
    if (close != std::string::npos && close + 1 < name.size() && name[close + 1] == ':') port = name.substr(close + 2);
    name = name.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (name.find(':') == name.rfind(':') && name.find(':') != std::string::npos) {
    port = name.substr(name.find(':') + 1);  // one colon: HOST:PORT
    name.resize(name.find(':'));
  }
  if (name.find(':') != std::string::npos) return "udp6:[" + name + "]:" + port;
  return "udp:" + name + ":" + port;
}

}  // namespace

// Sets the OID, kind, number and text anew on each call, so one SnmpValue can serve a whole walk
// and keep its strings' memory. Only values of the integer and counter types set number; the
// others leave it 0.
void read_variable(const netsnmp_variable_list &variable, SnmpValue &out) {
  const netsnmp_variable_list *v = &variable;
  out.oid.clear();
  append_oid(out.oid, v->name, v->name_length);
  out.number = 0;
  out.text.clear();
  switch (v->type) {
    case ASN_INTEGER:
      out.kind = SnmpValue::kInteger;
      out.number = *v->val.integer;
      append_number(out.text, out.number);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      out.kind = SnmpValue::kUnsigned;
      // The value sits in a signed long, so the mask keeps just its 32 bits: a counter of
      // 0xffffffff reads 4294967295 and not -1.
      out.number = static_cast<long long>(static_cast<unsigned long>(*v->val.integer) & 0xffffffffUL);
      append_number(out.text, static_cast<unsigned long long>(out.number));
      break;
    case ASN_COUNTER64:
      out.kind = SnmpValue::kUnsigned;
      // The two 32-bit halves are joined, high 1 and low 0 giving 4294967296. A count above the
      // range of long long turns negative in number, while the text, made from the unsigned value,
      // stays right.
      out.number = static_cast<long long>((static_cast<unsigned long long>(v->val.counter64->high) << 32) |
                                          (v->val.counter64->low & 0xffffffffUL));
      append_number(out.text, static_cast<unsigned long long>(out.number));
      break;
    case ASN_OCTET_STR:
      out.kind = SnmpValue::kOctets;
      out.text.assign(reinterpret_cast<const char *>(v->val.string), v->val_len);
      break;
    case ASN_OBJECT_ID:
      out.kind = SnmpValue::kOid;
      // val_len counts bytes, append_oid counts parts.
      append_oid(out.text, v->val.objid, v->val_len / sizeof(oid));
      break;
    case ASN_IPADDRESS:
      out.kind = SnmpValue::kOther;
      // An address of another length than 4 bytes leaves the text empty.
      if (v->val_len == 4)
        for (size_t i = 0; i < 4; ++i) {
          if (i > 0) out.text += '.';
          append_number(out.text, static_cast<unsigned>(v->val.string[i]));
        }
      break;
    default:
      out.kind = SnmpValue::kOther;  // a null, or a type the backend does not read
      break;
  }
}

std::string side_channel_answer(const SnmpValue &value) {
  std::string s;
  s.reserve(value.oid.size() + 1 + value.text.size());
  s += value.oid;
  s += '\0';
  s += value.text;
  return s;
}

bool parse_oid(std::string_view text, std::vector<unsigned long> &parts) {
  oid numbers[MAX_OID_LEN];
  const size_t n = oid_parts(text, numbers);
  // For text that is no OID n is 0, so parts comes back empty and not with its old content.
  parts.assign(numbers, numbers + n);
  return n > 0;
}

std::string snmp_community(const char *server_root) {
  std::string path = server_root != nullptr && server_root[0] != '\0' ? server_root : "/etc/cups";
  path += "/snmp.conf";
  // The "e" closes the file on exec, so a program started meanwhile does not inherit it.
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return "public";
  std::string community = "public";
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string l = line;
    while (!l.empty() && std::isspace(static_cast<unsigned char>(l.back()))) l.pop_back();
    size_t start = 0;
    while (start < l.size() && std::isspace(static_cast<unsigned char>(l[start]))) ++start;
    l.erase(0, start);
    // The line is trimmed at both ends by now, so more than 9 characters with a space at the tenth
    // mean that a value follows: "Community" alone and "CommunityX y" are passed over. The
    // keyword's case does not matter.
    if (l.size() <= 9 || strncasecmp(l.c_str(), "Community", 9) != 0 || !std::isspace(static_cast<unsigned char>(l[9])))
      continue;
    size_t v = 9;
    while (v < l.size() && std::isspace(static_cast<unsigned char>(l[v]))) ++v;
    // The rest of the line is the value, inner spaces included; the first such line wins.
    community = l.substr(v);
    break;
  }
  std::fclose(f);
  return community;
}

SnmpSession::~SnmpSession() {
  if (session_ != nullptr) snmp_sess_close(session_);
}

bool SnmpSession::open(const std::string &host, const std::string &community, int timeout_ms) {
  init_library();
  // A second open replaces the first session, and clears the state that made earlier requests fail
  // at once.
  if (session_ != nullptr) snmp_sess_close(session_);
  session_ = nullptr;
  host_ = host;
  responding_ = true;
  std::string peer = peer_name(host);
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_1;
  // s only borrows the texts of peer and community; both outlive snmp_sess_open, which makes its
  // own copy of the session.
  s.peername = peer.data();
  s.community = reinterpret_cast<u_char *>(const_cast<char *>(community.c_str()));
  s.community_len = community.size();
  // The library counts in microseconds: 1000 ms become 1000000. With no retries a silent printer
  // costs this wait once per request.
  s.timeout = static_cast<long>(timeout_ms) * 1000;
  s.retries = 0;
  session_ = snmp_sess_open(&s);
  if (session_ == nullptr) {
    char *text = nullptr;
    int lib_error = 0, sys_error = 0;
    // snmp_error allocates the text it returns, so it is freed here after it was copied into
    // error_.
    snmp_error(&s, &lib_error, &sys_error, &text);
    error_ = "cannot open an SNMP session to " + host + (text != nullptr ? std::string(": ") + text : "");
    std::free(text);
    return false;
  }
  error_.clear();
  return true;
}

// Sends one request for one object and waits for its answer. Failures fall into two groups: no
// answer at all clears responding_ and ends the session's use, while an answer that carries an
// error sets error_ alone and leaves the next request free to go out.
bool SnmpSession::request(int command, std::string_view oid_string, SnmpValue &out) {
  // Emptied first, so that after a failure the caller finds kNone and not the last answer.
  out = SnmpValue{};
  if (session_ == nullptr) {
    error_ = "no SNMP session";
    return false;
  }
  if (!responding_) return false;  // error_ still says why
  oid name[MAX_OID_LEN];
  // Checked before the request is created, so a bad OID leaves nothing to free.
  const size_t length = oid_parts(oid_string, name);
  if (length == 0) {
    error_ = "not a numeric OID: " + std::string(oid_string);
    return false;
  }
  netsnmp_pdu *pdu = snmp_pdu_create(command);
  snmp_add_null_var(pdu, name, length);
  netsnmp_pdu *response = nullptr;
  // The library takes over pdu with this call; only the response is left for us to free.
  int status = snmp_sess_synch_response(session_, pdu, &response);
  bool ok = false;
  if (status == STAT_TIMEOUT) {
    responding_ = false;
    error_ =
        "no answer from " + host_ + " within " + std::to_string(snmp_sess_session(session_)->timeout / 1000) + " ms";
  } else if (status != STAT_SUCCESS || response == nullptr) {
    responding_ = false;  // the printer cannot be reached (an ICMP error, a send that failed)
    error_ = "no answer from " + host_;
  } else if (response->errstat != SNMP_ERR_NOERROR) {
    // SNMPv1 reports a missing object, and the end of all objects for GET-NEXT, as this error
    // status; the exception types tested further down belong to later protocol versions.
    error_ = response->errstat == SNMP_ERR_NOSUCHNAME
                 ? "no such object"
                 : std::string("error status ") + std::to_string(response->errstat);
  } else if (response->variables == nullptr) {
    error_ = "an empty answer";
  } else if (response->variables->type == SNMP_NOSUCHOBJECT || response->variables->type == SNMP_NOSUCHINSTANCE ||
             response->variables->type == SNMP_ENDOFMIBVIEW) {
    error_ = "no such object";
  } else {
    // One object was asked for, so only the first variable is read; it is copied before the
    // response is freed.
    read_variable(*response->variables, out);
    ok = true;
  }
  if (response != nullptr) snmp_free_pdu(response);
  return ok;
}

bool SnmpSession::get(std::string_view oid_string, SnmpValue &out) { return request(SNMP_MSG_GET, oid_string, out); }

bool SnmpSession::get_next(std::string_view oid_string, SnmpValue &out) {
  return request(SNMP_MSG_GETNEXT, oid_string, out);
}

size_t SnmpAgent::walk(std::string_view prefix, const std::function<void(SnmpValue &)> &take, size_t limit) {
  if (!prefix.empty() && prefix[0] == '.') prefix.remove_prefix(1);
  oid whole[MAX_OID_LEN];
  // Stays 0 for a prefix that is no OID; the first get_next then has no valid OID to ask for
  // either.
  const size_t prefix_length = oid_parts(prefix, whole);
  // Every answer taken is under the prefix, so answers are compared by their numbers after it
  // (the OID asked first, the prefix itself, has none).
  oid asked[MAX_OID_LEN], answered[MAX_OID_LEN];
  size_t asked_length = 0, taken = 0;
  std::string at(prefix);
  SnmpValue v;  // one value for every answer, so that its texts keep their room
  while (taken < limit && get_next(at, v)) {
    // The text must go on with a dot and something after it. A second dot is refused here because
    // oid_parts would drop it as a leading one.
    if (v.oid.size() <= prefix.size() + 1 || v.oid.compare(0, prefix.size(), prefix) != 0 ||
        v.oid[prefix.size()] != '.' || v.oid[prefix.size() + 1] == '.')
      break;  // past the prefix
    const size_t length = oid_parts(std::string_view(v.oid).substr(prefix.size() + 1), answered);
    // Compared as numbers, since as text "10" sorts before "9". Equal does not count as forward,
    // so an agent that repeats its answer ends the walk. The length test keeps the whole OID
    // within what request can parse on the next round.
    if (length == 0 || prefix_length + length > MAX_OID_LEN ||
        !std::lexicographical_compare(asked, asked + asked_length, answered, answered + length))
      break;  // an agent that does not go forward (or an OID that could not be asked for)
    std::copy(answered, answered + length, asked);
    asked_length = length;
    // Copied before take is called, because take may move the strings out of v.
    at = v.oid;
    ++taken;
    take(v);
  }
  return taken;
}

bool read_supplies(SnmpAgent &agent, std::vector<Supply> &out) {
  out.clear();
  // The rows by their index (marker device, supply), each with its colorant's index.
  struct Row {
    int device, index, colorant;
    Supply supply;
  };
  std::vector<Row> rows;
  // GET-NEXT goes through the table column by column, so a row turns up once for each of its
  // columns. The first cell seen creates the row in its sorted place, and later cells find it by
  // binary search.
  agent.walk(snmp_oid::kPrtMarkerSupplies, [&rows](SnmpValue &v) {
    int cell[3];  // column, device, row
    if (!cell_numbers(v.oid, snmp_oid::kPrtMarkerSupplies, cell, 3)) return;
    auto r = std::lower_bound(rows.begin(), rows.end(), cell, [](const Row &row, const int *c) {
      return row.device != c[1] ? row.device < c[1] : row.index < c[2];
    });
    if (r == rows.end() || r->device != cell[1] || r->index != cell[2]) {
      // insert may move the vector's memory, so r is set to the iterator it returns.
      r = rows.insert(r, Row{cell[1], cell[2], 0, Supply{}});
      r->supply.index = cell[2];
    }
    Supply &s = r->supply;
    const bool number = v.kind == SnmpValue::kInteger || v.kind == SnmpValue::kUnsigned;
    // The index and enumeration columns hold ints; a number beyond them is none of theirs.
    const bool small = number && v.number >= INT_MIN && v.number <= INT_MAX;
    switch (cell[0]) {
      case 3:
        if (small) r->colorant = static_cast<int>(v.number);
        break;
      case 4:
        if (small) s.supply_class = static_cast<int>(v.number);
        break;
      case 5:
        if (small) s.type = static_cast<int>(v.number);
        break;
      case 6:
        if (v.kind == SnmpValue::kOctets) s.description = std::move(v.text);
        break;
      case 8:
        if (number) s.max_capacity = v.number;
        break;
      case 9:
        if (number) s.level = v.number;
        break;
      default:
        break;
    }
  });
  // Without rows the walk of the colorant table is spared.
  if (rows.empty()) return false;
  // The colorant table's names by their index (marker device, colorant).
  struct Name {
    int device, index;
    std::string text;
  };
  std::vector<Name> names;
  agent.walk(snmp_oid::kPrtMarkerColorantValue, [&names](SnmpValue &v) {
    int cell[2];
    if (v.kind == SnmpValue::kOctets && cell_numbers(v.oid, snmp_oid::kPrtMarkerColorantValue, cell, 2))
      names.push_back(Name{cell[0], cell[1], std::move(v.text)});
  });
  auto before = [](const Name &a, const Name &b) {
    return a.device != b.device ? a.device < b.device : a.index < b.index;
  };
  // Sorted here because the lookup below is a binary search, whatever order the agent answered in.
  std::sort(names.begin(), names.end(), before);
  out.reserve(rows.size());
  for (Row &r : rows) {
    const Name key{r.device, r.colorant, {}};
    auto n = std::lower_bound(names.begin(), names.end(), key, before);
    // lower_bound gives the first name not before the key, which may belong to another colorant,
    // so both indexes are compared. The name is copied, not moved, as several supplies can share
    // one colorant.
    if (r.colorant > 0 && n != names.end() && n->device == r.device && n->index == r.colorant)
      r.supply.colorant = n->text;
    out.push_back(std::move(r.supply));
  }
  return true;
}

bool read_page_count(SnmpAgent &agent, long long &pages) {
  SnmpValue v;
  // On failure pages keeps the caller's value.
  if (!agent.get(snmp_oid::kPrtMarkerLifeCount, v) || (v.kind != SnmpValue::kUnsigned && v.kind != SnmpValue::kInteger))
    return false;
  pages = v.number;
  return true;
}

std::string read_device_id(SnmpAgent &agent) {
  SnmpValue v;
  // An answer that is empty or no octet string counts as missing, and the next object is asked.
  for (const char *id : {snmp_oid::kPwgDeviceId, snmp_oid::kVendorDeviceId})
    if (agent.get(id, v) && v.kind == SnmpValue::kOctets && !v.text.empty()) return v.text;
  return "";
}

// Each part is asked for separately, and one that fails leaves its have_ flag false and its
// default value. With an SnmpSession a printer that is silent at the first request costs one
// timeout, since the session then refuses the rest at once.
PrinterSnapshot read_printer(SnmpAgent &agent, bool full) {
  PrinterSnapshot snap;
  SnmpValue v;
  if (agent.get(snmp_oid::kHrPrinterStatus, v) && v.kind == SnmpValue::kInteger) {
    snap.have_status = true;
    snap.printer_status = static_cast<int>(v.number);
  }
  if (agent.get(snmp_oid::kHrPrinterErrorState, v) && v.kind == SnmpValue::kOctets) {
    snap.have_errors = true;
    snap.error_bits = v.text;
  }
  if (!full) return snap;
  snap.have_supplies = read_supplies(agent, snap.supplies);
  snap.have_pages = read_page_count(agent, snap.pages);
  return snap;
}
