#!/usr/bin/env bash
# Wall time of a 1-byte job against the emulator, which closes its end of each connection once the
# job's end arrives: the cost of the end-of-job delivery check on the normal path. Not a test: run it
# by hand, inside a private network namespace if other loopback traffic is about.
#   bench/emu_job.sh [BUILD_DIR]      (default: build; RUNS=200 jobs)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-200}
for p in tpfeed tpfemu; do
  [ -x "$build/$p" ] || { echo "no $build/$p: build first" >&2; exit 2; }
done
prog=$(realpath "$build/tpfeed")
emu=$(realpath "$build/tpfemu")
start_workdir
cd "$work"
"$emu" -w port >/dev/null &
sink_pid=$!
for _ in $(seq 100); do [ -s port ] && break; sleep 0.05; done
port=$(cat port)
printf 'x' >one
t0=$(date +%s%N)
for _ in $(seq "$runs"); do "$prog" 127.0.0.1 bench -pc "$port" <one >/dev/null 2>&1 || { echo "job failed" >&2; exit 1; }; done
t1=$(date +%s%N)
awk -v a="$t0" -v b="$t1" -v n="$runs" 'BEGIN { printf "1-byte job against tpfemu: %.3f ms per job (%d jobs)\n", (b - a) / n / 1e6, n }'
