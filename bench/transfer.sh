#!/usr/bin/env bash
# Throughput of the data transfer: sends 256 MiB to a discarding loopback sink with tpfeed in
# binary and in text mode, on random bytes (a line end every 256 bytes on average) and on short-line
# text (base64 in lines of 76 characters, a line end every 77 bytes), and in trigger mode on the
# short lines (text with a poll trigger byte that the data never holds, so it measures the trigger
# reader alone); with two peers on the random bytes as references (socat, and the spooler's
# standalone socket backend).
#
# Text against binary mode is measured in pairs: each round sends the same input in binary mode and
# in the other mode back to back, binary first in one round and second in the next, and the wall
# time ratio of each pair is kept; the script prints the median of those ratios and their spread
# (the middle half, and the lowest and highest). Pairs cancel most of what a shared machine adds,
# which moves every run of a round alike; the medians of the single senders are given as well
# (MiB/s, CPU and user seconds per GiB, peak resident memory): the user time is the sender's own
# work, the rest of its CPU time the kernel copying the bytes. The sink takes the bytes without
# copying them out (bench/sink.cc, built here), so that it is not what limits the senders.
#
# With a second build folder its tpfeed runs in the same rounds as "before", in pairs of its own.
# With CALLGRIND=1 the instructions of a 16 MiB job of each kind are counted first (valgrind).
# Ends with the same figures as markdown tables. Not a test: run it by hand, inside a private
# network namespace if other loopback traffic is about.
#   bench/transfer.sh [BUILD_DIR [BEFORE_BUILD_DIR]]      (default: build; ROUNDS=15, JOBS=200)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
build=${1:-build}
prog=$build/tpfeed
[ -x "$prog" ] || { echo "no $prog: build first (cmake -S . -B $build -G Ninja && cmake --build $build)" >&2; exit 2; }
before=${2:+$2/tpfeed}
[ -z "$before" ] || [ -x "$before" ] || { echo "no $before" >&2; exit 2; }

backend=/usr/lib/cups/backend/socket
rounds=${ROUNDS:-15}
jobs=${JOBS:-200}
need=()
command -v socat >/dev/null || need+=(socat)
command -v c++ >/dev/null || need+=(g++)
[ -x /usr/bin/time ] || need+=(time)
[ -x "$backend" ] || need+=(cups)
[ "${CALLGRIND:-0}" = 0 ] || command -v valgrind >/dev/null || need+=(valgrind)
need_packages ${need[@]+"${need[@]}"}
start_workdir

# SINK=socat: socat as the sink instead (it copies every byte out, 8 KiB a read, and limits the
# faster senders).
sink=${SINK:-fast}
[ "$sink" = socat ] || c++ -O2 -std=c++20 -o "$work/sink" bench/sink.cc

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

if [ "$sink" = socat ]; then start_sink; else start_sink "$work/sink"; fi  # the sink every sender writes to

# The builds: "tpfeed" (and "before").
whos=(tpfeed)
declare -A program=([tpfeed]=$prog)
if [ -n "$before" ]; then
  whos=(before tpfeed)
  program[before]=$before
fi
# The pairs: the input's name, its data file, and the mode sent against binary mode.
pairs=("random bytes|random|text" "short lines|lines|text" "short lines|lines|trigger")

if [ "${CALLGRIND:-0}" != 0 ]; then
  head -c $((16 * 1024 * 1024)) "$work/random" >"$work/random16"
  head -c $((16 * 1024 * 1024)) "$work/lines" >"$work/lines16"
  echo "== instructions of a 16 MiB job (callgrind, user space)"
  for who in "${whos[@]}"; do
    for row in "random bytes, binary|random16|-text" "random bytes, text|random16|" \
                "short lines, binary|lines16|-text" "short lines, text|lines16|" "short lines, trigger|lines16|pt=~"; do
      IFS='|' read -r name data words <<<"$row"
      valgrind --tool=callgrind --callgrind-out-file=/dev/null "${program[$who]}" 127.0.0.1 bench -pc "$port" \
        ${words:+"$words"} <"$work/$data" >/dev/null 2>"$work/vg" || { echo "$who $name failed" >&2; exit 1; }
      awk -v w="$who" -v n="$name" '/Collected :/ { printf "%-8s %-24s %8.2f M\n", w, n, $NF / 1e6 }' "$work/vg" |
        tee -a "$work/instructions"
    done
  done
  echo
fi

