#!/usr/bin/env bash
# Saved scans from the command line: a scan saved at its end comes back
# without reading; a scan stopped with Ctrl-C and --save continues where it
# stopped and ends with the results of an uninterrupted scan; saves are
# listed, deleted, and a damaged one gives a fresh scan, never a crash.
set -u
cli=$1
fixtures=$2
work=$(mktemp -d)
here=$(cd "$(dirname "$0")" && pwd)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
fail=0
bad() { echo "FAIL $1"; fail=1; }
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$@"; }
partitions() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print([(p['fsName'], p['fileCount'], p['startLba']) for p in d['partitions']])" "$1"; }

xz -dc "$fixtures/ntfs_noboot.img.xz" > "$work/disk.img"
before=$(sha256sum < "$work/disk.img")

# A whole scan, the reference.
"$cli" scan "$work/disk.img" --json --quiet > "$work/whole.json" 2>/dev/null </dev/null || bad "whole scan: exit $?"

# Saved at the end, then continued: nothing is read again.
"$cli" scan "$work/disk.img" --save --json --quiet > "$work/saved.json" 2>/dev/null </dev/null || bad "scan --save: exit $?"
[ "$(json "$work/saved.json" "d['savedTo'] != ''")" = True ] || bad "scan --save: no savedTo"
"$cli" saves --json > "$work/saves.json" || bad "saves: exit $?"
[ "$(json "$work/saves.json" "len(d['saves'])")" = 1 ] || bad "saves: not one save listed"
"$cli" resume 1 --json --quiet > "$work/resumed.json" 2>/dev/null </dev/null || bad "resume 1: exit $?"
[ "$(json "$work/resumed.json" "d['scanReads']['total']")" = 0 ] || bad "resume 1: chunks read again"
[ "$(partitions "$work/resumed.json")" = "$(partitions "$work/whole.json")" ] || bad "resume 1: other results"
# scan --resume takes the same save; recover --resume copies from it.
"$cli" scan "$work/disk.img" --resume --json --quiet > "$work/again.json" 2>/dev/null </dev/null || bad "scan --resume: exit $?"
[ "$(json "$work/again.json" "d['scanReads']['total']")" = 0 ] || bad "scan --resume: chunks read again"
"$cli" recover "$work/disk.img" --resume --to "$work/out" --quiet > /dev/null 2>&1 </dev/null || bad "recover --resume: exit $?"
[ "$(find "$work/out" -type f | wc -l)" -ge 300 ] || bad "recover --resume: fewer than 300 files"

# Stopped half-way with Ctrl-C: saved, then only the rest is read. The
# image is served slowly through FUSE (skipped without root and /dev/fuse).
"$cli" saves delete 1 > /dev/null || bad "saves delete: exit $?"
[ "$(json <("$cli" saves --json) "len(d['saves'])")" = 0 ] || bad "saves delete: still listed"
whole_reads=$(json "$work/whole.json" "d['scanReads']['total']")
if [ "$(id -u)" = 0 ] && [ -e /dev/fuse ] && /usr/bin/python3 -c "import fusepy" 2>/dev/null; then
  mkdir "$work/mnt"
  /usr/bin/python3 "$here/../../tools/faultfs.py" "$work/disk.img" "$work/mnt" --rate 10 2>/dev/null &
  fs=$!
  for _ in $(seq 100); do [ -e "$work/mnt/disk" ] && break; sleep 0.05; done
  "$cli" scan "$work/mnt/disk" --save --json --quiet > "$work/stopped.json" 2>/dev/null </dev/null &
  pid=$!
  # Ctrl-C once some 40 of the 100 MiB were served, however busy the machine is.
  for _ in $(seq 600); do
    served=$(python3 -c "import re,sys; m=re.search(r'bytes\D*(\d+)', open(sys.argv[1]).read()); print(m.group(1) if m else 0)" "$work/mnt/control" 2>/dev/null || echo 0)
    [ "${served:-0}" -ge 41943040 ] && break
    sleep 0.1
  done
  kill -INT $pid
  wait $pid
  rc=$?
  [ $rc = 130 ] || bad "scan stopped with Ctrl-C: exit $rc, not 130"
  "$cli" resume 1 --json --quiet > "$work/rest.json" 2>/dev/null </dev/null || bad "resume after Ctrl-C: exit $?"
  read_again=$(json "$work/rest.json" "d['scanReads']['total']")
  [ "$read_again" -gt 0 ] && [ "$read_again" -lt "$whole_reads" ] || bad "resume after Ctrl-C: read $read_again of $whole_reads chunks"
  [ "$(partitions "$work/rest.json")" = "$(partitions "$work/whole.json")" ] || bad "resume after Ctrl-C: other results"
  umount "$work/mnt" 2>/dev/null || fusermount -u "$work/mnt" 2>/dev/null
  wait $fs 2>/dev/null
  "$cli" saves delete 1 > /dev/null || bad "saves delete: exit $?"
else
  echo "SKIP Ctrl-C part: needs root, /dev/fuse and python3-fusepy"
fi
"$cli" scan "$work/disk.img" --save --quiet > /dev/null 2>&1 </dev/null || bad "scan --save: exit $?"

# A damaged save: a message, a fresh scan, the same results.
save=$(json <("$cli" saves --json) "d['saves'][0]['dataFile']")
head -c 3000 "$save" > "$work/cut" && cp "$work/cut" "$save"
"$cli" resume 1 --json > "$work/damaged.json" 2> "$work/damaged.err" </dev/null || bad "damaged save: exit $?"
grep -q "could not be loaded" "$work/damaged.err" || bad "damaged save: no message"
[ "$(json "$work/damaged.json" "d['scanReads']['total']")" = "$whole_reads" ] || bad "damaged save: not scanned afresh"
[ "$(partitions "$work/damaged.json")" = "$(partitions "$work/whole.json")" ] || bad "damaged save: other results"
"$cli" resume 7 > /dev/null 2>&1; [ $? = 2 ] || bad "resume of a save that is not there: not exit 2"

[ "$(sha256sum < "$work/disk.img")" = "$before" ] || bad "the image was written"
[ $fail = 0 ] && echo "scan saves: all passed"
exit $fail
