# The side channel, the back channel and copies under the private spooler, each beside CUPS's own
# socket backend as a reference: sourced by scripts/test-cups once its spooler runs (it uses that
# script's folders, helpers and check counter). A printer on 127.0.0.5 of the test's own network
# namespace: the print-server emulator on a TCP port, answering a status query, and an SNMP agent
# (snmpsim) on UDP port 161 serving a small printer record. A filter built against libcups makes
# a driver's side-channel requests and reads the answer to its query from the back channel.

sc_addr=127.0.0.5
mkdir -p "$T/sc-snmp" "$T/sc-received" "$T/sc-copies"
ln -sf /usr/lib/cups/backend/socket "$T/bin/backend/socket"  # the reference
install -d -o nobody -m 0755 "$T/sc-snmp/cache"
install -d -o lp -m 0755 "$T/sc"
# The record: system group, the printer's state (idle, paper low), its supplies' names and its
# IEEE 1284 device ID under the PWG object and the widely used vendor one (sorted by OID).
sc_id='MFG:Tpfeed Test;MDL:Channel Printer;CMD:RAW;'
# The community is the one the spooler's snmp.conf names, which both backends use.
sc_community=$(sed -n 's/^Community  *//p' "$T/root/snmp.conf" 2>/dev/null | head -n 1)
sc_community=${sc_community:-public}
cat >"$T/sc-snmp/$sc_community.snmprec" <<EOF
1.3.6.1.2.1.1.1.0|4|channel test printer
1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.99999.1
1.3.6.1.2.1.1.5.0|4|chanprinter
1.3.6.1.2.1.25.3.5.1.1.1|2|3
1.3.6.1.2.1.25.3.5.1.2.1|4x|80
1.3.6.1.2.1.43.11.1.1.6.1.1|4|Black Toner
1.3.6.1.2.1.43.11.1.1.6.1.2|4|Waste Toner Box
1.3.6.1.4.1.11.2.3.9.1.1.7.0|4|$sc_id
1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1|4|$sc_id
EOF
snmpsimd --data-dir="$T/sc-snmp" --cache-dir="$T/sc-snmp/cache" --agent-udpv4-endpoint="$sc_addr:161" \
  --process-user=nobody --process-group=nogroup --logging-method=file:"$T/sc-snmpsim.log" >/dev/null 2>&1 &
sc_snmp_pid=$!
sc_query=$'@STATUS QUERY\r\n'
sc_answer=$'@STATUS QUERY\r\nCODE=10001\r\nDISPLAY="READY"\r\n\f'
"$emu" -a "$sc_addr" -p 0 -w "$T/sc.port" -d "$T/sc-received" -P "$sc_query" -R "$sc_answer" >"$T/sc-emu.out" 2>&1 &
sc_emu_pid=$!
"$emu" -a "$sc_addr" -p 0 -w "$T/sc-copies.port" -d "$T/sc-copies" >/dev/null 2>&1 &
sc_copies_pid=$!
sc_stop() { stop "$sc_snmp_pid"; stop "$sc_emu_pid"; stop "$sc_copies_pid"; }
for _ in $(seq 1 50); do [ -s "$T/sc.port" ] && [ -s "$T/sc-copies.port" ] && break; sleep 0.1; done
sc_agent_up() { snmpget -v1 -c "$sc_community" -t 1 -r 0 "$sc_addr" 1.3.6.1.2.1.1.5.0 2>/dev/null | grep -q chanprinter; }
check "channels: the printer's SNMP agent answers" wait_for 20 sc_agent_up

# The filter, in a filter folder of the spooler's own that holds the system's filters too.
check "channels: the filter builds against libcups" cc -O2 -Wall -Werror -DRESULTS_DIR="\"$T/sc\"" \
  -DQUERY='"@STATUS QUERY\r\n"' -o "$T/bin/filter/tpfeed-channel-filter" "$src/tests/cups/channel_filter.c" -lcups
cat >"$T/sc.ppd" <<'EOF'
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TPFSC.PPD"
*Manufacturer: "Tpfeed Test"
*Product: "(Channel Printer)"
*ModelName: "Tpfeed Test Channel Printer"
*ShortNickName: "Channel Printer"
*NickName: "Tpfeed Test Channel Printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsVersion: 2.4
*cupsFilter2: "application/x-tpfeed-test application/vnd.cups-raw 0 tpfeed-channel-filter"
*OpenUI *PageSize: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: ""
*CloseUI: *PageSize
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
EOF
sc_port=$(cat "$T/sc.port")
head -c 3000 /dev/urandom >"$T/sc.job"
{ cat "$T/sc.job"; printf '%s' "$sc_query"; } >"$T/sc.expected"