# Runs one sender with the data file DATA (random or lines) on standard input and appends
# "label|wall|user|sys|rss_kb" to $work/runs; sets $wall. The times come from the shell's own clock,
# in milliseconds (/usr/bin/time, which gives the peak memory, prints hundredths).
TIMEFORMAT='%3R %3U %3S'
measure() {
  local label=$1 data=$work/$2
  shift 2
  { time /usr/bin/time -f "%M" -o "$work/rss" "$@" <"$data" >/dev/null 2>"$work/err"; } 2>"$work/time" || {
    echo "$label failed:" >&2; tail -5 "$work/err" >&2; return 1; }
  read -r wall _ <"$work/time"
  echo "$label|$(tr ' ' '|' <"$work/time")|$(cat "$work/rss")" >>"$work/runs"
}
# A tpfeed job of build WHO in mode MODE (binary, text, trigger) on DATA.
job() {
  local who=$1 mode=$2 data=$3 name=$4
  local words=(-text)
  case $mode in text) words=() ;; trigger) words=("pt=~") ;; esac
  measure "$who $mode, $name" "$data" "${program[$who]}" 127.0.0.1 bench -pc "$port" -ld \
    "lognm=$work/$who-$mode-$data.log" ${words[@]+"${words[@]}"}
}

: >"$work/runs"
: >"$work/pairs"
printf 'x' >"$work/one"
for round in $(seq "$rounds"); do
  i=0
  for who in "${whos[@]}"; do
    for row in "${pairs[@]}"; do
      IFS='|' read -r name data mode <<<"$row"
      # Binary first in one round, second in the next; the pairs and builds take turns as well.
      if (( (round + i) % 2 == 0 )); then
        job "$who" binary "$data" "$name"; b=$wall
        job "$who" "$mode" "$data" "$name"; o=$wall
      else
        job "$who" "$mode" "$data" "$name"; o=$wall
        job "$who" binary "$data" "$name"; b=$wall
      fi
      echo "$who|$mode / binary, $name|$(awk -v o="$o" -v b="$b" 'BEGIN { print (b > 0 ? o / b : 0) }')" >>"$work/pairs"
      i=$((i + 1))
    done
  done
  measure "socat, random bytes" random socat -u - "TCP:127.0.0.1:$port"
  # The backend as the spooler would start it: job, user, title, copies, options, file.
  measure "socket backend, random bytes" random env DEVICE_URI="socket://127.0.0.1:$port" "$backend" 1 user title 1 "" \
    "$work/random"
done

# Median over the rounds of each sender: "label|MiB/s|CPU-s/GiB|user-s/GiB|peak-RSS-MiB".
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
labels=()
for who in "${whos[@]}"; do
  for l in "binary, random bytes" "text, random bytes" "binary, short lines" "text, short lines" \
           "trigger, short lines"; do
    labels+=("$who $l")
  done
done
labels+=("socat, random bytes" "socket backend, random bytes")
: >"$work/table"
for l in "${labels[@]}"; do
  rows=$(awk -F'|' -v l="$l" '$1 == l' "$work/runs")
  wall=$(echo "$rows" | cut -d'|' -f2 | median)
  user=$(echo "$rows" | cut -d'|' -f3 | median)
  cpu=$(echo "$rows" | awk -F'|' '{ print $3 + $4 }' | median)
  rss=$(echo "$rows" | cut -d'|' -f5 | median)
  awk -v l="$l" -v w="$wall" -v c="$cpu" -v u="$user" -v r="$rss" -v m="$size_mib" 'BEGIN {
    if (w <= 0) w = 0.001
    printf "%s|%.0f|%.2f|%.3f|%.1f\n", l, m / w, c * 1024 / m, u * 1024 / m, r / 1024 }' >>"$work/table"
done
# The pairs: "who|pair|median|p25|p75|min|max|n|user binary|user other" (the user times per GiB are
# the senders' medians).
quantile() {  # QUANTILE of the numbers on standard input, interpolated
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END { p = 1 + (NR - 1) * q; i = int(p); f = p - i
    printf "%.3f", (i < NR) ? v[i] + f * (v[i + 1] - v[i]) : v[NR] }'
}
: >"$work/pairtable"
for who in "${whos[@]}"; do
  for row in "${pairs[@]}"; do
    IFS='|' read -r name _ mode <<<"$row"
    pair="$mode / binary, $name"
    r=$(awk -F'|' -v w="$who" -v p="$pair" '$1 == w && $2 == p { print $3 }' "$work/pairs")
    ub=$(awk -F'|' -v l="$who binary, $name" '$1 == l { print $4 }' "$work/table")
    uo=$(awk -F'|' -v l="$who $mode, $name" '$1 == l { print $4 }' "$work/table")
    echo "$who|$pair|$(echo "$r" | quantile 0.5)|$(echo "$r" | quantile 0.25)|$(echo "$r" | quantile 0.75)|$(echo "$r" |
      quantile 0)|$(echo "$r" | quantile 1)|$(echo "$r" | wc -l)|$ub|$uo" >>"$work/pairtable"
  done
