# Sourced by the shell tests: a work folder of their own (removed at the end)
# that also holds the program's settings and data, and check, which runs a
# command and compares its exit status and output with what is wanted.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
fail=0
check() {  # NAME EXPECTED_RC PATTERN -- command...
  local name=$1 want=$2 pattern=$3
  shift 4
  local out rc
  out=$("$@" 2>&1 </dev/null)
  rc=$?
  if [ "$rc" != "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL $name: exit $rc (wanted $want), output:"
    echo "$out"
    fail=1
  else
    echo "ok   $name"
  fi
}
