// The probe's look at the printer over SNMP: what the spooler backend would learn of it (state,
// supplies, page counter, device ID), or that it does not answer. Relies on the backend's SNMP code
// (spooler/snmp, spooler/printer_state), which only the backend and the checker link.
#pragma once

#include <cstdio>
#include <string>

// What the backend would learn of the printer at host: its state, supplies, page counter and
// device ID, or that it does not answer.
void show_printer(const std::string &host, FILE *out);
