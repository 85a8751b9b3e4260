/*
 * Asks a printer over SNMP and prints its status, supplies, page counter and device ID, one fact
 * to a line. A single session carries the queries, so it must open first. A failed opening or a
 * silent printer ends the report early with the session's error text.
 */
#include "check/snmp_look.h"

#include <cstdlib>
#include <string>

#include "spooler/printer_state.h"
#include "spooler/snmp.h"

// What the backend would learn of the printer at host: its state, supplies, page counter and
// device ID, or that it does not answer.
void show_printer(const std::string &host, FILE *out) {
  // May be null when the variable is not set; the message below then names /etc/cups, as it does
  // for an empty value.
  const char *root = std::getenv("CUPS_SERVERROOT");
  const std::string community = snmp_community(root);
  std::fprintf(out, "SNMP: asking %s with the community \"%s\" (from %s/snmp.conf or the default)\n", host.c_str(),
               community.c_str(), root != nullptr && root[0] != '\0' ? root : "/etc/cups");
  SnmpSession session;
  if (!session.open(host, community)) {
    std::fprintf(out, "SNMP: %s\n", session.error().c_str());
    return;
  }
  const PrinterSnapshot snap = read_printer(session, true);
  // Tested after the reading, since an opened session does not yet show that the printer answers.
  // Without this, a silent printer would be reported as one that has no supplies or pages.
  if (!session.responding()) {
    std::fprintf(out, "SNMP: %s; a job then goes without the printer's state, supplies and page count\n",
                 session.error().c_str());
    return;
  }
  std::string states;
  for (const std::string &k : state_keywords(snap)) states += (states.empty() ? "" : ", ") + k;
  std::fprintf(out, "SNMP: printer status %s; states: %s\n",
               snap.have_status ? printer_status_name(snap.printer_status).c_str() : "not read",
               states.empty() ? "none" : states.c_str());
  for (const Supply &s : snap.supplies)
    std::fprintf(out, "SNMP: supply %d \"%s\": level %d (%s, %s)\n", s.index, s.description.c_str(), supply_percent(s),
                 supply_type_keyword(s.type).c_str(), colorant_color(s.colorant).c_str());
  // Printed when the table is missing; a table that was read but has no rows prints nothing.
  if (!snap.have_supplies) std::fprintf(out, "SNMP: no supplies table\n");
  if (snap.have_pages)
    std::fprintf(out, "SNMP: page counter %lld\n", snap.pages);
  else
    std::fprintf(out, "SNMP: no page counter: a job's pages cannot be counted\n");
  const std::string id = read_device_id(session);
  std::fprintf(out, "SNMP: device ID %s\n", id.empty() ? "none" : id.c_str());
}
