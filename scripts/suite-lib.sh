# Sourced by the lpd and LPRng suites: their checks and waits, the bytes a printer gets for a job,
# and the check of lprm on a job whose printer has stopped reading. Uses the caller's $T (its
# folder) and counts failed checks in $fails.
fails=0
check() {  # check WHAT COMMAND...: runs the command, says ok or FAILED
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAILED $what"
    fails=$((fails + 1))
  fi
}
# Waits at most $1 seconds (in tenths) until the command succeeds.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
has_size() { [ "$(size_of "$1")" = "$2" ]; }
# The process $1 runs (it is neither gone nor a zombie).
running() { [ -n "$1" ] && [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

# What the printer gets for a job: in text mode every LF followed by CR; the job ends with the mode's
# end byte (form feed, or 0x04 in binary mode) unless it already does.
wire() {  # wire text|binary FILE > OUT
  local end=0c
  [ "$1" = binary ] && end=04
  if [ "$1" = text ]; then sed -z 's/\n/\n\r/g' "$2"; else cat "$2"; fi
  [ "$(tail -c 1 "$2" | od -An -tx1 | tr -d ' ')" = "$end" ] || printf "\\x$end"
}

# check_lprm_of_stalled_job PID CONNS WANT1 WANT2 WANT3 LPRM...: the tpfeed PID sends a job to a
# printer that stopped reading after its first 1 MiB (connection N of the printer in CONNS/conn-N.bin)
# with two more jobs waiting behind it; the command LPRM... cancels it. The spooler starts the next
# job at once; until the cut job's tpfeed has ended no other job of the queue may connect (one
# connection at a time): the printer's connections say when they came. Then the printer has a cut
# prefix of the cancelled job (WANT1, the whole job's bytes) and the next jobs (WANT2, WANT3) whole.
check_lprm_of_stalled_job() {
  local pid=$1 conns=$2 want1=$3 want2=$4 want3=$5
  shift 5
  check "the stalled job's tpfeed runs" test -n "$pid"
  local t0 overlap=0 took_ms log
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  for _ in $(seq 1 100); do
    running "$pid" || break
    [ ! -e "$conns/conn-2.bin" ] || overlap=1
    sleep 0.02
  done
  took_ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  check "lprm ends the stalled job's tpfeed within 1 s (took $took_ms ms, lprm included)" test "$took_ms" -le 1500
  check "the stalled job's tpfeed is gone" eval "! running $pid"
  check "no other job connected while it ran" test "$overlap" = 0
  log=$(grep -l 'job cut after' /tmp/tpfd*.log 2>/dev/null | head -1)
  check "its log ends with the cut, the end of the job not taken by the stalled printer" sh -c "[ -n '$log' ] &&
    tail -n 2 '$log' | head -n 1 | grep -Eq ' Received SIG[A-Z]+ signal: job cut after [0-9]+ bytes$' &&
    tail -n 1 '$log' | grep -Eq 'FATAL ERROR -  Received SIG[A-Z]+ signal: the end of the job did not reach the server'"
  check "the printer got a cut prefix of the cancelled job" \
    sh -c "[ $(size_of "$conns/conn-1.bin") = 1048576 ] && cmp -s -n 1048576 '$want1' '$conns/conn-1.bin'"
  check "the next job follows, whole" wait_for 20 cmp -s "$want2" "$conns/conn-2.bin"
  check "and the one after it" wait_for 20 cmp -s "$want3" "$conns/conn-3.bin"
}
