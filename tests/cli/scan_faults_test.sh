#!/usr/bin/env bash
# Scans of a failing disk (a FUSE file with read errors, root only): the
# sectors read and lost, what was found, and the exit status, per case.
set -u
cli=$1
fixtures=$2
if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ] || ! /usr/bin/python3 -c 'import fusepy' 2>/dev/null; then
  echo "skipped: needs root, /dev/fuse and python3-fusepy"
  exit 77
fi
work=$(mktemp -d)
server=""
cleanup() {
  umount "$work/mnt" 2>/dev/null
  [ -n "$server" ] && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$work/mnt"
xz -dc "$fixtures/fat32_basic.img.xz" > "$work/fat.img"
# The same volume on a 120 MiB disk (15 chunks), for a disk that dies at chunk 6.
cp "$work/fat.img" "$work/big.img" && truncate -s 120M "$work/big.img"
fail=0
C=16384

# case NAME IMAGE FAULTS EXPECTED_RC ANSWER CHECK: CHECK is Python run on the JSON
# output (j) and the progress text (err).
case_() {
  local name=$1 image=$2 faults=$3 want=$4 answer=$5 check=$6
  /usr/bin/python3 "$(dirname "$0")/../../tools/faultfs.py" "$work/$image" "$work/mnt" $faults > "$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 50); do [ -e "$work/mnt/disk" ] && break; sleep 0.1; done
  "$cli" scan "$work/mnt/disk" --json "$answer" > "$work/out.json" 2> "$work/err.txt" </dev/null
  local rc=$?
  "$cli" scan "$work/mnt/disk" "$answer" > /dev/null 2> "$work/bar.txt" </dev/null
  umount "$work/mnt"; wait "$server"; server=""
  if [ "$rc" = "$want" ] && python3 - "$work/out.json" "$work/err.txt" "$work/bar.txt" "$C" <<PY
import json, sys
j = json.load(open(sys.argv[1])); err = open(sys.argv[2]).read(); bar = open(sys.argv[3]).read(); C = int(sys.argv[4])
s = j["sectors"]
fat = [p for p in j["partitions"] if p["startLba"] == 0]
$check
PY
  then echo "ok   $name"; else echo "FAIL $name: exit $rc (wanted $want)"; cat "$work/out.json" "$work/err.txt" "$work/bar.txt"; fail=1; fi
}

case_ clean fat.img "" 0 --no \
  'assert j["complete"] and s["read"] == s["toRead"] == 81920 and s["unreadable"] == 0 and fat, j'
# One bad sector: only that sector is lost, the volume is still found, the
# bar does not end at 100 % and the exit status says the scan is incomplete.
case_ one-bad-sector fat.img "--bad 5000" 3 --no '
assert not j["complete"] and not j["gaveUp"] and s["unreadable"] == 1, s
assert s["read"] + s["unreadable"] == s["toRead"] and fat, j
last = [l for l in bar.replace("\r", "\n").splitlines() if l.startswith("[")][-1]
assert "100.0%" not in last and "Read success: 100%" not in bar.split("Read success")[-1], last'
# A disk that stops answering: asked once, Stop (the answer without a
# terminal); what was read is kept, nothing more is read.
case_ dead-disk big.img "--dead-from $((6 * C))" 3 --no '
assert j["gaveUp"] and not j["complete"] and s["read"] == 6 * C and s["unreadable"] == 8 * C, s
assert err.count("chunks in a row") == 1 and fat, err'
exit $fail
