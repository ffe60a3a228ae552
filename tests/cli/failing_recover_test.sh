#!/usr/bin/env bash
# Recovering from a failing device, end to end: a FUSE file serves a fixture
# with unreadable sectors, or with a read that waits until released, and the
# command line recovers from it. Needs root, /dev/fuse and python3-fusepy.
set -u
cli=$1
fixtures=$2
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ] || ! $py -c 'import fusepy' 2>/dev/null; then
  echo "skipped: needs root, /dev/fuse and python3-fusepy"
  exit 77
fi
work=$(mktemp -d)
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
fail=0
fuse_pid=
mount_disk() {  # IMAGE [faultfs.py options]: serves IMAGE as $work/mnt/disk
  mkdir -p "$work/mnt"
  $py "$here/../../tools/faultfs.py" "$1" "$work/mnt" "${@:2}" & fuse_pid=$!
  for _ in $(seq 200); do [ -e "$work/mnt/disk" ] && return 0; sleep 0.05; done
  echo "FAIL the FUSE disk did not come up"
  exit 1
}
unmount_disk() {
  [ -n "$fuse_pid" ] || return 0
  touch "$work/release"
  umount "$work/mnt" 2>/dev/null || umount -l "$work/mnt"
  wait "$fuse_pid" 2>/dev/null
  fuse_pid=
}
trap 'unmount_disk; rm -rf "$work"' EXIT
wait_for() {  # CONDITION...: true once it holds (a guard of a minute, not a timing)
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.05; done
  return 1
}

ended() { ! kill -0 "$1" 2>/dev/null || grep -q "^State:.*zombie" "/proc/$1/status"; }

xz -dc "$fixtures/demo_card.img.xz" > "$work/demo.img"
first_lba() {  # IMAGE PATH
  "$cli" ls "$1" --json 2>/dev/null | $py -c '
import json, sys
print(next(e["firstLba"] for e in json.load(sys.stdin) if e["path"] == sys.argv[1]))' "$2"
}
photo=/DCIM/100CARD/IMG_0001.JPG  # 55444 bytes, in one run
lba=$(first_lba "$work/demo.img" "$photo")

# Unreadable sectors 20, 21 and 60 of the photo: each read-error policy loses
# only them, and the report lists the byte ranges.
mount_disk "$work/demo.img" --bad "$((lba + 20))-$((lba + 21))" --bad "$((lba + 60))"
for policy in keep zeros empty; do
  out=$work/bad-$policy
  "$cli" recover "$work/mnt/disk" --to "$out" --deep --on-read-error $policy --json > "$out.json" 2> "$out.err"
  rc=$?
  $py - "$out.json" "$rc" "$out" "$work/demo.img" "$lba" "$policy" "$photo" <<'PY' \
    && echo "ok   bad-sectors-$policy" || { echo "FAIL bad-sectors-$policy"; tail -5 "$out.err"; fail=1; }
import json, os, sys
report, rc, out, image, lba, policy, photo = sys.argv[1:]
r = json.load(open(report))
assert rc == "3", rc
size = 55444
with open(image, "rb") as f:
    f.seek(int(lba) * 512)
    original = f.read(size)
want = {"keep": (original[:20 * 512], [[10240, size - 10240]]),
        "zeros": (original[:20 * 512] + bytes(1024) + original[22 * 512:60 * 512] + bytes(512) + original[61 * 512:],
                  [[10240, 1024], [30720, 512]]),
        "empty": (b"", [[10240, 1024]])}[policy]  # the first unreadable run
found = [p for p in r["problems"] if p["path"].endswith(photo)]
assert found and found[0]["outcome"] == "damaged" and found[0]["unreadable"] == want[1], found or r["problems"]
copies = [os.path.join(d, n) for d, _, files in os.walk(out) for n in files
          if os.path.join(d, n).endswith(photo)]
assert len(copies) == 1, copies
assert open(copies[0], "rb").read() == want[0], (len(open(copies[0], "rb").read()), len(want[0]))
parts = [n for _, _, files in os.walk(out) for n in files if n.endswith(".kestrun-part")]
assert not parts, parts
PY
done
# The text summary names the same ranges.
"$cli" recover "$work/mnt/disk" --to "$work/bad-text" --on-read-error zeros > "$work/bad-text.out" 2>&1
grep -qE "damaged +.*IMG_0001.JPG .*unreadable bytes 10240-11263, 30720-31231" "$work/bad-text.out" \
  && echo "ok   bad-sectors-text" || { echo "FAIL bad-sectors-text"; cat "$work/bad-text.out"; fail=1; }
unmount_disk

