#!/usr/bin/env bash
# kestrun-cli image: a whole copy, a refused rescue map, FIFOs, links and
# devices refused as outputs, a full destination,
# a map that another imaging tool (ddrescue, when installed) continues; as
# root with FUSE, a disk with bad sectors and a stop by Ctrl-C.
set -u
cli=$(readlink -f "$1")
tools=$(dirname "$(readlink -f "$0")")/../../tools
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && { umount "$work/mnt" 2>/dev/null; wait "$server" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; [ -f "$work/err.txt" ] && cat "$work/err.txt"; fail=1; }
# map_check MAP PYTHON: PYTHON sees blocks [(pos, size, status)] and status (pos, char).
map_check() {
  python3 - "$1" <<PY
import sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip() and not l.startswith("#")]
status = lines[0]
blocks = [(int(p, 0), int(s, 0), c) for p, s, c in lines[1:]]
$2
PY
}

head -c $((40 << 20)) /dev/urandom > "$work/src.img"
cd "$work"

# A whole copy: the same bytes, one finished block, statistics beside the image.
"$cli" image src.img --to out.img > out.txt 2> err.txt
rc=$?
if [ $rc = 0 ] && cmp -s src.img out.img && grep -q "Success Rate: 100%" out.img.log &&
   map_check out.img.map 'assert blocks == [(0, 40 << 20, "+")] and status[1] == "+", blocks'; then
  ok whole-copy; else bad "whole-copy (exit $rc)"; fi

# Usage errors.
"$cli" image src.img --to x.img --size 3G > /dev/null 2>&1; rc1=$?
"$cli" image src.img > /dev/null 2>&1; rc2=$?
"$cli" image src.img --to "$work" > /dev/null 2>&1; rc3=$?
if [ $rc1 = 2 ] && [ $rc2 = 2 ] && [ $rc3 = 1 ]; then ok usage; else bad "usage ($rc1 $rc2 $rc3)"; fi

# An image, map or statistics file goes only where nothing or a regular file
# stands: a FIFO, a link or (as root) a device node is refused before any
# file is written beside it, and stays what it is.
mkdir odd && mkfifo odd/fifo.img odd/mapfifo.img.map && ln -s ../src.img odd/link.img
targets="fifo.img link.img mapfifo.img"
[ "$(id -u)" = 0 ] && mknod odd/null.img c 1 3 2>/dev/null && targets="$targets null.img"
rcs="" refused=1
for t in $targets; do
  timeout 60 "$cli" image src.img --to "odd/$t" > /dev/null 2> err.txt; rc=$?
  rcs="$rcs $rc"
  [ $rc = 2 ] && grep -q "will not write odd/$t" err.txt || refused=0
done
if [ $refused = 1 ] && [ -p odd/fifo.img ] && [ -p odd/mapfifo.img.map ] && [ -L odd/link.img ] &&
   [ "$(ls odd | wc -l)" = "$(echo $targets | wc -w)" ] && { [ ! -e odd/null.img ] || [ -c odd/null.img ]; }; then
  ok "odd-targets ($targets)"; else bad "odd-targets (exits$rcs)"; ls -la odd; fi

# A map that does not fit is refused, and the image is left as it was.
printf 'keep me' > kept.img
printf '0x0 ? 1\n0x0 0x200 +\n0x0 0x200 -\n' > kept.img.map
"$cli" image src.img --to kept.img --resume > /dev/null 2> err.txt; rc=$?
if [ $rc = 1 ] && grep -q "rescue map line 3" err.txt && [ "$(cat kept.img)" = "keep me" ]; then
  ok hostile-map; else bad "hostile-map (exit $rc)"; fi

# The image is never the source, whatever path names it; the source stays whole.
cp src.img linked.img && ln linked.img hard.img
sum=$(sha256sum < linked.img)
"$cli" image linked.img --to hard.img > /dev/null 2> err.txt; rc1=$?
"$cli" image linked.img.map --to linked.img > /dev/null 2>&1; rc2=$?
if [ $rc1 = 1 ] && [ $rc2 = 1 ] && [ "$(sha256sum < linked.img)" = "$sum" ]; then
  ok image-is-not-the-source; else bad "image-is-not-the-source ($rc1 $rc2)"; fi

# A resume without its image, or of an image without its map, is refused;
# nothing is thrown away and nothing is reported read that was not.
cp out.img.map lost.img.map
"$cli" image src.img --to lost.img --resume > /dev/null 2> err.txt; rc1=$?
printf 'keep me' > nomap.img
"$cli" image src.img --to nomap.img --resume > /dev/null 2>&1; rc2=$?
if [ $rc1 = 1 ] && [ ! -s lost.img ] && grep -q "missing" err.txt && [ $rc2 = 1 ] && [ "$(cat nomap.img)" = "keep me" ]; then
  ok resume-needs-image-and-map; else bad "resume-needs-image-and-map ($rc1 $rc2)"; fi

# An image shorter than its map says (cut inside a sector, emptied): what
# the map calls read but the image lacks is read again, with a warning,
# and the image ends the source's bytes.
for cut in $((13 << 20 | 100)) 0; do
  cp out.img short.img && cp out.img.map short.img.map && truncate -s $cut short.img
  "$cli" image src.img --to short.img --resume --json > out.txt 2> err.txt; rc=$?
  if [ $rc = 0 ] && [ "$(sha256sum < short.img)" = "$(sha256sum < src.img)" ] &&
     grep -q '"complete": true' out.txt && [ "$(grep -c "is read again" err.txt)" = 1 ] &&
     map_check short.img.map 'assert blocks == [(0, 40 << 20, "+")], blocks'; then
    ok "short-image-read-again ($cut)"; else bad "short-image-read-again ($cut, exit $rc)"; fi
