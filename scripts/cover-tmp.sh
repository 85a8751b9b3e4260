# Sourced by the spooler suites, which run in a mount namespace of their own.
# Covers /tmp with a private one (the mount command given) while a checkout or build folder that
# lives under /tmp stays reachable at its own path: the old /tmp is held aside for a moment and
# each such folder bound back into the new one. The folders to keep are in the array keep_paths.
cover_tmp() {
  local tops=() p hold=""
  for p in "${keep_paths[@]}"; do
    case $p in /tmp/?*) p=${p#/tmp/}; tops+=("/tmp/${p%%/*}") ;; esac
  done
  if [ ${#tops[@]} -gt 0 ]; then
    hold=$(mktemp -d /var/tmp/tpfeed-test-hold.XXXXXX)
    mount --bind /tmp "$hold"
  fi
  "$@"
  for p in "${tops[@]}"; do
    mkdir -p "$p"
    mountpoint -q "$p" || mount --bind "$hold/${p#/tmp/}" "$p"
  done
  if [ -n "$hold" ]; then
    umount "$hold"
    rmdir "$hold"
  fi
}
