// SNMP requests through net-snmp's single-session API; see snmp.h.
#include "spooler/snmp.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

// The library's settings once per process (it sets its transports up itself with the first
// session): no configuration, persistent or MIB files are read, and nothing is logged (a
// backend's standard error is the spooler's message channel).
void init_library() {
  static bool done = false;
  if (done) return;
  done = true;
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_LOAD_HOST_FILES, 1);
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_EMERG);
}

std::string oid_text(const oid *parts, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += '.';
    s += std::to_string(parts[i]);
  }
  return s;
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

void read_variable(const netsnmp_variable_list &variable, SnmpValue &out) {
  const netsnmp_variable_list *v = &variable;
  out.oid = oid_text(v->name, v->name_length);
  out.number = 0;
  out.text.clear();
  switch (v->type) {
    case ASN_INTEGER:
      out.kind = SnmpValue::kInteger;
      out.number = *v->val.integer;
      out.text = std::to_string(out.number);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      out.kind = SnmpValue::kUnsigned;
      out.number = static_cast<long long>(static_cast<unsigned long>(*v->val.integer) & 0xffffffffUL);
      out.text = std::to_string(out.number);
      break;
    case ASN_COUNTER64:
      out.kind = SnmpValue::kUnsigned;
      out.number = static_cast<long long>((static_cast<unsigned long long>(v->val.counter64->high) << 32) |
                                          (v->val.counter64->low & 0xffffffffUL));
      out.text = std::to_string(static_cast<unsigned long long>(out.number));
      break;
    case ASN_OCTET_STR:
      out.kind = SnmpValue::kOctets;
      out.text.assign(reinterpret_cast<const char *>(v->val.string), v->val_len);
      break;
    case ASN_OBJECT_ID:
      out.kind = SnmpValue::kOid;
      out.text = oid_text(v->val.objid, v->val_len / sizeof(oid));
      break;
    case ASN_IPADDRESS:
      out.kind = SnmpValue::kOther;
      if (v->val_len == 4)
        out.text = std::to_string(v->val.string[0]) + "." + std::to_string(v->val.string[1]) + "." +
                   std::to_string(v->val.string[2]) + "." + std::to_string(v->val.string[3]);
      break;
    default:
      out.kind = SnmpValue::kOther;  // a null, or a type the backend does not read
      break;
  }
}

std::string side_channel_answer(const SnmpValue &value) {
  std::string s = value.oid;
  s += '\0';
  s += value.text;
  return s;
}

bool parse_oid(std::string_view text, std::vector<unsigned long> &parts) {
  parts.clear();
  if (!text.empty() && text[0] == '.') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long n = 0;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit || parts.size() >= MAX_OID_LEN - 1) return false;
      parts.push_back(n);
      n = 0;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      if (n > 0xffffffffUL / 10) return false;
      n = n * 10 + static_cast<unsigned long>(c - '0');
      if (n > 0xffffffffUL) return false;
      digit = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  parts.push_back(n);
  return true;
}

std::string snmp_community(const char *server_root) {
  std::string path = server_root != nullptr && server_root[0] != '\0' ? server_root : "/etc/cups";
  path += "/snmp.conf";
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
    if (l.size() <= 9 || strncasecmp(l.c_str(), "Community", 9) != 0 || !std::isspace(static_cast<unsigned char>(l[9])))
      continue;
    size_t v = 9;
    while (v < l.size() && std::isspace(static_cast<unsigned char>(l[v]))) ++v;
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
  if (session_ != nullptr) snmp_sess_close(session_);
  session_ = nullptr;
  host_ = host;
  responding_ = true;
  std::string peer = peer_name(host);
  netsnmp_session s;
  snmp_sess_init(&s);
  s.version = SNMP_VERSION_1;
  s.peername = peer.data();
  s.community = reinterpret_cast<u_char *>(const_cast<char *>(community.c_str()));
  s.community_len = community.size();
  s.timeout = static_cast<long>(timeout_ms) * 1000;
  s.retries = 0;
  session_ = snmp_sess_open(&s);
  if (session_ == nullptr) {
    char *text = nullptr;
    int lib_error = 0, sys_error = 0;
    snmp_error(&s, &lib_error, &sys_error, &text);
    error_ = "cannot open an SNMP session to " + host + (text != nullptr ? std::string(": ") + text : "");
    std::free(text);
    return false;
  }
  error_.clear();
  return true;
}

