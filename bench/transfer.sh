#!/usr/bin/env bash
# Throughput of the data transfer: sends 256 MiB to a loopback sink with tpfeed in binary and in
# text mode, on random bytes (a line end every 256 bytes on average) and on short-line text (base64
# in lines of 76 characters, a line end every 77 bytes), and in trigger mode on the short lines
# (text with a poll trigger byte that the data never holds, so it measures the trigger reader
# alone); with two peers on the random bytes as references (socat, and the spooler's standalone
# socket backend). Prints MiB/s, CPU seconds per GiB and peak resident memory side by side: the
# median of ROUNDS runs of each (the senders take turns), then the ratios of the wall times. With a
# second build folder its tpfeed runs in the same rounds as "before", for a before-and-after in one
# run. Not a test: run it by hand, inside a private network namespace if other loopback traffic is
# about.
#   bench/transfer.sh [BUILD_DIR [BEFORE_BUILD_DIR]]      (default: build; ROUNDS=5 by default)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
build=${1:-build}
prog=$build/tpfeed
[ -x "$prog" ] || { echo "no $prog: build first (cmake -S . -B $build -G Ninja && cmake --build $build)" >&2; exit 2; }
before=${2:+$2/tpfeed}
[ -z "$before" ] || [ -x "$before" ] || { echo "no $before" >&2; exit 2; }

backend=/usr/lib/cups/backend/socket
rounds=${ROUNDS:-5}
need=()
command -v socat >/dev/null || need+=(socat)
[ -x /usr/bin/time ] || need+=(time)
[ -x "$backend" ] || need+=(cups)
need_packages ${need[@]+"${need[@]}"}
start_workdir

size_mib=256
# Random bytes, and short-line text (lines of 76 characters, so that text mode converts a line end
# every 77 bytes).
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/random"
set +o pipefail  # the last head stops base64 early, on purpose
head -c $((size_mib * 1024 * 1024 * 3 / 4 + 4096)) /dev/urandom | base64 -w 76 | head -c $((size_mib * 1024 * 1024)) \
  >"$work/lines"
set -o pipefail
for f in random lines; do
  [ "$(stat -c %s "$work/$f")" -eq $((size_mib * 1024 * 1024)) ] || { echo "could not make the data file $f" >&2; exit 1; }
done

start_sink  # the loopback sink that every sender writes to

# Runs one sender with the data file DATA (random or lines) on standard input and appends "label
# wall user sys rss_kb" to $work/runs. The times come from the shell's own clock, in milliseconds
# (/usr/bin/time, which gives the peak memory, prints hundredths: 3 % of a run of 0.3 s).
TIMEFORMAT='%3R %3U %3S'
measure() {
  local label=$1 data=$work/$2; shift 2
  { time /usr/bin/time -f "%M" -o "$work/rss" "$@" <"$data" >/dev/null 2>"$work/err"; } 2>"$work/time" || {
    echo "$label failed:" >&2; tail -5 "$work/err" >&2; return 1; }
  echo "$label $(cat "$work/time") $(cat "$work/rss")" >>"$work/runs"
}

# The tpfeed rows of one build: label prefix, program, log name prefix.
tpfeed_rows() {
  local who=$1 p=$2 log=$work/$3
  measure "$who binary" random "$p" 127.0.0.1 bench -pc "$port" -ld "lognm=$log-binary.log" -text
  measure "$who text" random "$p" 127.0.0.1 bench -pc "$port" -ld "lognm=$log-text.log"
  measure "$who binary, lines" lines "$p" 127.0.0.1 bench -pc "$port" -ld "lognm=$log-binary-lines.log" -text
  measure "$who text, lines" lines "$p" 127.0.0.1 bench -pc "$port" -ld "lognm=$log-text-lines.log"
  measure "$who trigger, lines" lines "$p" 127.0.0.1 bench -pc "$port" -ld "lognm=$log-trigger.log" "pt=~"
}

labels=("tpfeed binary" "tpfeed text" "tpfeed binary, lines" "tpfeed text, lines" "tpfeed trigger, lines"
        "socat" "socket backend")
[ -z "$before" ] || labels+=("before binary" "before text" "before binary, lines" "before text, lines"
                             "before trigger, lines")
: >"$work/runs"
printf 'x' >"$work/one"
for _ in $(seq "$rounds"); do
  [ -z "$before" ] || tpfeed_rows before "$before" before
  tpfeed_rows tpfeed "$prog" tpfeed
  measure "socat" random socat -u - "TCP:127.0.0.1:$port"
  # The backend as the spooler would start it: job, user, title, copies, options, file.
  measure "socket backend" random env DEVICE_URI="socket://127.0.0.1:$port" "$backend" 1 user title 1 "" "$work/random"