done

# The destination fills up (a file-size limit): imaging stops, says so,
# keeps what was written and the map says what is missing (the 8 MiB
# pieces written whole before the failure).
( ulimit -f 10240; trap '' XFSZ; exec "$cli" image src.img --to full.img ) > /dev/null 2> err.txt; rc=$?
if [ $rc = 1 ] && grep -q "Writing the image file failed" err.txt && grep -q -- "--resume" err.txt &&
   cmp -s -n $((8 << 20)) src.img full.img &&
   map_check full.img.map 'assert blocks == [(0, 8 << 20, "+"), (8 << 20, 32 << 20, "?")], blocks'; then
  ok destination-full; else bad "destination-full (exit $rc)"; fi

# Another imaging tool continues from the same map, and we continue from its.
if command -v ddrescue > /dev/null; then
  if ddrescue -q src.img full.img full.img.map 2> err.txt && cmp -s src.img full.img &&
     "$cli" image src.img --to full.img --resume > /dev/null 2>> err.txt; then
    ok ddrescue-continues; else bad ddrescue-continues; fi
else
  echo "skip ddrescue-continues (no ddrescue)"
fi
# Continued by us after the failure, with the room back.
"$cli" image src.img --to full2.img > /dev/null 2>&1  # a complete one to compare maps with
( ulimit -f 10240; trap '' XFSZ; exec "$cli" image src.img --to part.img ) > /dev/null 2>&1
"$cli" image src.img --to part.img --resume > /dev/null 2> err.txt; rc=$?
if [ $rc = 0 ] && cmp -s src.img part.img; then ok resume-after-full; else bad "resume-after-full (exit $rc)"; fi

if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ] || ! /usr/bin/python3 -c 'import fusepy' 2>/dev/null; then
  echo "skip failing-disk cases: need root, /dev/fuse and python3-fusepy"
  exit $fail
fi
mkdir -p mnt
serve() {
  /usr/bin/python3 "$tools/faultfs.py" "$work/src.img" "$work/mnt" "$@" > server.log 2>&1 &
  server=$!
  for _ in $(seq 50); do [ -e mnt/disk ] && break; sleep 0.1; done
}
unserve() { umount mnt; wait "$server"; server=""; }

# Bad sectors: zeros in the image, exactly those sectors bad in the map, exit 3.
serve --bad 100 --bad 20000-20002 --bad 81919
"$cli" image mnt/disk --to bad.img > out.txt 2> err.txt; rc=$?
if [ $rc = 3 ] && grep -q "Unreadable: 2560 bytes" out.txt && map_check bad.img.map '
badl = sorted((p // 512, s // 512) for p, s, c in blocks if c != "+")
assert badl == [(100, 1), (20000, 3), (81919, 1)] and all(c in "+-" for _, _, c in blocks), blocks' &&
   python3 - <<'PY'
a = open("src.img", "rb").read(); b = open("bad.img", "rb").read()
badset = {100, 20000, 20001, 20002, 81919}
assert len(a) == len(b)
for s in range(len(a) // 512):
    want = bytes(512) if s in badset else a[s * 512:(s + 1) * 512]
    assert b[s * 512:(s + 1) * 512] == want, s
PY
then ok bad-sectors; else bad "bad-sectors (exit $rc)"; fi
if command -v ddrescue > /dev/null; then
  cp bad.img bad2.img; cp bad.img.map bad2.img.map
  if ddrescue -q -r1 mnt/disk bad2.img bad2.img.map 2> err.txt &&
     map_check bad2.img.map 'assert sum(s for p, s, c in blocks if c == "-") == 5 * 512, blocks'; then
    ok ddrescue-retries-our-map; else bad ddrescue-retries-our-map; fi
fi
unserve
# The disk reads again: --resume reads the bad sectors only and ends whole.
serve --log "$work/reads.log"
"$cli" image mnt/disk --to bad.img --resume > /dev/null 2> err.txt; rc=$?
unserve
if [ $rc = 0 ] && cmp -s src.img bad.img && python3 - <<'PY'
n = 0
for line in open("reads.log"):
    f = line.split()
    if len(f) >= 2 and f[0].isdigit():
        n += int(f[1])
# The kernel may read ahead around each request; still far from a second whole copy.
assert 5 * 512 <= n < (2 << 20), n
PY
then ok resume-reads-only-missing; else bad "resume-reads-only-missing (exit $rc)"; cat reads.log | head; fi

# Ctrl-C: the map is written and the message says how to continue.
serve --rate 8
"$cli" image mnt/disk --to int.img > /dev/null 2> err.txt &
pid=$!
for _ in $(seq 100); do [ -s int.img ] && break; sleep 0.1; done
kill -INT $pid; wait $pid; rc=$?
unserve
if [ $rc = 130 ] && grep -q -- "--resume" err.txt && grep -q "Stopping" err.txt &&
   map_check int.img.map 'assert any(c == "?" for _, _, c in blocks), blocks'; then
  ok ctrl-c
elif [ $rc = 0 ] && cmp -s src.img int.img; then
  echo "ok   ctrl-c (imaging ended before the interrupt)"
else bad "ctrl-c (exit $rc)"; fi
# The map names its source: the same image from another device is refused.
"$cli" image src.img --to int.img --resume > /dev/null 2> err.txt; rc=$?
if [ $rc = 1 ] && grep -q "another device" err.txt; then ok map-of-another-device; else bad "map-of-another-device (exit $rc)"; fi
serve
"$cli" image mnt/disk --to int.img --resume > /dev/null 2> err.txt; rc=$?
unserve
if [ $rc = 0 ] && cmp -s src.img int.img; then ok resume-after-ctrl-c; else bad "resume-after-ctrl-c (exit $rc)"; fi
exit $fail
