#!/usr/bin/env bash
# The command line as a user meets it: a real scan of the demo card image,
# and clear errors (never a crash) for sources that cannot be scanned.
set -u
cli=$1
fixtures=$2
source "$(dirname "$0")/check.sh"

xz -dc "$fixtures/demo_card.img.xz" > "$work/demo.img"
cp "$work/demo.img" "$work/before.img"

check scan-demo 0 "Reads: +8 chunk reads, 0 failed" -- "$cli" scan "$work/demo.img"
check scan-range 0 "sectors 2048-18431 of 131072" -- "$cli" scan "$work/demo.img" --start 2048 --count 16384
check scan-json 0 '"scanReads": \{"total": 8, "failed": 0\}' -- "$cli" scan "$work/demo.img" --json
check missing 1 "cannot find .*nothing.img" -- "$cli" scan "$work/nothing.img"
: > "$work/empty.img"
check empty 1 "is empty" -- "$cli" scan "$work/empty.img"
check directory 1 "neither a disk image file nor a block device" -- "$cli" scan "$work"
check start-beyond 2 "beyond the end" -- "$cli" scan "$work/demo.img" --start 131072
check bad-number 2 "not a number" -- "$cli" scan "$work/demo.img" --count 12abc
# A leading 0 is not octal, and neither a sign nor a space is a number.
check number-not-octal 0 "sectors 100-" -- "$cli" scan "$work/demo.img" --start 0100 --count 8
check number-hex 0 "sectors 2048-2055 of" -- "$cli" scan "$work/demo.img" --start 0x800 --count 8
check number-negative 2 "--count: not a number: ' -5'" -- "$cli" scan "$work/demo.img" --count " -5"
check number-too-big 2 "--start: out of range" -- "$cli" scan "$work/demo.img" --start 18446744073709551616
check number-partition 2 "--partition: not a number" -- "$cli" ls "$work/demo.img" --partition +1
check bad-option 2 "unknown option --frobnicate" -- "$cli" scan "$work/demo.img" --frobnicate
check no-command 2 "usage" -- "$cli"
chmod 000 "$work/demo.img"
if [ "$(id -u)" != 0 ]; then
  check unreadable 1 "cannot open" -- "$cli" scan "$work/demo.img"
fi
chmod 644 "$work/demo.img"

# Partition tables: the same partitions (start and size) as sfdisk wrote.
for name in mbr_ext gpt; do
  xz -dc "$fixtures/$name.img.xz" > "$work/$name.img"
  "$cli" parts "$work/$name.img" --json > "$work/$name.json" || { echo "FAIL parts $name"; fail=1; }
  python3 - "$work/$name.json" "$fixtures/$name.sfdisk.txt" <<'PY' || { echo "FAIL parts $name differs from sfdisk"; fail=1; }
import json, re, sys
got = sorted((p["startLba"], p["tableSectors"]) for p in json.load(open(sys.argv[1])) if p["fsType"] != 0)
want = sorted((int(a), int(b)) for a, b, t in re.findall(r"start=\s*(\d+), size=\s*(\d+), type=([0-9A-Fa-f-]+)",
              open(sys.argv[2]).read()) if t not in ("5", "f"))
assert got == want, (got, want)
PY
  echo "ok   parts-$name"
  rm -f "$work/$name.img"
done
check parts-demo 0 "2048 +129024 .*FAT32 .*KESTRUNDEMO" -- "$cli" parts "$work/demo.img"

# The tree of an NTFS volume, deleted files included, as its manifest says.
xz -dc "$fixtures/ntfs_basic.img.xz" > "$work/ntfs.img"
"$cli" ls "$work/ntfs.img" --json > "$work/ntfs.json" 2>/dev/null || { echo "FAIL ls ntfs"; fail=1; }
python3 - "$work/ntfs.json" "$fixtures/ntfs_basic.manifest.tsv" <<'PY' && echo "ok   ls-ntfs" || { echo "FAIL ls-ntfs differs from the manifest"; fail=1; }
import json, sys
got = {e["path"]: e for e in json.load(open(sys.argv[1]))}
for line in open(sys.argv[2]):
    path, size, sha, state = line.rstrip("\n").split("\t")
    e = got[path]
    assert e["size"] == int(size) and e["deleted"] == (state == "deleted") and not e["dir"], (path, e)
    assert e["modified"] is None or len(e["modified"]) == 19, e