done

# Median over the rounds of each sender: "label MiB/s CPU-s/GiB user-s/GiB peak-RSS-MiB" (the user
# time is the sender's own work; the rest of its CPU time is the kernel's copying, which every
# sender pays alike).
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf "%-24s %10s %14s %15s %14s   (median of %s runs)\n" "sender ($size_mib MiB)" "MiB/s" "CPU s per GiB" \
  "user s per GiB" "peak RSS MiB" "$rounds"
for l in "${labels[@]}"; do
  rows=$(awk -v l="$l" '{ n = split(l, w, " "); ok = 1; for (i = 1; i <= n; i++) if ($i != w[i]) ok = 0;
                          if (ok) print $(n + 1), $(n + 2), $(n + 3), $(n + 4) }' "$work/runs")
  wall=$(echo "$rows" | awk '{ print $1 }' | median)
  cpu=$(echo "$rows" | awk '{ print $2 + $3 }' | median)
  user=$(echo "$rows" | awk '{ print $2 }' | median)
  rss=$(echo "$rows" | awk '{ print $4 }' | median)
  awk -v l="$l" -v w="$wall" -v c="$cpu" -v u="$user" -v r="$rss" -v m="$size_mib" 'BEGIN {
    if (w <= 0) w = 0.01
    printf "%-24s %10.1f %14.2f %15.3f %14.1f\n", l, m / w, c * 1024 / m, u * 1024 / m, r / 1024
    printf "%s|%f|%f|%f\n", l, m / w, c * 1024 / m, u * 1024 / m >> "/dev/stderr" }' 2>>"$work/table"
done
# Ratios of the median wall times (below 1: the first is faster), of the CPU time per GiB and of the
# user time per GiB.
ratio() {
  awk -F'|' -v a="$1" -v b="$2" '{ rate[$1] = $2; cpu[$1] = $3; user[$1] = $4 }
    END { if ((a in rate) && (b in rate))
            printf "%-48s wall x%.2f   CPU per GiB x%.2f   user x%.2f\n", a " / " b, rate[b] / rate[a], cpu[a] / cpu[b],
                   (user[b] > 0 ? user[a] / user[b] : 0) }' "$work/table"
}
echo
ratio "tpfeed text" "tpfeed binary"
ratio "tpfeed text, lines" "tpfeed binary, lines"
ratio "tpfeed trigger, lines" "tpfeed binary, lines"
ratio "tpfeed binary" "socat"
ratio "tpfeed binary" "socket backend"
ratio "tpfeed text" "socat"
ratio "tpfeed text" "socket backend"
ratio "tpfeed binary" "before binary"
ratio "tpfeed text" "before text"
ratio "tpfeed text, lines" "before text, lines"
ratio "tpfeed trigger, lines" "before trigger, lines"

# The 1-byte job: mean wall time of JOBS jobs of each sender, the senders taking turns per job.
jobs=${JOBS:-200}
declare -A T=()
one_job() {
  local label=$1 t0 t1; shift
  t0=$(date +%s%N)
  "$@" <"$work/one" >/dev/null 2>&1 || { echo "$label failed" >&2; return 1; }
  t1=$(date +%s%N)
  T[$label]=$(( ${T[$label]:-0} + t1 - t0 ))
}
for _ in $(seq "$jobs"); do
  one_job "tpfeed" "$prog" 127.0.0.1 bench -pc "$port"
  one_job "socat" socat -u - "TCP:127.0.0.1:$port"
  one_job "socket backend" env DEVICE_URI="socket://127.0.0.1:$port" "$backend" 1 user title 1 "" "$work/one"
  [ -z "$before" ] || one_job "before" "$before" 127.0.0.1 bench -pc "$port"
done
echo
for l in "tpfeed" "socat" "socket backend" ${before:+"before"}; do
  awk -v l="$l" -v t="${T[$l]}" -v n="$jobs" 'BEGIN { printf "1-byte job, %-16s %8.3f ms per job (%d jobs)\n", l, t / n / 1e6, n }'
done
for p in "socat" "socket backend" ${before:+"before"}; do
  awk -v p="$p" -v a="${T[tpfeed]}" -v b="${T[$p]}" 'BEGIN { printf "1-byte job: tpfeed / %-16s wall x%.2f\n", p, a / b }'
done
grep -h "Transfer complete" "$work"/tpfeed-*.log | sed 's/^/  /'
