#!/usr/bin/env bash
# Throughput of the data transfer: sends one 256 MiB file to a loopback sink with tpfeed in binary
# and in text mode, and with socat as a reference, and prints MiB/s, CPU seconds per GiB and peak
# resident memory side by side. Not a test: run it by hand.
#   bench/transfer.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
prog=$build/tpfeed
[ -x "$prog" ] || { echo "no $prog: build first (cmake -S . -B $build -G Ninja && cmake --build $build)" >&2; exit 2; }

need=()
command -v socat >/dev/null || need+=(socat)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "missing packages (run as root to install them): ${need[*]}" >&2
    exit 2
  fi
fi

work=$(mktemp -d /tmp/tpfeed-bench-XXXXXX)
sink_pid=
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

size_mib=256
# Text-like data (lines of 76 characters) so that text mode converts a line end every 77 bytes.
set +o pipefail  # the last head stops base64 early, on purpose
head -c $((size_mib * 1024 * 1024 * 3 / 4 + 4096)) /dev/urandom | base64 -w 76 | head -c $((size_mib * 1024 * 1024)) \
  >"$work/data"
set -o pipefail
[ "$(stat -c %s "$work/data")" -eq $((size_mib * 1024 * 1024)) ] || { echo "could not make the data file" >&2; exit 1; }

# The sink: accepts each connection on 127.0.0.1 and throws the bytes away.
port=$(( 20000 + RANDOM % 20000 ))
socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" OPEN:/dev/null &
sink_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
kill -0 "$sink_pid" 2>/dev/null || { echo "the sink could not listen on port $port; run again" >&2; exit 1; }

# Runs one sender with the data on standard input; prints "label MiB/s CPU-s/GiB peak-RSS-MiB".
measure() {
  local label=$1; shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" <"$work/data" >/dev/null 2>"$work/err" || {
    echo "$label failed:" >&2; cat "$work/err" >&2; return 1; }
  read -r wall user sys rss_kb <"$work/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss_kb" -v m="$size_mib" 'BEGIN {
    if (w <= 0) w = 0.01
    printf "%-22s %10.1f %14.2f %14.1f\n", l, m / w, (u + s) * 1024 / m, r / 1024 }'
}

printf "%-22s %10s %14s %14s\n" "sender ($size_mib MiB)" "MiB/s" "CPU s per GiB" "peak RSS MiB"
measure "tpfeed binary" "$prog" 127.0.0.1 bench -pc "$port" -ld "lognm=$work/binary.log" -text
measure "tpfeed text" "$prog" 127.0.0.1 bench -pc "$port" -ld "lognm=$work/text.log"
measure "socat" socat -u - "TCP:127.0.0.1:$port"
grep -h "Transfer complete" "$work/binary.log" "$work/text.log" | sed 's/^/  /'