PY
check ls-text 0 "deleted .*/Old stuff/Inner/letter.doc" -- "$cli" ls "$work/ntfs.img"
check ls-fat32 0 "deleted .*/Trips/Long name of a holiday picture.jpg" -- "$cli" ls "$work/demo.img"
# Deleted FAT files under their own names: a long name with a long extension
# is copied out as it was, and a camera name's letter taken from its folder
# is marked as put back.
xz -dc "$fixtures/fat16_long_extensions.img.xz" > "$work/longext.img"
"$cli" recover "$work/longext.img" --only deleted --to "$work/longext" --quiet >/dev/null 2>&1
[ -n "$(find "$work/longext" -path '*/Office/draft v6.docx')" ] && [ -n "$(find "$work/longext" -path '*/Office/quarterly report 2024.xlsx')" ] \
  && [ -z "$(find "$work/longext" -name '*.docx.*')" ] && echo "ok   recover-long-extensions" \
  || { echo "FAIL recover-long-extensions:"; find "$work/longext" -type f; fail=1; }
xz -dc "$fixtures/fat32_camera.img.xz" > "$work/camera.img"
"$cli" ls "$work/camera.img" --json 2>/dev/null | python3 -c '
import json, sys
e = {x["path"]: x for x in json.load(sys.stdin)}
assert e["/DCIM/100CAMER/DSC_2242.JPG"]["nameRestored"] is True
assert "nameRestored" not in e["/DCIM/100CAMER/DSC_2240.JPG"]
assert "nameRestored" not in e["/DCIM/MIXED/!SC_0003.JPG"]' && echo "ok   ls-name-restored" || { echo "FAIL ls-name-restored"; fail=1; }
rm -rf "$work/longext.img" "$work/longext" "$work/camera.img"
check ls-bad-partition 2 "has 1 partitions" -- "$cli" ls "$work/ntfs.img" --partition 3
check recover-bad-partition 2 "has 1 partitions" -- "$cli" recover "$work/ntfs.img" --partition 99 --to "$work/nopart"
rm -f "$work/ntfs.img"

# Copying out: every file of the demo card, in use and deleted, byte-exact.
"$cli" recover "$work/demo.img" --to "$work/out" --json > "$work/rec.json" 2>/dev/null || { echo "FAIL recover"; fail=1; }
python3 "$(dirname "$0")/check_recovered.py" "$work/out" "$fixtures/demo_card.manifest.tsv" \
  && echo "ok   recover-demo" || { echo "FAIL recover-demo"; fail=1; }
# The deep scan adds the photos of the card's life before it was formatted.
"$cli" recover "$work/demo.img" --to "$work/deepdemo" --deep --quiet > /dev/null 2>&1 || { echo "FAIL recover --deep demo"; fail=1; }
python3 "$(dirname "$0")/check_recovered.py" "$work/deepdemo" "$fixtures/demo_card.formatted.tsv" --anywhere \
  && python3 "$(dirname "$0")/check_recovered.py" "$work/deepdemo" "$fixtures/demo_card.manifest.tsv" \
  && echo "ok   recover-deep-demo" || { echo "FAIL recover-deep-demo"; fail=1; }
rm -rf "$work/deepdemo"
# Named types narrow the whole result, the volume's own files included.
"$cli" recover "$work/demo.img" --to "$work/typed" --deep --types jpg --quiet > /dev/null 2>&1 || { echo "FAIL recover --types"; fail=1; }
others=$(find "$work/typed" -type f ! -iname '*.jpg' | head -3)
jpgs=$(find "$work/typed" -type f -iname '*.jpg' | wc -l)
[ -z "$others" ] && [ "$jpgs" -ge 4 ] && echo "ok   recover-types" || { echo "FAIL recover-types: $jpgs jpg, others: $others"; fail=1; }
rm -rf "$work/typed"
for fs in ntfs_basic exfat_basic fat16_basic fat32_odd_entries fat32_big_folder ntfs_attrlist ntfs_c2m ntfs_c512 ntfs_s4k ntfs_compressed \
    ntfs_sparse ntfs_mft_straddle; do
  xz -dc "$fixtures/$fs.img.xz" > "$work/$fs.img"
  # ntfs_attrlist holds two files whose run lists were bent on purpose, and fat16_basic's deleted
  # gap.bin lies where fragmented.bin was written after it: they come out damaged (exit 3).
  rc=0; "$cli" recover "$work/$fs.img" --to "$work/out-$fs" --quiet > /dev/null 2>&1 || rc=$?
  [ "$rc" = "$(case $fs in ntfs_attrlist|fat16_basic) echo 3 ;; *) echo 0 ;; esac)" ] || { echo "FAIL recover $fs (exit $rc)"; fail=1; }
  python3 "$(dirname "$0")/check_recovered.py" "$work/out-$fs" "$fixtures/$fs.manifest.tsv" \
    && echo "ok   recover-$fs" || { echo "FAIL recover-$fs"; fail=1; }
  # The sparse files were given the time 1,600,000,000: holes and all, they keep it.
  if [ $fs = ntfs_sparse ]; then
    times=$(find "$work/out-$fs" -path '*/sparse/*' -type f -printf '%T@\n' | sort -u | tr '\n' ' ')
    [ "$times" = "1600000000.0000000000 " ] && echo "ok   recover-sparse-times" || { echo "FAIL recover-sparse-times: $times"; fail=1; }
  fi
  rm -rf "$work/$fs.img" "$work/out-$fs"
