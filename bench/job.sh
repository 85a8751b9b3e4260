#!/usr/bin/env bash
# Costs of one job apart from its throughput (bench/transfer.sh measures that): the wall time and
# the instructions of a 1-byte job with -pc, side by side with the two peers (socat, the spooler's
# standalone socket backend); the printcap lookup with the entry last in a 10,000-entry printcap,
# and the peak resident memory of a job with -pc and with that lookup; and the CPU time a job uses
# while it waits about 10 seconds in a poll, in a delay-trigger pause and in the pauses between
# connection attempts (should be about 0). With a second build folder, the lookup and the memory
# are also measured for its tpfeed, the jobs of both builds taking turns. Everything goes to
# loopback. Not a test: run it by hand.
#   bench/job.sh [BUILD_DIR [BEFORE_BUILD_DIR]]   (default: build; RUNS=200 jobs per wall-time figure)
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
before_t=
if [ -n "${2:-}" ]; then
  [ -x "$2/tpfeed_t" ] || { echo "no $2/tpfeed_t" >&2; exit 2; }
  before_t=$(realpath "$2/tpfeed_t")
fi

need=()
command -v socat >/dev/null || need+=(socat)
command -v valgrind >/dev/null || need+=(valgrind)
command -v perf >/dev/null || need+=(linux-perf)
[ -x /usr/bin/time ] || need+=(time)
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
# The jobs with -pc and with the lookup take turns (and those of the build before, if given); the
# lookup's cost is the difference of the mean wall times.
declare -A LT=()
lookup_job() {
  local label=$1 t0 t1; shift
  t0=$(now_ns)
  "$@" <one >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  t1=$(now_ns)
  LT[$label]=$(( ${LT[$label]:-0} + t1 - t0 ))
}
builds=("after|$prog_t")
[ -z "$before_t" ] || builds+=("before|$before_t")
for _ in $(seq "$runs"); do
  for b in "${builds[@]}"; do
    lookup_job "${b%%|*} -pc" "${b#*|}" 127.0.0.1 bench -pc "$port"
    lookup_job "${b%%|*} lookup" "${b#*|}" last bench
  done
done
# Peak resident memory in kB (/usr/bin/time): the median of 9 runs.
peak_kb() {
  for _ in $(seq 9); do
    /usr/bin/time -f %M -o "$work/rss" "$@" <one >/dev/null 2>&1 || true
    cat "$work/rss"
  done | sort -n | sed -n 5p
}
for b in "${builds[@]}"; do
  l=${b%%|*}
  p=${b#*|}
  i_pc=$(instructions "$p" 127.0.0.1 bench -pc "$port")
  i_lookup=$(instructions "$p" last bench)
  awk -v l="$l" -v s="$size" -v a="${LT["$l -pc"]}" -v b="${LT["$l lookup"]}" -v n="$runs" -v ia="$i_pc" -v ib="$i_lookup" 'BEGIN {
    printf "%-6s printcap of %d bytes: job %.3f ms with the lookup, %.3f ms with -pc: lookup %.3f ms, %.1f million instructions\n",
           l, s, b / n / 1e6, a / n / 1e6, (b - a) / n / 1e6, (ib - ia) / 1e6 }'
  echo "$l peak RSS: $(peak_kb "$p" 127.0.0.1 bench -pc "$port") kB with -pc, $(peak_kb "$p" last bench) kB with the lookup"
done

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
