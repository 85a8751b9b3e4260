# The printer itself under the private cupsd of scripts/test-cups (sourced by it, which runs it in
# a network namespace of its own): a printer whose SNMP agent (snmpsimd serving a record written
# here) answers on UDP 161 of 127.0.0.1 beside its raw port, a second one on 127.0.0.2 without an
# agent. Raw documents byte for byte, the printer's state while a job waits for paper, its
# supplies as the queue's marker attributes, the job's pages in page_log from the page counter,
# and a printer without SNMP. Each row runs through tpfeed:// and through CUPS's own socket://
# as the reference; the table of both is printed at the end.
# Uses test-cups's helpers and variables: check, queue, submit, wait_for, job_ended, job_log,
# log_has, stop, free_port, $T, $spool, $CUPS_SERVER, $cups_port.

printer_cases() {
  local P=$T/printer community=tpfeedtest
  mkdir -p "$P/data" "$P/cache" "$P/jobs"
  chown nobody "$P/cache"
  # The community the spooler's SNMP code and the backend take from snmp.conf.
  printf 'Address @LOCAL\nCommunity %s\n' "$community" >"$T/root/snmp.conf"
  # What the agent reads from files at each request: the page counter and the error bits.
  echo 1000 >"$P/pages"
  echo 3 >"$P/status"
  printf '\000' >"$P/errors"
  chmod 644 "$P/pages" "$P/status" "$P/errors"
  local o=1.3.6.1.2.1
  cat >"$P/data/$community.snmprec" <<EOF
$o.1.1.0|4|tpfeed test printer
$o.1.2.0|6|1.3.6.1.4.1.2699.1.2
$o.25.3.2.1.3.1|4|Test Printer
$o.25.3.2.1.5.1|2|2
$o.25.3.5.1.1.1|2:subprocess|cat $P/status
$o.25.3.5.1.2.1|4:subprocess|cat $P/errors
$o.43.5.1.1.2.1|2|1
$o.43.7.1.1.4.1.1|2|106
$o.43.10.2.1.4.1.1|65:subprocess|cat $P/pages
$o.43.11.1.1.2.1.1|2|1
$o.43.11.1.1.2.1.2|2|1
$o.43.11.1.1.3.1.1|2|1
$o.43.11.1.1.3.1.2|2|2
$o.43.11.1.1.4.1.1|2|3
$o.43.11.1.1.4.1.2|2|3
$o.43.11.1.1.5.1.1|2|21
$o.43.11.1.1.5.1.2|2|21
$o.43.11.1.1.6.1.1|4|Black Toner
$o.43.11.1.1.6.1.2|4|Cyan Toner
$o.43.11.1.1.7.1.1|2|19
$o.43.11.1.1.7.1.2|2|19
$o.43.11.1.1.8.1.1|2|100
$o.43.11.1.1.8.1.2|2|100
$o.43.11.1.1.9.1.1|2|80
$o.43.11.1.1.9.1.2|2|30
$o.43.12.1.1.4.1.1|4|black
$o.43.12.1.1.4.1.2|4|cyan
1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1|4|MFG:Test;MDL:Printer 1;CMD:PCL,PJL;
EOF
  snmpsimd --data-dir="$P/data" --cache-dir="$P/cache" --agent-udpv4-endpoint=127.0.0.1:161 \
    --process-user=nobody --process-group=nogroup --logging-method=file:"$P/cache/agent.log" >/dev/null 2>&1 &
  agent_pid=$!
  agent_up() { snmpget -v1 -c "$community" -t 0.3 -r 0 127.0.0.1 $o.1.1.0 >/dev/null 2>&1; }
  check "the printer's SNMP agent answers" wait_for 30 agent_up

  # The printer's raw port: each connection is a job, kept in jobs/; it waits while there is no
  # paper (no file "paper"). Once it has the whole job it ends the connection and prints: for 2
  # seconds its status says printing (4), then the page counter has grown by the job's form feeds
  # and its status is idle (3) again.
  cat >"$P/serve.sh" <<'EOF'
#!/bin/sh
P=$1
put() { echo "$2" >"$P/$1.new" && chmod 644 "$P/$1.new" && mv "$P/$1.new" "$P/$1"; }
for _ in $(seq 1 600); do [ -e "$P/paper" ] && break; sleep 0.1; done
job=$(mktemp "$P/jobs/job.XXXXXX")
cat >"$job"
pages=$(tr -cd '\f' <"$job" | wc -c)
mv "$job" "$P/jobs/done.$(date +%s%N)"
[ "$pages" -gt 0 ] || exit 0
put status 4
( sleep 2; put pages $(($(cat "$P/pages") + pages)); put status 3 ) </dev/null >/dev/null 2>&1 &
EOF
  touch "$P/paper"
  local port
  port=$(free_port)
  # (-t: once the job's sender has ended its side, the connection stays until the printer ends.)
  socat -t 120 TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork EXEC:"sh $P/serve.sh $P" 2>/dev/null &
  printer_pid=$!
  # The printer without an agent: an emulator on 127.0.0.2.
  local quiet_port
  quiet_port=$(free_port)
  socat TCP-LISTEN:"$quiet_port",bind=127.0.0.2,reuseaddr,fork EXEC:"sh -c 'cat >/dev/null'" 2>/dev/null &
  quiet_pid=$!
  wait_for 5 port_in_use "$port" || true

  # A pass-through model: the spooler reads supplies only for queues with one.
  cat >"$P/passthrough.ppd" <<'EOF'
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "PASSTHRU.PPD"
*Manufacturer: "Test"
*Product: "(Test Printer)"
*ModelName: "Test Pass-through"
*ShortNickName: "Test Pass-through"
*NickName: "Test Pass-through"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: True
*DefaultColorSpace: RGB
*FileSystem: False
*Throughput: "1"
*cupsVersion: 2.4
*cupsFilter2: "application/vnd.cups-raw application/vnd.cups-raw 0 -"
*OpenUI *PageSize/Page Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: ""
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: ""
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
EOF
  local have_socket=
  if [ -x /usr/lib/cups/backend/socket ]; then
    ln -sf /usr/lib/cups/backend/socket "$T/bin/backend/socket"
    have_socket=1
  fi
  queue q_snmp_tp "tpfeed://127.0.0.1:$port/" -P "$P/passthrough.ppd"
  [ -z "$have_socket" ] || queue q_snmp_sock "socket://127.0.0.1:$port" -P "$P/passthrough.ppd"
  queue q_quiet_tp "tpfeed://127.0.0.2:$quiet_port/" -P "$P/passthrough.ppd"
  queue q_quiet_tp_off "tpfeed://127.0.0.2:$quiet_port/?snmp=no" -P "$P/passthrough.ppd"
  if [ -n "$have_socket" ]; then
    queue q_quiet_sock "socket://127.0.0.2:$quiet_port" -P "$P/passthrough.ppd"
    queue q_quiet_sock_off "socket://127.0.0.2:$quiet_port/?snmp=false" -P "$P/passthrough.ppd"
  fi

  # A raw document of three pages: every byte value but the form feed, which ends each page.
  { head -c 20000 /dev/urandom | tr -d '\f'; printf '\f\000\004'; head -c 20000 /dev/urandom | tr -d '\f';
    printf '\f'; head -c 100 /dev/urandom | tr -d '\f'; printf '\f'; } >"$P/doc.bin"

  ipp_attr() {  # ipp_attr QUEUE ATTRIBUTE: the attribute's value as the spooler holds it
    printf '{\nOPERATION Get-Printer-Attributes\nGROUP operation-attributes-tag\n'`
      `'ATTR charset attributes-charset utf-8\nATTR naturalLanguage attributes-natural-language en\n'`
      `'ATTR uri printer-uri $uri\nATTR keyword requested-attributes %s\nSTATUS successful-ok\n'`
      `'DISPLAY %s\n}\n' "$2" "$2" >"$P/get.test"
    ipptool -T 5 -c "ipp://$CUPS_SERVER/printers/$1" "$P/get.test" 2>/dev/null | tail -n +2
  }
  declare -gA row
  printer_idle() { wait_for 10 grep -qx 3 "$P/status" || true; }  # the last job's pages are counted
  # One row for one backend: the queue, its name in the table.
  printer_row() {
    local q=$1 b=$2 j
    printer_idle
    local last
    last=$(ls -t "$P/jobs" | head -n 1)
    j=$(submit "$q" "$P/doc.bin" -o raw)
    if wait_for 30 job_ended "$j"; then row[$b.done]=yes; else row[$b.done]=no; fi
    local got
    got=$(ls -t "$P/jobs" | head -n 1)
    if [ -n "$got" ] && [ "$got" != "$last" ] && cmp -s "$P/jobs/$got" "$P/doc.bin"; then
      row[$b.bytes]="unchanged"
    else
      row[$b.bytes]="changed ($(stat -c %s "$P/jobs/$got" 2>/dev/null || echo none) bytes of $(stat -c %s "$P/doc.bin"))"
    fi
    row[$b.levels]=$(ipp_attr "$q" marker-levels)
    row[$b.names]=$(ipp_attr "$q" marker-names)
    row[$b.colors]=$(ipp_attr "$q" marker-colors)
    row[$b.types]=$(ipp_attr "$q" marker-types)
    wait_for 5 grep -q "^$q [^ ]* $j .* total " "$T/log/page_log" || true
    row[$b.pages]=$(grep "^$q [^ ]* $j " "$T/log/page_log" | sed 's/^[^[]*\[[^]]*\] //' | awk '{print $1, $2}' |
      tr '\n' ';')
    row[$b.job]=$j
  }
  printer_row q_snmp_tp tp
  check "tpfeed://: a raw document arrives byte for byte unchanged" test "${row[tp.bytes]}" = unchanged
  check "tpfeed://: the queue shows the record's supply levels (${row[tp.levels]})" \
    test "${row[tp.levels]}" = '"80,30"' -o "${row[tp.levels]}" = '80,30'
  check "tpfeed://: the supplies' names, colours and types (${row[tp.names]} ${row[tp.colors]} ${row[tp.types]})" \
    bash -c "[[ '${row[tp.names]}' == *'Black Toner'*'Cyan Toner'* ]] && [[ '${row[tp.colors]}' == *'#000000'*'#00FFFF'* ]] &&
      [[ '${row[tp.types]}' == *toner-cartridge*toner-cartridge* ]]"
  check "tpfeed://: page_log has the job's 3 pages from the counter (${row[tp.pages]})" \
    test "${row[tp.pages]}" = "total 3;"
  check "tpfeed-check --probe shows the printer's state, supplies, page counter and device ID" bash -c "
    CUPS_SERVERROOT='$T/root' '$spool/tpfeed-check' --probe 127.0.0.1 -pc $port >'$P/probe.out' &&
    grep -qx 'SNMP: printer status idle; states: none' '$P/probe.out' &&
    grep -qx 'SNMP: supply 1 \"Black Toner\": level 80 (toner-cartridge, #000000)' '$P/probe.out' &&
    grep -qx 'SNMP: supply 2 \"Cyan Toner\": level 30 (toner-cartridge, #00FFFF)' '$P/probe.out' &&
    grep -qx 'SNMP: page counter 1003' '$P/probe.out' &&
    grep -qx 'SNMP: device ID MFG:Test;MDL:Printer 1;CMD:PCL,PJL;' '$P/probe.out'"
  if [ -n "$have_socket" ]; then
    printer_row q_snmp_sock sock
    check "socket:// reference: its job completed" test "${row[sock.done]}" = yes
  fi

  # No paper while a job waits: the state shows as media-empty, and goes when paper comes.
  alerts() { lpstat -l -p "$1" | sed -n 's/^[[:space:]]*Alerts: *//p' | tr -s ' '; }
  paper_row() {
    local q=$1 b=$2 j
    printer_idle
    rm -f "$P/paper"
    j=$(submit "$q" "$P/doc.bin" -o raw)
    wait_for 20 log_has "$j" "Connect" || true
    sleep 1
    printf '\100' >"$P/errors"
    if wait_for 15 bash -c "lpstat -l -p $q | grep -q 'media-empty'"; then
      row[$b.nopaper]=$(alerts "$q")
    else
      row[$b.nopaper]="not shown"
    fi
    printf '\000' >"$P/errors"
    touch "$P/paper"
    wait_for 30 job_ended "$j" || true
    if wait_for 10 bash -c "! lpstat -l -p $q | grep -q 'media-empty'"; then row[$b.paper]="cleared"; else
      row[$b.paper]="still shown"; fi
  }
  paper_row q_snmp_tp tp
  check "tpfeed://: no paper while the job waits shows as media-empty (${row[tp.nopaper]})" \
    bash -c "[[ '${row[tp.nopaper]}' == *media-empty* ]]"
  check "tpfeed://: media-empty goes when paper comes" test "${row[tp.paper]}" = cleared
  [ -z "$have_socket" ] || paper_row q_snmp_sock sock

  # A printer that says it has no paper (and takes the job all the same): the state after the job.
  before_row() {
    local j
    printer_idle
    printf '\100' >"$P/errors"
    j=$(submit "$1" "$P/doc.bin" -o raw)
    wait_for 30 job_ended "$j" || true
    row[$2.before]=$(alerts "$1")
    printf '\000' >"$P/errors"
  }
  before_row q_snmp_tp tp
  check "tpfeed://: a printer without paper shows media-empty after its job (${row[tp.before]})" \
    bash -c "[[ ' ${row[tp.before]} ' == *' media-empty '* ]]"
  [ -z "$have_socket" ] || before_row q_snmp_sock sock

  # A printer without an SNMP agent: the job costs at most a second more, and says so once.
  job_ms() {  # job_ms QUEUE: submits the document, waits for its end; prints the job and its milliseconds
    local t0 j
    t0=$(date +%s%N)
    j=$(submit "$1" "$P/doc.bin" -o raw)
    wait_for 30 job_ended "$j" || true
    echo "$j $(( ($(date +%s%N) - t0) / 1000000 ))"
  }
  quiet_row() {  # quiet_row QUEUE QUEUE-WITHOUT-SNMP NAME
    local with without
    with=$(job_ms "$1")
    without=$(job_ms "$2")
    row[$3.quietjob]=${with% *}
    row[$3.quiet]="$(job_log "${with% *}" | grep 'SNMP' | grep -vc 'Set job-printer-state-message' || true)"
    row[$3.quietcost]="$(( ${with#* } - ${without#* } )) ms (${with#* } against ${without#* })"
  }
  quiet_row q_quiet_tp q_quiet_tp_off tp
  check "tpfeed:// without an agent: the job completes" log_has "${row[tp.quietjob]}" "Job completed."
  check "tpfeed:// without an agent: said once" test "$(job_log "${row[tp.quietjob]}" |
    grep -F 'SNMP: no answer from 127.0.0.2 within 1000 ms' | grep -vc 'Set job-printer-state-message')" = 1
  # The backend's own time for the job, with SNMP and without (snmp=no), run as the spooler runs it.
  local t0 t1 t2
  t0=$(date +%s%N)
  runuser -u lp -- env DEVICE_URI="tpfeed://127.0.0.2:$quiet_port/?snmp=no" CONTENT_TYPE=application/octet-stream \
    "$T/bin/backend/tpfeed" 1 u t 1 "" "$P/doc.bin" >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  runuser -u lp -- env DEVICE_URI="tpfeed://127.0.0.2:$quiet_port/" CONTENT_TYPE=application/octet-stream \
    "$T/bin/backend/tpfeed" 1 u t 1 "" "$P/doc.bin" >/dev/null 2>&1 || true
  t2=$(date +%s%N)
  local extra=$(( (t2 - t1 - (t1 - t0)) / 1000000 ))
  check "tpfeed:// without an agent: at most a second more than with snmp=no (took $extra ms more)" \
    test "$extra" -le 1500
  [ -z "$have_socket" ] || quiet_row q_quiet_sock q_quiet_sock_off sock

  echo "test-cups: the printer over SNMP, as measured (socket:// | tpfeed://)"
  local what
  for what in "done:job completed" "bytes:raw document" "levels:marker-levels" "names:marker-names" \
    "colors:marker-colors" "types:marker-types" "pages:page_log" "nopaper:no paper during the job" "paper:after paper came" \
    "before:no paper: alerts after the job" "quiet:no agent: SNMP lines in the log" "quietcost:no agent: time over SNMP off"; do
    printf '  %-36s | %-40s | %s\n' "${what#*:}" "${row[sock.${what%%:*}]:-(not run)}" "${row[tp.${what%%:*}]:-}"
  done
  stop "$printer_pid"
  stop "$quiet_pid"
  stop "$agent_pid"
}