done
# exFAT free space from its allocation bitmap (dump.exfat: 5,473 free clusters of 8 sectors).
xz -dc "$fixtures/exfat_basic.img.xz" > "$work/exfat.img"
"$cli" parts "$work/exfat.img" --json 2>/dev/null | python3 -c '
import json, sys
free = [p["freeSectors"] for p in json.load(sys.stdin) if p["fsName"] == "exFAT"]
sys.exit(0 if free == [5473 * 8] else f"free sectors {free}")' && echo "ok   exfat-free-space" || { echo "FAIL exfat-free-space"; fail=1; }
rm -f "$work/exfat.img"
# A run list bent past the volume's end or before its start: the file is
# written as far as it is known and reported damaged, never whole.
xz -dc "$fixtures/ntfs_attrlist.img.xz" > "$work/bent.img"
"$cli" recover "$work/bent.img" --to "$work/bent" --json 2>/dev/null | python3 -c '
import json, sys
r = json.load(sys.stdin)
bad = {p["path"].rsplit("/", 1)[1]: p for p in r["problems"]}
for name in ("past_end.bin", "before_start.bin"):
    assert bad[name]["outcome"] == "damaged" and bad[name]["unreadable"] == [[16384, 49152]], bad
assert r["damaged"] == 2, r' && echo "ok   recover-bent-run-lists" || { echo "FAIL recover-bent-run-lists"; fail=1; }
rm -rf "$work/bent.img" "$work/bent"
# A quick-formatted volume without --deep: nothing to recover is exit 1 with
# the hint, and --json still prints its result object.
xz -dc "$fixtures/fat32_reformatted.img.xz" > "$work/reformatted.img"
check recover-nothing 1 "nothing to recover.*--deep" -- "$cli" recover "$work/reformatted.img" --to "$work/none"
"$cli" recover "$work/reformatted.img" --to "$work/none" --json 2>/dev/null | python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["files"] == 0 and r["finished"] is False and "nothing to recover" in r["error"], r' \
  && echo "ok   recover-nothing-json" || { echo "FAIL recover-nothing-json"; fail=1; }
"$cli" recover "$work/reformatted.img" --json 2>/dev/null | python3 -c '
import json, sys
assert "usage" in json.load(sys.stdin)["error"]' && echo "ok   recover-usage-json" || { echo "FAIL recover-usage-json"; fail=1; }
rm -f "$work/reformatted.img"
# A partition of a file system that is not read (ext4 first): parts names
# it and numbers it, and --partition counts as parts does, everywhere.
xz -dc "$fixtures/ext4_first.img.xz" > "$work/ext4.img"
check parts-not-read 0 "^1 +2048 +4096 .*Linux ext4 \(not read\)" -- "$cli" parts "$work/ext4.img"
check parts-after-ext4 0 "^2 +6144 +10240 .*FAT .*AFTEREXT" -- "$cli" parts "$work/ext4.img"
check ls-not-read 1 "partition 1 of .* holds Linux ext4, which is not read" -- "$cli" ls "$work/ext4.img" --partition 1
check ls-after-ext4 0 "/Notes/after.txt" -- "$cli" ls "$work/ext4.img" --partition 2
"$cli" parts "$work/ext4.img" --json | python3 -c '
import json, sys
print(" ".join("%s:%s:%s" % (p["number"], p["startLba"], p["fsName"]) for p in json.load(sys.stdin)))' > "$work/ext4.parts"
[ "$(cat "$work/ext4.parts")" = "1:2048:Linux ext4 2:6144:FAT" ] && echo "ok   parts-json-numbers" \
  || { echo "FAIL parts-json-numbers: $(cat "$work/ext4.parts")"; fail=1; }
for deep in "" --deep; do
  "$cli" recover "$work/ext4.img" --partition 2 $deep --to "$work/ext4out" --quiet > /dev/null 2>&1 || { echo "FAIL recover --partition 2 $deep"; fail=1; }
  python3 "$(dirname "$0")/check_recovered.py" "$work/ext4out" "$fixtures/ext4_first.manifest.tsv" \
    && echo "ok   recover-partition-after-ext4${deep}" || { echo "FAIL recover-partition-after-ext4${deep}"; fail=1; }
  rm -rf "$work/ext4out"
