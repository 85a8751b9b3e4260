# Shared by the benchmark scripts (sourced): installs missing packages, and gives a scratch folder
# that is removed, with the sink process, when the script ends.

# need_packages PKG...: installs the packages with apt-get (as root), or stops the script.
need_packages() {
  [ $# -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
  else
    echo "missing packages (run as root to install them): $*" >&2
    exit 2
  fi
}

# start_workdir: sets $work to a new folder under /tmp; the sink started into $sink_pid is stopped
# and the folder removed at exit.
start_workdir() {
  work=$(mktemp -d /tmp/tpfeed-bench-XXXXXX)
  sink_pid=
  trap 'if [ -n "$sink_pid" ]; then kill "$sink_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
}

# start_sink [PROGRAM]: starts a sink on a free-looking port of 127.0.0.1, taking every connection
# and throwing the bytes away: socat, or PROGRAM PORT (bench/sink.cc); sets $port and $sink_pid
# (stopped at exit), and stops the script if it cannot listen.
start_sink() {
  port=$(( 20000 + RANDOM % 20000 ))
  if [ $# -gt 0 ]; then
    "$1" "$port" >/dev/null &
  else
    socat -u "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" OPEN:/dev/null &
  fi
  sink_pid=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  kill -0 "$sink_pid" 2>/dev/null || { echo "the sink could not listen on port $port; run again" >&2; exit 1; }
}
