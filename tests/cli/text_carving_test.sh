#!/usr/bin/env bash
# Text carving end to end: text files without a signature, web pages and XML
# planted in noise come back whole and named by their content, nothing comes
# back from the noise and the traps, and the text files that a file system
# names are not carved a second time.
cli=$1
fixtures=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
xz -dc "$fixtures/text_planted.img.xz" > "$work/text.img"
"$cli" recover "$work/text.img" --to "$work/out" --only carved --quiet > /dev/null 2>&1
python3 "$here/check_text_carved.py" "$work/out" "$fixtures/text_planted.manifest.tsv" \
  && echo "ok   text-carved" || { echo "FAIL text-carved"; fail=1; }
# Text files that a volume names (live and deleted) are its own, not text
# runs; once its folder is wiped, the same bytes come back as text runs.
xz -dc "$fixtures/text_fat.img.xz" > "$work/fat.img"
"$cli" recover "$work/fat.img" --to "$work/fat" --only carved --quiet > /dev/null 2>&1
n=$(find "$work/fat" -type f 2>/dev/null | wc -l)
[ "$n" = 0 ] && echo "ok   text-claimed" || { echo "FAIL text-claimed: $n files carved"; find "$work/fat" -type f; fail=1; }
python3 - "$work/fat.img" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    boot = f.read(512)
    reserved, fats, entries, fat_sectors = struct.unpack_from("<H", boot, 14)[0], boot[16], struct.unpack_from("<H", boot, 17)[0], struct.unpack_from("<H", boot, 22)[0]
    f.seek((reserved + fats * fat_sectors) * 512)
    f.write(bytes(entries * 32))
PY
"$cli" recover "$work/fat.img" --to "$work/wiped" --only carved --quiet > /dev/null 2>&1
got=$(find "$work/wiped" -type f -printf '%f\n' 2>/dev/null | sed 's/.*\.//' | sort | tr '\n' ' ')
[ "$got" = "csv json txt txt " ] && echo "ok   text-unclaimed" || { echo "FAIL text-unclaimed: got '$got'"; fail=1; }
exit $fail