done
rm -f "$work/ext4.img" "$work/ext4.parts"
# The deep scan finds what formatting and a wiped boot region left behind.
for fs in fat32_reformatted exfat_noboot ntfs_reformatted; do
  xz -dc "$fixtures/$fs.img.xz" > "$work/$fs.img"
  "$cli" recover "$work/$fs.img" --to "$work/deep-$fs" --deep --quiet > /dev/null 2>&1 || { echo "FAIL recover --deep $fs"; fail=1; }
  python3 "$(dirname "$0")/check_recovered.py" "$work/deep-$fs" "$fixtures/$fs.manifest.tsv" --top-folders-renamed \
    && echo "ok   recover-deep-$fs" || { echo "FAIL recover-deep-$fs"; fail=1; }
  rm -rf "$work/$fs.img" "$work/deep-$fs"
done
# A scan of a range beyond the disk's first 2 GiB lists the partitions that
# start inside it, not every partition of the disk's table.
xz -dc "$fixtures/fat16_basic.img.xz" > "$work/vol.img"
python3 - "$work/vol.img" "$work/ranged.img" <<'PY'
import struct, sys
vol = open(sys.argv[1], "rb").read()
starts, count = (2048, 4300800), 102400
with open(sys.argv[2], "wb") as d:
    d.truncate(3 << 30)
    table = bytearray(512)
    for i, s in enumerate(starts):
        table[446 + 16 * i:446 + 16 * (i + 1)] = struct.pack("<B3sB3sII", 0, b"\0" * 3, 6, b"\0" * 3, s, count)
    table[510:512] = b"\x55\xaa"
    d.write(table)
    for s in starts:
        d.seek(s * 512)
        d.write(vol)
PY
"$cli" scan "$work/ranged.img" --start 4300800 --count 102400 --json --quiet 2>/dev/null | python3 -c '
import json, sys
starts = [p["startLba"] for p in json.load(sys.stdin)["partitions"] if p["fsName"] == "FAT"]
sys.exit(0 if starts == [4300800] else f"FAT volumes at {starts}")' && echo "ok   scan-range-partitions" || { echo "FAIL scan-range-partitions"; fail=1; }
rm -f "$work/vol.img" "$work/ranged.img"
# NTFS volumes known only from their MFT records and folder indexes: a few
# dozen old files beside the new volume that a quick format put at the same
# start inside a partition table, and a small volume whose boot sector and
# backup are both wiped. Names and folders come back as they were.
for fs in ntfs_reformatted_mbr ntfs_noboot; do
  xz -dc "$fixtures/$fs.img.xz" > "$work/$fs.img"
  "$cli" scan "$work/$fs.img" --json --quiet 2>/dev/null > "$work/$fs.json"
  python3 - "$work/$fs.json" "$fs" <<'PY' || { echo "FAIL scan-deep-$fs"; fail=1; }
import json, sys
parts = [(p["fsName"], p["startLba"]) for p in json.load(open(sys.argv[1]))["partitions"] if p["fsName"] == "NTFS"]
want = [("NTFS", 2048)] * 2 if sys.argv[2] == "ntfs_reformatted_mbr" else [("NTFS", 0)]
sys.exit(0 if parts == want else f"NTFS volumes {parts}")
PY
  "$cli" recover "$work/$fs.img" --to "$work/deep-$fs" --deep --quiet > /dev/null 2>&1 || { echo "FAIL recover --deep $fs"; fail=1; }
  python3 "$(dirname "$0")/check_recovered.py" "$work/deep-$fs" "$fixtures/$fs.manifest.tsv" \
    && echo "ok   recover-deep-$fs" || { echo "FAIL recover-deep-$fs"; fail=1; }
  rm -rf "$work/$fs.img" "$work/$fs.json" "$work/deep-$fs"
