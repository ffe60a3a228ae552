#!/usr/bin/env bash
# The command line's threads under ThreadSanitizer: a scan with its progress
# line and live results, and a deep recovery (scan, then the writer's
# worker). Any report of a data race fails the test.
set -u
cli=$1
fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
fail=0
xz -dc "$fixtures/demo_card.img.xz" > "$work/demo.img"
xz -dc "$fixtures/planted.img.xz" > "$work/planted.img"
run() {  # NAME command...
  local name=$1
  shift
  if "$@" > /dev/null 2> "$work/err"; then
    echo "ok   $name"
  else
    echo "FAIL $name (exit $?)"
    cat "$work/err"
    fail=1
  fi
}
run scan-demo "$cli" scan "$work/demo.img"
run recover-deep-demo "$cli" recover "$work/demo.img" --to "$work/out1" --deep
run recover-deep-planted "$cli" recover "$work/planted.img" --to "$work/out2" --deep --quiet
exit $fail