done
# Ratios of the senders' medians: "a / b|wall|CPU per GiB|user per GiB" (below 1: a is faster).
ratio() {
  awk -F'|' -v a="$1" -v b="$2" '{ rate[$1] = $2; cpu[$1] = $3; user[$1] = $4 }
    END { if ((a in rate) && (b in rate))
            printf "%s / %s|x%.2f|x%.2f|x%.2f\n", a, b, rate[b] / rate[a], cpu[a] / cpu[b],
                   (user[b] > 0 ? user[a] / user[b] : 0) }' "$work/table"
}
{
  ratio "tpfeed binary, random bytes" "socat, random bytes"
  ratio "tpfeed binary, random bytes" "socket backend, random bytes"
  ratio "tpfeed text, random bytes" "socat, random bytes"
  ratio "tpfeed text, random bytes" "socket backend, random bytes"
  if [ -n "$before" ]; then
    for l in "binary, random bytes" "text, random bytes" "binary, short lines" "text, short lines" "trigger, short lines"; do
      ratio "tpfeed $l" "before $l"
    done
  fi
} >"$work/ratios"

# The 1-byte job: mean wall time of JOBS jobs of each sender, the senders taking turns per job.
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
for p in "socat" "socket backend" ${before:+"before"}; do
  awk -v p="$p" -v a="${T[tpfeed]}" -v b="${T[$p]}" -v n="$jobs" \
    'BEGIN { printf "1-byte job: tpfeed / %s (%d jobs)|x%.2f||\n", p, n, a / b }' >>"$work/ratios"
done

# Plain text first, then the same as markdown.
printf "%-38s %8s %14s %15s %13s   (median of %s rounds)\n" "sender ($size_mib MiB)" "MiB/s" "CPU s per GiB" \
  "user s per GiB" "peak RSS MiB" "$rounds"
awk -F'|' '{ printf "%-38s %8s %14s %15s %13s\n", $1, $2, $3, $4, $5 }' "$work/table"
echo
printf "%-42s %8s %15s %15s   %s\n" "pair, back to back (wall ratio)" "median" "middle half" "lowest-highest" \
  "user s per GiB: binary, other"
awk -F'|' '{ printf "%-42s %8s %7s-%-7s %7s-%-7s   %s, %s   (%d pairs)\n", ($1 == "tpfeed" ? "" : $1 ": ") $2, "x" $3,
             $4, $5, $6, $7, $9, $10, $8 }' "$work/pairtable"
echo
awk -F'|' '{ printf "%-56s wall %s   CPU per GiB %s   user %s\n", $1, $2, $3, $4 }' "$work/ratios"
for l in "tpfeed" "socat" "socket backend" ${before:+"before"}; do
  awk -v l="$l" -v t="${T[$l]}" -v n="$jobs" 'BEGIN { printf "1-byte job, %-16s %8.3f ms per job\n", l, t / n / 1e6 }'
done
grep -h "Transfer complete" "$work"/tpfeed-*.log | sed 's/^/  /'

echo
echo "== markdown ($rounds rounds, sink $sink, $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg))"
echo
if [ -s "$work/instructions" ]; then
  echo "| build | input, mode (16 MiB) | instructions |"
  echo "|---|---|---:|"
  awk '{ w = $1; $1 = ""; n = $0; sub(/^ +/, "", n); sub(/ +[0-9.]+ M$/, "", n); printf "| %s | %s | %s M |\n", w, n, $(NF - 1) }' \
    "$work/instructions"
  echo
fi
echo "| sender ($size_mib MiB) | MiB/s | CPU s per GiB | user s per GiB | peak RSS MiB |"
echo "|---|---:|---:|---:|---:|"
awk -F'|' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$work/table"
echo
echo "| pair, back to back ($rounds pairs, binary first in every other) | wall: median | middle half | lowest to highest | user s per GiB: binary, other |"
echo "|---|---:|---:|---:|---:|"
awk -F'|' '{ printf "| %s%s | **x%.2f** | x%.2f to x%.2f | x%.2f to x%.2f | %s, %s |\n", ($1 == "tpfeed" ? "" : $1 ": "), $2,
             $3, $4, $5, $6, $7, $9, $10 }' "$work/pairtable"
echo
echo "| pair (medians of the senders) | wall | CPU per GiB | user per GiB |"
echo "|---|---:|---:|---:|"
awk -F'|' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4 }' "$work/ratios"
