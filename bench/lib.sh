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