bool SnmpSession::request(int command, std::string_view oid_string, SnmpValue &out) {
  out = SnmpValue{};
  if (session_ == nullptr) {
    error_ = "no SNMP session";
    return false;
  }
  if (!responding_) return false;  // error_ still says why
  std::vector<unsigned long> parts;
  if (!parse_oid(oid_string, parts)) {
    error_ = "not a numeric OID: " + std::string(oid_string);
    return false;
  }
  std::vector<oid> name(parts.begin(), parts.end());
  netsnmp_pdu *pdu = snmp_pdu_create(command);
  snmp_add_null_var(pdu, name.data(), name.size());
  netsnmp_pdu *response = nullptr;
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
    error_ = response->errstat == SNMP_ERR_NOSUCHNAME
                 ? "no such object"
                 : std::string("error status ") + std::to_string(response->errstat);
  } else if (response->variables == nullptr) {
    error_ = "an empty answer";
  } else if (response->variables->type == SNMP_NOSUCHOBJECT || response->variables->type == SNMP_NOSUCHINSTANCE ||
             response->variables->type == SNMP_ENDOFMIBVIEW) {
    error_ = "no such object";
  } else {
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

std::vector<SnmpValue> SnmpSession::walk(std::string_view prefix, size_t limit) {
  std::vector<SnmpValue> found;
  std::string under(prefix);
  if (!under.empty() && under[0] == '.') under.erase(0, 1);
  std::string at = under;
  SnmpValue v;
  while (found.size() < limit && get_next(at, v)) {
    if (v.oid.size() <= under.size() || v.oid.compare(0, under.size(), under) != 0 || v.oid[under.size()] != '.')
      break;  // past the prefix
    std::vector<unsigned long> a, b;
    if (parse_oid(at, a) && parse_oid(v.oid, b) && !(a < b)) break;  // a printer that does not go forward
    at = v.oid;
    found.push_back(v);
  }
  return found;
}

namespace {

// The column and row of an OID under the supplies table ("...43.11.1.1.COLUMN.1.ROW").
bool supply_cell(const std::string &oid_string, int &column, int &row) {
  const std::string table = std::string(snmp_oid::kPrtMarkerSupplies) + ".";
  if (oid_string.compare(0, table.size(), table) != 0) return false;
  int device = 0;
  return std::sscanf(oid_string.c_str() + table.size(), "%d.%d.%d", &column, &device, &row) == 3;
}

}  // namespace

bool read_supplies(SnmpSession &session, std::vector<Supply> &out) {
  out.clear();
  std::map<int, Supply> rows;
  std::map<int, int> colorant_of;  // row -> prtMarkerSuppliesColorantIndex
  for (const SnmpValue &v : session.walk(snmp_oid::kPrtMarkerSupplies)) {
    int column = 0, row = 0;
    if (!supply_cell(v.oid, column, row) || row <= 0) continue;
    Supply &s = rows[row];
    s.index = row;
    const int n = static_cast<int>(v.number);
    switch (column) {
      case 3:
        colorant_of[row] = n;
        break;
      case 4:
        s.supply_class = n;
        break;
      case 5:
        s.type = n;
        break;
      case 6:
        s.description = v.text;
        break;
      case 8:
        s.max_capacity = v.number;
        break;
      case 9:
        s.level = v.number;
        break;
      default:
        break;
    }
  }
  if (rows.empty()) return false;
  std::map<int, std::string> colorants;
  const std::string colorant_prefix = std::string(snmp_oid::kPrtMarkerColorantValue) + ".";
  for (const SnmpValue &v : session.walk(snmp_oid::kPrtMarkerColorantValue))
    colorants[std::atoi(v.oid.c_str() + colorant_prefix.size())] = v.text;
  for (auto &[row, s] : rows) {
    auto c = colorant_of.find(row);
    if (c != colorant_of.end() && colorants.count(c->second) != 0) s.colorant = colorants[c->second];
    out.push_back(s);
  }
  return true;
}

bool read_page_count(SnmpSession &session, long long &pages) {
  SnmpValue v;
  if (!session.get(snmp_oid::kPrtMarkerLifeCount, v) ||
      (v.kind != SnmpValue::kUnsigned && v.kind != SnmpValue::kInteger))
    return false;
  pages = v.number;
  return true;
}

std::string read_device_id(SnmpSession &session) {
  SnmpValue v;
  for (const char *id : {snmp_oid::kPwgDeviceId, snmp_oid::kVendorDeviceId})
    if (session.get(id, v) && v.kind == SnmpValue::kOctets && !v.text.empty()) return v.text;
  return "";
}

PrinterSnapshot read_printer(SnmpSession &session, bool full) {
  PrinterSnapshot snap;
  SnmpValue v;
  if (session.get(snmp_oid::kHrPrinterStatus, v) && v.kind == SnmpValue::kInteger) {
    snap.have_status = true;
    snap.printer_status = static_cast<int>(v.number);
  }
  if (session.get(snmp_oid::kHrPrinterErrorState, v) && v.kind == SnmpValue::kOctets) {
    snap.have_errors = true;
    snap.error_bits = v.text;
  }
  if (!full) return snap;
  snap.have_supplies = read_supplies(session, snap.supplies);
  snap.have_pages = read_page_count(session, snap.pages);
  return snap;
}
