#!/usr/bin/env bash
# Costs of one job apart from its throughput (bench/transfer.sh measures that): the wall time and
# the instructions of a 1-byte job with -pc, side by side with the two peers (socat, the spooler's
# standalone socket backend); the printcap lookup with the entry last in a 10,000-entry printcap;
# and the CPU time a job uses while it waits about 10 seconds in a poll, in a delay-trigger pause
# and in the pauses between connection attempts (should be about 0). Everything goes to loopback.
# Not a test: run it by hand.
#   bench/job.sh [BUILD_DIR]      (default: build; RUNS=200 jobs per wall-time figure)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-200}
backend=/usr/lib/cups/backend/socket
for p in tpfeed tpfeed_t; do
  [ -x "$build/$p" ] || { echo "no $build/$p: build first (cmake -S . -B $build -G Ninja && cmake --build $build)" >&2; exit 2; }
done
prog=$(realpath "$build/tpfeed")
prog_t=$(realpath "$build/tpfeed_t")

need=()
command -v socat >/dev/null || need+=(socat)
command -v valgrind >/dev/null || need+=(valgrind)
command -v perf >/dev/null || need+=(linux-perf)
[ -x "$backend" ] || need+=(cups)
need_packages ${need[@]+"${need[@]}"}
start_workdir
cd "$work"

start_sink  # the loopback sink that every sender writes to
printf 'x' >one

now_ns() { date +%s%N; }
# Mean wall time in milliseconds of $runs runs of the command (input: the 1-byte file).
wall_ms() {
  local t0 t1
  t0=$(now_ns)
  for _ in $(seq "$runs"); do "$@" <one >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }; done
  t1=$(now_ns)
  awk -v a="$t0" -v b="$t1" -v n="$runs" 'BEGIN { printf "%.3f", (b - a) / n / 1e6 }'
}
# Instructions of one run, counted by callgrind (children not followed).
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" <one >/dev/null 2>"$work/vg" || true
  sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/vg" | tail -1
}

echo "== 1-byte job ($runs runs each; instructions from callgrind)"
printf "%-34s %12s %16s\n" "sender" "wall ms/job" "instructions"
declare -A W I
row() {
  local label=$1; shift
  W[$label]=$(wall_ms "$@")
  I[$label]=$(instructions "$@")
  printf "%-34s %12s %16s\n" "$label" "${W[$label]}" "${I[$label]}"
}
row "tpfeed -pc" "$prog" 127.0.0.1 bench -pc "$port"
row "socat" socat -u - "TCP:127.0.0.1:$port"
export DEVICE_URI="socket://127.0.0.1:$port"  # read by the socket backend only
row "socket backend" "$backend" 1 user title 1 "" "$work/one"
for p in "socat" "socket backend"; do
  awk -v p="$p" -v w="${W["tpfeed -pc"]}" -v pw="${W[$p]}" -v i="${I["tpfeed -pc"]}" -v pi="${I[$p]}" \
    'BEGIN { printf "tpfeed vs %-15s wall x%.2f, instructions x%.2f\n", p, w / pw, i / pi }'
done

echo
echo "== printcap lookup: the entry last of 10,000 entries"
for i in $(seq 1 9999); do
  printf 'p%d|printer %d:\\\n\t:lp=p%d:tpfd_n=10.0.0.1:tpfd_p=9100:tpfd_ld=keep:tpfd_q=disable:\n' "$i" "$i" "$i"
done >printcap
printf 'last|the last one:\\\n\t:lp=last:tpfd_n=127.0.0.1:tpfd_p=%d:\n' "$port" >>printcap
size=$(stat -c %s printcap)
one_entry=$(wall_ms "$prog_t" 127.0.0.1 bench -pc "$port")
with_lookup=$(wall_ms "$prog_t" last bench)
i_pc=$(instructions "$prog_t" 127.0.0.1 bench -pc "$port")
i_lookup=$(instructions "$prog_t" last bench)
awk -v s="$size" -v a="$one_entry" -v b="$with_lookup" -v ia="$i_pc" -v ib="$i_lookup" 'BEGIN {
  printf "printcap of %d bytes: job %.3f ms with the lookup, %.3f ms with -pc: lookup %.3f ms, %.1f million instructions\n",
         s, b, a, b - a, (ib - ia) / 1e6 }'

echo
echo "== CPU time while a job waits about 10 seconds (task-clock from perf)"
# CPU milliseconds of a command (with its children). The jobs that fail or are stopped keep their
# logs, so those are put into the work folder.
cpu_of() {
  perf stat -x, -e task-clock -o "$work/perf" -- "$@" <"$work/input" >/dev/null 2>&1 || true
  local ms
  ms=$(awk -F, '/task-clock/ { print $1 }' "$work/perf")
  printf "%-44s %10.1f ms CPU\n" "$label" "$ms"
}
# A poll that is never answered: the drain (1 s), then 10 s of silence; stopped after 11 s.
label="poll: 10 s without an answer"
printf 'a\n' >input
cpu_of timeout -s KILL 11 "$prog" 127.0.0.1 bench -pc "$port" "lognm=$work/poll.log" ps=? pr=OK pi=-10
# Two delay triggers: two pauses of 5 seconds.
label="delay triggers: 2 pauses of 5 s"
printf 'a~b~c\n' >input
cpu_of "$prog" 127.0.0.1 bench -pc "$port" dd=~
# A port where nothing listens, four retries: pauses of 1, 2, 3 and 4 seconds.
closed=$(( port + 1 ))
while (exec 3<>"/dev/tcp/127.0.0.1/$closed") 2>/dev/null; do closed=$(( closed + 1 )); done
label="connect pauses: 1+2+3+4 s"
cpu_of "$prog" 127.0.0.1 bench -pc "$closed" "lognm=$work/pauses.log" retry=4
label="for scale: the 1-byte job"
printf 'x' >input
cpu_of "$prog" 127.0.0.1 bench -pc "$port"