# Sectors no file lies on that do not read: the scan did not read the whole
# disk, whichever command ran it. scan and recover --deep both exit 3, and
# recover's JSON does not call the run finished, however whole its files.
mount_disk "$work/demo.img" --bad 120000-125000
"$cli" scan "$work/mnt/disk" --quiet > /dev/null 2>&1
rc=$?
[ $rc = 3 ] && echo "ok   scan-unread-sectors" || { echo "FAIL scan-unread-sectors: exit $rc"; fail=1; }
"$cli" recover "$work/mnt/disk" --to "$work/unread" --deep --json > "$work/unread.json" 2> "$work/unread.err"
rc=$?
$py - "$work/unread.json" "$rc" <<'PY' && echo "ok   recover-deep-unread-sectors" || { echo "FAIL recover-deep-unread-sectors"; tail -5 "$work/unread.err"; fail=1; }
import json, sys
r = json.load(open(sys.argv[1]))
assert sys.argv[2] == "3", sys.argv[2]
assert r["finished"] is False and r["scan"]["finished"] is False, r
assert r["scan"]["sectors"]["unreadable"] >= 5001 and r["whole"] > 0, r
PY
unmount_disk

# A partition table sector that does not read is not "no table": the second
# extended boot record of mbr_ext (before its NTFS partition) unreadable,
# parts and recover name the sector and exit 3 instead of calling that
# partition free space and the run whole.
xz -dc "$fixtures/mbr_ext.img.xz" > "$work/ext.img"
mount_disk "$work/ext.img" --bad 251904
out=$("$cli" parts "$work/mnt/disk" 2>&1)
rc=$?
[ $rc = 3 ] && grep -q "sectors 251904-251904 of the partition tables could not be read" <<<"$out" \
  && echo "ok   parts-unreadable-table" || { echo "FAIL parts-unreadable-table: exit $rc"; echo "$out"; fail=1; }
"$cli" recover "$work/mnt/disk" --to "$work/ebr" --json --quiet > "$work/ebr.json" 2>/dev/null
rc=$?
$py - "$work/ebr.json" "$rc" <<'PY' && echo "ok   recover-unreadable-table" || { echo "FAIL recover-unreadable-table"; cat "$work/ebr.json"; fail=1; }
import json, sys
r = json.load(open(sys.argv[1]))
assert sys.argv[2] == "3", sys.argv[2]
assert r["tableDamage"] == [[251904, 1]] and r["finished"] is False and r["whole"] > 0, r
PY
unmount_disk
rm -f "$work/ext.img"

# Ctrl-C while a file is being copied (a read of its folder waits on the
# device; the folder's small files are read ahead together, so the file
# being written need not be the one whose read waits): the first lets that
# file finish and stops, listing the files not reached; the second removes
# the unfinished copy and ends at once. Both with status 130, and every copy
# left is whole.
held=/DCIM/100CARD/IMG_0003.JPG  # 55303 bytes: one read of 109 sectors
hlba=$(first_lba "$work/demo.img" "$held")
mount_disk "$work/demo.img" --hold-read "$hlba:109" --flag "$work/held" --release "$work/release"
for presses in 1 2; do
  for deep in --deep ""; do
    name=int$presses${deep:+-deep}
    out=$work/$name
    rm -f "$work/held" "$work/release"
    "$cli" recover "$work/mnt/disk" --to "$out" $deep --json > "$out.json" 2> "$out.err" &
    pid=$!
    ok=1
    wait_for test -e "$work/held" || { echo "FAIL $name: the copy never reached the held read"; ok=0; }
    kill -INT $pid
    wait_for grep -q "Stopping after the file being written" "$out.err" || ok=0
    if [ $presses = 2 ]; then
      kill -INT $pid
      # The program has ended once only its thread in the held read is left
      # (the kernel keeps that one until the read returns): nothing of the
      # unfinished copy may be left by then.
      wait_for ended $pid || ok=0
      [ -z "$(find "$out" -name '*IMG_0003*' 2>/dev/null)" ] || { echo "FAIL $name: a copy is left"; ok=0; }
    fi
    touch "$work/release"
    wait $pid
    rc=$?
    [ $ok = 1 ] && $py - "$out.json" "$rc" "$out" "$presses" "$held" "$fixtures/demo_card.manifest.tsv" <<'PY' \
      && echo "ok   ctrl-c-$name" || { echo "FAIL ctrl-c-$name (exit $rc)"; cat "$out.err"; fail=1; }
import hashlib, json, os, sys
report, rc, out, presses, held, manifest = sys.argv[1:]
assert rc == "130", rc
files = [os.path.join(d, n) for d, _, names in os.walk(out) for n in names]
assert not [f for f in files if f.endswith(".kestrun-part")], files
shas = {l.split("\t")[0]: l.split("\t")[2] for l in open(manifest)}
copies = [(f, sha) for f in files for name, sha in shas.items() if f.endswith(name)]
for f, sha in copies:
    assert hashlib.sha256(open(f, "rb").read()).hexdigest() == sha, f  # nothing cut short under a final name
if presses == "1":
    r = json.load(open(report))
    assert r["stopped"] and r["notWritten"] > 0, r
    assert all(p["reason"] == "the recovery was stopped" for p in r["problems"] if p["outcome"] == "notWritten"), r
    assert any(held.rsplit("/", 1)[0] in f for f, _ in copies), files  # the file being written, in the held folder
PY
  done
done
unmount_disk
exit $fail
