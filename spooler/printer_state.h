// What the backend tells the spooler about the printer itself, made from what SNMP read (snmp.h):
// its state as printer-state-reasons keywords ("STATE: +media-empty"), its supplies as the
// marker-* attributes ("ATTR: marker-levels=80,20"), the job's pages from the page counter
// ("PAGE: total 3"), and the state bits a side channel's GET_STATE answer carries. Pure decoding:
// no I/O. Relies on snmp.h's structs only.
#pragma once

#include <string>
#include <vector>

#include "spooler/snmp.h"

// The printer-state-reasons keywords of a snapshot (error bits and supply levels), each once, in
// a fixed order. Conditions that stop printing go without a suffix, warnings of what comes soon
// with "-report" ("media-low-report").
std::vector<std::string> state_keywords(const PrinterSnapshot &snap);

// Every keyword state_keywords can give: the backend clears those the printer no longer shows.
const std::vector<std::string> &known_state_keywords();

// The STATE: lines that take the spooler from the keywords it has (before; nullptr for the first
// look, when every known keyword not in now is cleared) to now: "STATE: -a,b" then "STATE: +c".
// "" when nothing changed.
std::string state_lines(const std::vector<std::string> *before, const std::vector<std::string> &now);

// The supplies as ATTR: lines for marker-colors, marker-levels, marker-names and marker-types
// ("" for none). A level is a percentage of the maximum capacity, or the printer's -1 (not
// available), -2 (unknown) or -3 (some remains).
std::string supply_lines(const std::vector<Supply> &supplies);

// A supply's level as marker-levels gives it.
int supply_percent(const Supply &s);
// prtMarkerSuppliesType as a marker-types keyword ("toner", "waste-toner", ...; "unknown").
std::string supply_type_keyword(int type);
// A colorant's name as a marker-colors value ("#000000" for "black"; "none" when not a colour).
std::string colorant_color(const std::string &name);

// The job's pages from the counter read before and after it: "PAGE: total N"; "" when the
// counter went backwards (a reset printer) and so says nothing.
std::string page_lines(long long before, long long after);

// hrPrinterStatus in words ("idle", "printing", "warming up", "other", "unknown").
std::string printer_status_name(int status);

// The printer's state as a side channel's GET_STATE answer carries it (CUPS_SC_STATE_* bits):
// online unless offline, busy while printing or warming up, error for a condition that stops
// printing, media and marker low and empty.
int side_channel_state(const PrinterSnapshot &snap);
