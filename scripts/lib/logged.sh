# logged CMD...: runs CMD with its output kept aside; when it fails, prints the
# end of that output, so a failing side build says why instead of nothing.
logged() {
  local log rc=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" != 0 ]; then
    tail -n 80 "$log"
    echo "failed (exit $rc): $*" >&2
  fi
  rm -f "$log"
  return "$rc"
}