done
# A compression unit that cannot be decompressed: the file is reported
# damaged (exit 3) and never written with its stored bytes in their place.
xz -dc "$fixtures/ntfs_compressed.img.xz" > "$work/packed.img"
lba=$("$cli" ls "$work/packed.img" --json 2>/dev/null | python3 -c '
import json, sys
print(next(e["firstLba"] for e in json.load(sys.stdin) if e["path"] == "/Packed/report.txt"))')
python3 -c 'import sys
f = open(sys.argv[1], "r+b"); at = int(sys.argv[2]) * 512 + 2
f.seek(at); b = f.read(1)[0]; f.seek(at); f.write(bytes([b | 1]))' "$work/packed.img" "$lba"
"$cli" recover "$work/packed.img" --to "$work/packed" --json --quiet > "$work/packed.json" 2>/dev/null
rc=$?
python3 - "$work/packed.json" "$rc" "$work/packed" <<'PY' && echo "ok   recover-damaged-compression-unit" || { echo "FAIL recover-damaged-compression-unit"; fail=1; }
import json, os, sys
r = json.load(open(sys.argv[1]))
assert sys.argv[2] == "3", sys.argv[2]
bad = [f for f in r["problems"] if f["path"].endswith("/Packed/report.txt")]
assert bad and bad[0]["outcome"] == "damaged" and "decompress" in bad[0]["reason"], r
for root, dirs, files in os.walk(sys.argv[3]):
    if "report.txt" in files:
        assert os.path.getsize(os.path.join(root, "report.txt")) < 65536  # nothing past the damaged unit
PY
rm -rf "$work/packed.img" "$work/packed" "$work/packed.json"
# A deleted photo that only its folder's index still names comes back under
# its name and folder (its data found by its content).
xz -dc "$fixtures/ntfs_index_slack.img.xz" > "$work/slack.img"
"$cli" recover "$work/slack.img" --to "$work/slack" --deep --quiet > /dev/null 2>&1 || { echo "FAIL recover --deep slack"; fail=1; }
python3 "$(dirname "$0")/check_recovered.py" "$work/slack" "$fixtures/ntfs_index_slack.manifest.tsv" \
  && echo "ok   recover-deep-index-entry" || { echo "FAIL recover-deep-index-entry"; fail=1; }
rm -rf "$work/slack.img" "$work/slack"
# The recycle bin: each item shown again under its former name and folders,
# inside the recycle-bin folder and from the root; an item without its $I
# file keeps its made-up name.
xz -dc "$fixtures/fat32_recycle.img.xz" > "$work/recycle.img"
"$cli" ls "$work/recycle.img" --json 2>/dev/null | python3 -c '
import json, sys
entries = {e["path"]: e for e in json.load(sys.stdin)}
for line in open(sys.argv[1]):
    path, size, sha, state = line.rstrip("\n").split("\t")
    for shown in (path, "/Recycle bin" + path):
        e = entries.get(shown)
        assert e and e["size"] == int(size) and e["deleted"], shown
assert any(p.endswith("/$RQQQQQQ.doc") for p in entries), "made-up name"
assert "/Documents/keep.txt" in entries' "$fixtures/fat32_recycle.manifest.tsv" \
  && echo "ok   ls-recycle-bin" || { echo "FAIL ls-recycle-bin"; fail=1; }
"$cli" recover "$work/recycle.img" --to "$work/recycle" --only deleted --quiet > /dev/null 2>&1 || { echo "FAIL recover recycle"; fail=1; }
python3 "$(dirname "$0")/check_recovered.py" "$work/recycle" "$fixtures/fat32_recycle.manifest.tsv" --named-anywhere \
  && echo "ok   recover-recycle-bin" || { echo "FAIL recover-recycle-bin"; fail=1; }
# The emptied-recycle-bin mode copies the bin and the lost files only.
"$cli" recover "$work/recycle.img" --to "$work/recycle5" --mode recycle --quiet > /dev/null 2>&1 || { echo "FAIL recover --mode recycle"; fail=1; }
python3 "$(dirname "$0")/check_recovered.py" "$work/recycle5" "$fixtures/fat32_recycle.manifest.tsv" --named-anywhere \
  && [ -z "$(find "$work/recycle5" -name keep.txt)" ] \
  && echo "ok   recover-recycle-mode" || { echo "FAIL recover-recycle-mode"; fail=1; }
rm -rf "$work/recycle.img" "$work/recycle" "$work/recycle5"
# The bin as a system drive spells it ("$Recycle.Bin").
xz -dc "$fixtures/fat32_recycle_mixed.img.xz" > "$work/recycle.img"
"$cli" recover "$work/recycle.img" --to "$work/recycle" --only deleted --quiet > /dev/null 2>&1 || { echo "FAIL recover recycle mixed"; fail=1; }
python3 "$(dirname "$0")/check_recovered.py" "$work/recycle" "$fixtures/fat32_recycle_mixed.manifest.tsv" --named-anywhere \
  && echo "ok   recover-recycle-bin-any-case" || { echo "FAIL recover-recycle-bin-any-case"; fail=1; }
rm -rf "$work/recycle.img" "$work/recycle"
# Folders that grew while their files were written, then deleted: their
# clusters lie apart and names are cut at cluster ends; every file comes back
# whole with its long name, in its folder.
xz -dc "$fixtures/fat32_grown.img.xz" > "$work/grown.img"
"$cli" recover "$work/grown.img" --to "$work/grown" --deep --quiet > /dev/null 2>&1 || { echo "FAIL recover --deep grown"; fail=1; }
python3 "$(dirname "$0")/check_recovered.py" "$work/grown" "$fixtures/fat32_grown.manifest.tsv" \
  && echo "ok   recover-deep-fat32-grown" || { echo "FAIL recover-deep-fat32-grown"; fail=1; }
rm -rf "$work/grown.img" "$work/grown"
# A zeroed MBR: the scan finds the four volumes the table held.
xz -dc "$fixtures/mbr_ext.img.xz" > "$work/lost.img"
dd if=/dev/zero of="$work/lost.img" bs=512 count=1 conv=notrunc status=none
"$cli" scan "$work/lost.img" --json 2>/dev/null | python3 -c '
import json, sys
found = sorted((p["startLba"], p["fsName"]) for p in json.load(sys.stdin)["partitions"] if p["fsType"] != 14)
want = [(2048, "FAT"), (126976, "FAT32"), (253952, "NTFS"), (378880, "exFAT")]
sys.exit(0 if found == want else f"found {found}")' && echo "ok   scan-lost-partitions" || { echo "FAIL scan-lost-partitions"; fail=1; }
rm -f "$work/lost.img"
# Tables: partitions of 50 MiB or less, a hybrid MBR naming two of three GPT
# partitions, entries that claim more sectors than the disk has, and a volume
# whose boot sector is zeroed but whose backup is intact.
xz -dc "$fixtures/mbr_small.img.xz" > "$work/small.img"
xz -dc "$fixtures/gpt_hybrid.img.xz" > "$work/hybrid.img"
xz -dc "$fixtures/mbr_oversized.img.xz" | cp --sparse=always /dev/stdin "$work/oversized.img"
check ls-small-fat16 0 "/HELLO.TXT" -- "$cli" ls "$work/small.img" --partition 1
check ls-small-ntfs 0 "/second.bin" -- "$cli" ls "$work/small.img" --partition 2
check ls-small-exfat 0 "/third.bin" -- "$cli" ls "$work/small.img" --partition 3
check ls-hybrid-gpt-only 0 "/third.bin" -- "$cli" ls "$work/hybrid.img" --partition 3
check ls-oversized-fat32 0 "/HELLO.TXT" -- "$cli" ls "$work/oversized.img" --partition 2
check ls-oversized-ntfs 0 "/second.bin" -- "$cli" ls "$work/oversized.img" --partition 3
# --deep --partition N scans that partition and recovers its files only.
"$cli" recover "$work/small.img" --deep --partition 2 --to "$work/small2" --quiet > /dev/null 2>&1 || { echo "FAIL recover --deep --partition 2"; fail=1; }
[ -n "$(find "$work/small2" -name second.bin)" ] && [ -z "$(find "$work/small2" -iname hello.txt -o -name third.bin)" ] \
  && echo "ok   recover-deep-one-partition" || { echo "FAIL recover-deep-one-partition:"; find "$work/small2" -type f | head; fail=1; }
rm -rf "$work/small2"
dd if=/dev/zero of="$work/small.img" bs=512 count=1 conv=notrunc status=none
"$cli" scan "$work/small.img" --json 2>/dev/null | python3 -c '
import json, sys
found = sorted((p["startLba"], p["fsName"]) for p in json.load(sys.stdin)["partitions"] if p["fsType"] != 14)
want = [(2048, "FAT"), (45056, "NTFS"), (69632, "exFAT")]
sys.exit(0 if found == want else f"found {found}")' && echo "ok   scan-lost-small-partitions" || { echo "FAIL scan-lost-small-partitions"; fail=1; }
rm -f "$work/small.img" "$work/hybrid.img" "$work/oversized.img"
xz -dc "$fixtures/mbr_ext.img.xz" > "$work/nobootsector.img"
dd if=/dev/zero of="$work/nobootsector.img" bs=512 seek=253952 count=1 conv=notrunc status=none
check parts-backup-boot-sector 0 "253952 .*NTFS .*LogNtfs" -- "$cli" parts "$work/nobootsector.img"
check ls-backup-boot-sector 0 "" -- "$cli" ls "$work/nobootsector.img" --partition 3
rm -f "$work/nobootsector.img"
# Files known only by their signatures, planted in noise (two of them across
# the first block boundary): each comes back whole, named by its sector.
xz -dc "$fixtures/planted.img.xz" > "$work/planted.img"
"$cli" recover "$work/planted.img" --to "$work/carved" --only carved --quiet > /dev/null 2>&1 || { echo "FAIL recover --only carved"; fail=1; }
python3 "$(dirname "$0")/check_carved.py" "$work/carved" "$fixtures/planted.manifest.tsv" \
  && echo "ok   recover-carved" || { echo "FAIL recover-carved"; fail=1; }
"$cli" scan "$work/planted.img" --json --tree --types jpg,mp3,docx 2>/dev/null | python3 -c '
import json, sys
parts = json.load(sys.stdin)["partitions"]
names = sorted(f["name"] for p in parts for f in p["files"] if not f["dir"])
want = []
for line in open(sys.argv[1]):
    name, lba, size, sha, check = line.split("\t")
    ext = name.rsplit(".", 1)[1]
    prefix = {"mp3": "Carving Band__Sector Song__",
              "docx": "Bob Stone__2019-05-03__Quarterly report_ sales_costsLine 0_ sales 0 uni__"}.get(ext, "")
    if ext in ("jpg", "mp3", "docx"):
        want.append(prefix + format(int(lba), "x") + "." + ext)
sys.exit(0 if names == sorted(want) and parts[0]["fileCount"] == len(want) else f"found {names}")' "$fixtures/planted.manifest.tsv" \
  && echo "ok   scan-types-tree" || { echo "FAIL scan-types-tree"; fail=1; }
check scan-bad-type 2 "unknown file type" -- "$cli" scan "$work/planted.img" --types jpg,nosuch
rm -rf "$work/planted.img" "$work/carved"
check recover-no-dest 2 "usage" -- "$cli" recover "$work/demo.img"
# Each command takes its own options; one it does not take is an error that
# names it, never a run that quietly does something else.
while read -r name option args; do
  # shellcheck disable=SC2086
  check "refused-$name" 2 "does not take $option\$" -- "$cli" $args
done <<EOS
ls-only --only ls $work/demo.img --only deleted
ls-mode --mode ls $work/demo.img --mode deleted
scan-partition --partition scan $work/demo.img --partition 2
parts-deep --deep parts $work/demo.img --deep
show-to --to show $work/demo.img /Documents/notes.txt --to $work/x
image-types --types image $work/demo.img --to $work/x.img --types jpg
devices-partition --partition devices --partition 1
EOS
check refused-hint 2 "kestrun-cli ls --help lists its options" -- "$cli" ls "$work/demo.img" --only deleted
check command-help 0 "ls SOURCE \[--partition N\]" -- "$cli" ls --help
# "photo" selects the card's pictures; a list that selects nothing is refused.
"$cli" recover "$work/demo.img" --to "$work/photos" --types photo --quiet > /dev/null 2>&1 || { echo "FAIL recover --types photo"; fail=1; }
others=$(find "$work/photos" -type f ! -iname '*.jpg' | head -3)
jpgs=$(find "$work/photos" -type f -iname '*.jpg' | wc -l)
[ -z "$others" ] && [ "$jpgs" -ge 4 ] && echo "ok   recover-types-photo" || { echo "FAIL recover-types-photo: $jpgs jpg, others: $others"; fail=1; }
rm -rf "$work/photos"
check types-empty-list 2 "selects no file type" -- "$cli" scan "$work/demo.img" --types ,
# Text from the medium never steers the terminal: a volume label of escape
# sequences reaches the live "Found:" line escaped.
python3 - "$work/demo.img" "$work/evil.img" <<'PY'
import sys
d = bytearray(open(sys.argv[1], "rb").read())
at = 0
while (at := d.find(b"KESTRUNDEMO", at)) >= 0:
    d[at:at + 11] = b"\x1b]0;X\x07\x1b[2J "
    at += 11
open(sys.argv[2], "wb").write(d)
PY
"$cli" scan "$work/evil.img" > /dev/null 2> "$work/evil.err"
grep -aq 'Found: .*\\x1b\]0;X' "$work/evil.err" && ! grep -aq $'\x1b\|\x07' "$work/evil.err" \
  && echo "ok   found-line-escaped" || { echo "FAIL found-line-escaped:"; od -c "$work/evil.err" | head; fail=1; }
rm -f "$work/evil.img" "$work/evil.err"
check recover-missing-source 1 "cannot find" -- "$cli" recover "$work/missing.img" --to "$work/out2"
[ ! -e "$work/out2" ] || { echo "FAIL recover-missing-source made its destination"; fail=1; }
cmp -s "$work/demo.img" "$work/before.img" || { echo "FAIL the image changed during recovery"; fail=1; }

# The two promises on real devices (root only): a destination on the source,
# its volume mounted, is refused before anything is made there, and the
# source's bytes stay as they were; a destination that runs out of room
# names every file it could not take and exits 3.
if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null && command -v ntfs-3g >/dev/null; then
  xz -dc "$fixtures/ntfs_basic.img.xz" > "$work/src.img"
  cp "$work/src.img" "$work/src-before.img"
  if loop=$(losetup -f --show "$work/src.img" 2>/dev/null); then
    mkdir -p "$work/mnt" "$work/small"
    if ntfs-3g "$loop" "$work/mnt" 2>/dev/null; then
      # The user's settings on the source too: not even they are written.
      check recover-into-mounted-source 1 "disk being recovered" -- \
        env XDG_CONFIG_HOME="$work/mnt/config" "$cli" recover "$loop" --to "$work/mnt/rescued"
      [ ! -e "$work/mnt/config" ] || { echo "FAIL the settings were written on the source"; fail=1; }
      # The image itself as the source, its volume mounted through the loop device.
      check recover-image-into-its-mount 1 "disk being recovered" -- "$cli" recover "$work/src.img" --to "$work/mnt/rescued"
      [ ! -e "$work/mnt/rescued" ] || { echo "FAIL the refused destination was made on the source"; fail=1; }
      umount "$work/mnt"
    fi
    # The loop device lives on the disk that holds its image file.
    check recover-onto-backing-disk 1 "disk being recovered" -- "$cli" recover "$loop" --to "$work/rescued"
    [ ! -e "$work/rescued" ] || { echo "FAIL the refused destination was made"; fail=1; }
    if mount -t tmpfs -o size=8m,nr_inodes=12 tmpfs "$work/small" 2>/dev/null; then
      "$cli" recover "$loop" --to "$work/small" --json --quiet > "$work/full.json" 2>/dev/null
      rc=$?
      python3 - "$work/full.json" "$rc" <<'PY' && echo "ok   recover-into-full-destination" || { echo "FAIL recover-into-full-destination"; cat "$work/full.json"; fail=1; }
import json, sys
r = json.load(open(sys.argv[1]))
assert sys.argv[2] == "3", sys.argv[2]
assert r["stopReason"] == "the destination is full" and not r["finished"], r
assert r["whole"] > 0 and r["notWritten"] > 0 and r["whole"] + r["damaged"] + r["notWritten"] == r["selected"], r
assert len([p for p in r["problems"] if p["outcome"] == "notWritten"]) == r["notWritten"], r
PY
      umount "$work/small"
    fi
    # An image on a memory file system, looped and mounted: no disk below it,
    # and still a destination on its own volume is refused.
    if mount -t tmpfs -o size=32m tmpfs "$work/small" 2>/dev/null; then
      cp "$work/src-before.img" "$work/small/mem.img"
      if memloop=$(losetup -f --show "$work/small/mem.img" 2>/dev/null); then
        mkdir -p "$work/mnt2"
        if ntfs-3g "$memloop" "$work/mnt2" 2>/dev/null; then
          check recover-into-looped-memory-image 1 "disk being recovered" -- "$cli" recover "$memloop" --to "$work/mnt2/out"
          umount "$work/mnt2"
        fi
        losetup -d "$memloop"
      fi
      cmp -s "$work/small/mem.img" "$work/src-before.img" || { echo "FAIL the looped memory image changed"; fail=1; }
      umount "$work/small"
    fi
    losetup -d "$loop"
  fi
  cmp -s "$work/src.img" "$work/src-before.img" && echo "ok   source-unchanged" || { echo "FAIL the source image changed"; fail=1; }
  rm -f "$work/src.img" "$work/src-before.img"
fi

# The machine's devices; as root, a loop device on a fixture shows its partitions.
check devices 0 "disk " -- "$cli" devices
if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null; then
  xz -dc "$fixtures/gpt.img.xz" > "$work/gpt.img"
  if loop=$(losetup -f --show "$work/gpt.img" 2>/dev/null); then
    check devices-loop 0 "partition .*$loop +370688 +122880 .*exFAT" -- "$cli" devices
    "$cli" devices --json | python3 -c 'import json,sys; d=json.load(sys.stdin); assert any(p["devicePath"]==sys.argv[1] and p["fsType"]==12 for p in d)' "$loop" \
      && echo "ok   devices-json" || { echo "FAIL devices-json"; fail=1; }
    losetup -d "$loop"
  fi
  rm -f "$work/gpt.img"
fi

# The source is never written.
cmp -s "$work/demo.img" "$work/before.img" || { echo "FAIL the scanned image changed"; fail=1; }
python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["sectorCount"]==131072' \
  "$("$cli" scan "$work/demo.img" --json --quiet)" || { echo "FAIL json output does not parse"; fail=1; }
exit $fail