# One job through the filter on each backend; its findings as "NAME STATUS VALUE" lines.
declare -A sc_found
sc_job() {  # sc_job LABEL URI
  local q=q_sc_$1 j
  if ! queue "$q" "$2" -P "$T/sc.ppd"; then
    check "channels ($1): lpadmin takes the queue with the filter's PPD" false
    tail -n 3 "$T/log/lpadmin.err"
    return 0
  fi
  j=$(submit "$q" "$T/sc.job" -o document-format=application/x-tpfeed-test || true)
  check "channels ($1): the filter's job completes" wait_for 60 job_ended "$j"
  sc_found[$1]=$(cat "$T/sc/$j.txt" 2>/dev/null || true)
  if [ -z "${sc_found[$1]}" ]; then  # what the spooler says of the filter, for the failures below
    job_log "$j" | grep -iE 'filter|\] (E|W) |error' | tail -n 20
  fi
}
sc_line() { printf '%s\n' "${sc_found[$1]:-}" | sed -n "s/^$2 //p" | head -n 1; }
sc_is() { [ "$(sc_line "$1" "$2")" = "$3" ]; }
n_sc=$(ls "$T/sc-received" | wc -l)
sc_job socket "socket://$sc_addr:$sc_port"
sc_job tpfeed "tpfeed://$sc_addr:$sc_port/"
sc_ok=1  # CUPS_SC_STATUS_OK
sc_has() { printf '%s\n' "${sc_found[$1]:-}" | grep -qxF -- "$2"; }
check "channels (tpfeed): connected at the start answered" bash -c "[[ '$(sc_line tpfeed connected-at-start)' == '$sc_ok '[01] ]]"
check "channels (tpfeed): the back channel is there (bidi 1)" sc_has tpfeed "bidi $sc_ok 1"
check "channels (tpfeed): the state from SNMP: online, paper low (17)" sc_has tpfeed "state $sc_ok 17"
check "channels (tpfeed): the record's IEEE 1284 device ID" sc_has tpfeed "device-id $sc_ok $sc_id"
check "channels (tpfeed): SNMP get of sysName" sc_has tpfeed "snmp-get $sc_ok chanprinter"
check "channels (tpfeed): SNMP walk of the supplies' names" sc_has tpfeed \
  "walk 1.3.6.1.2.1.43.11.1.1.6.1.2 $sc_ok Waste Toner Box"
check "channels (tpfeed): the walk ends after the two names" sc_has tpfeed "walk-end $sc_ok 2"
check "channels (tpfeed): drain answered" sc_has tpfeed "drain $sc_ok "
check "channels (tpfeed): connected after the drain" sc_has tpfeed "connected $sc_ok 1"
check "channels (tpfeed): the printer's answer reached the filter on the back channel" sc_has tpfeed \
  "back-channel $sc_ok @STATUS QUERY\\015\\012CODE=10001\\015\\012DISPLAY=\"READY\"\\015\\012\\014"
check "channels (tpfeed): the printer got the job and the query unchanged" \
  wait_for 5 same_bytes "$T/sc-received/conn-$((n_sc + 2)).bin" "$T/sc.expected"

# Copies of a raw document: over one connection each.
printf '%%PDF-1.4\n' >"$T/sc-copies.pdf"
head -c 20000 /dev/urandom >>"$T/sc-copies.pdf"
cat "$T/sc-copies.pdf" "$T/sc-copies.pdf" "$T/sc-copies.pdf" >"$T/sc-copies.expected"
copies_port=$(cat "$T/sc-copies.port")
declare -A sc_conns
for b in socket tpfeed; do
  before=$(ls "$T/sc-copies" | wc -l)
  uri="tpfeed://$sc_addr:$copies_port/"
  [ "$b" = socket ] && uri="socket://$sc_addr:$copies_port"
  check "copies ($b): lpadmin takes the raw queue" queue "q_cp_$b" "$uri"
  j=$(submit q_cp_$b "$T/sc-copies.pdf" -n 3 -o raw || true)
  check "copies ($b): the job completes" wait_for 60 job_ended "$j"
  wait_for 5 bash -c "[ \$(ls '$T/sc-copies' | wc -l) -gt $before ]" || true
  sc_conns[$b]=$(( $(ls "$T/sc-copies" | wc -l) - before ))
  [ "$b" = tpfeed ] && check "copies (tpfeed): three copies over one connection, unchanged" bash -c \
    "[ ${sc_conns[$b]} = 1 ] && cmp -s '$T/sc-copies/conn-$((before + 1)).bin' '$T/sc-copies.expected'"
done

# The table: each row as the two backends answered it.
echo "test-cups: socket:// and tpfeed:// side by side (status 1 is OK)"
for row in connected-at-start bidi state device-id snmp-get walk-end drain connected back-channel; do
  printf '  %-18s | socket: %-40.40s | tpfeed: %.40s\n' "$row" "$(sc_line socket "$row")" "$(sc_line tpfeed "$row")"
done
printf '  %-18s | socket: %-40.40s | tpfeed: %.40s\n' "copies -n 3" "${sc_conns[socket]} connection(s)" \
  "${sc_conns[tpfeed]} connection(s)"
sc_stop
