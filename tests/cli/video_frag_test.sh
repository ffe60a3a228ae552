#!/usr/bin/env bash
# Fragmented videos end to end: MP4, MOV and M2TS clips whose pieces lie
# interleaved in noise (tools/fixtures/make_video_frag.sh) are listed by a
# video scan and come back byte for byte under their video names; the
# whole clips beside them too; the image is not written.
set -u
cli=$1
fixtures=$2
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../tools/fixtures/check_video_frag.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
# Video names carry the creation time in local time: pin the zone.
export TZ=UTC
fail=0
img=$work/video.img
manifest=$fixtures/video_frag.manifest.tsv
xz -dc "$fixtures/video_frag.img.xz" > "$img"
before=$(sha256sum < "$img")

"$cli" scan "$img" --mode video --video all --json --tree --quiet > "$work/scan.json" 2> "$work/scan.err" </dev/null
rc=$?
if [ $rc != 0 ]; then
  echo "FAIL video-scan: exit $rc"
  head -5 "$work/scan.err"
  fail=1
fi

"$cli" recover "$img" --to "$work/out" --mode video --video all --quiet > "$work/recover.out" 2>&1 </dev/null
rc=$?
# 0: every file whole; 3: some file damaged (then not every clip can be right).
if [ $rc != 0 ] && [ $rc != 3 ]; then
  echo "FAIL video-recover: exit $rc"
  head -5 "$work/recover.out"
  fail=1
fi

listing=()
[ -s "$work/scan.json" ] && listing=(--listing "$work/scan.json")
if bash "$check" "$work/out" "$manifest" --image "$img" "${listing[@]}" > "$work/check.txt"; then
  echo "ok   video-clips: $(tail -1 "$work/check.txt")"
else
  echo "FAIL video-clips:"
  cat "$work/check.txt"
  fail=1
fi
# A file that carries a clip's name but not its bytes is damaged, never whole.
if [ $rc = 0 ] && grep -q '^wrong-bytes' "$work/check.txt"; then
  echo "FAIL video-status: wrong bytes written and the recovery exit status says every file is whole"
  fail=1
fi

[ "$(sha256sum < "$img")" = "$before" ] && echo "ok   video-source-unchanged" || { echo "FAIL video-source-unchanged"; fail=1; }

# Verdicts against the originals: every file that carries a clip's name
# without its bytes, or says it is partial, must be listed as damaged; a
# run with such a file exits 3. The images: the fixtures as they are, and
# with pieces lost (overwritten by noise, per the manifests):
#   mts-lost  trio.m2ts and mtspair-b.m2ts without their last pieces, both
#             cut where a piece ends on a whole number of aligned units;
#             mtspair-a.m2ts without its first piece (a chain without a head);
#   key-lost  in video_faststart (MP4s with the moov in front, 4 KiB grid),
#             a 4 KiB block inside front-a.mp4's second key picture.
checks=$here/../../tools/fixtures/check_video_verdicts.py
lose() {  # IMAGE MANIFEST CLIP PIECE_FROM PIECE_TO (0-based, TO exclusive) | CLIP key
  python3 - "$@" <<'PY'
import random, sys
img, man, clip, a = sys.argv[1:5]
b = sys.argv[5] if len(sys.argv) > 5 else None
row = next(l.rstrip("\n").split("\t") for l in open(man) if l.split("\t")[0] == clip)
pieces = [tuple(int(v) for v in p.split(":")) for p in row[5].split(",")]
rng = random.Random(clip)
with open(img, "r+b") as f:
    if a == "key":
        # The clip's first long key picture unit (a 4-byte length of 8-64 KiB,
        # then an IDR header): its middle in the file, then on the image.
        data = b"".join(open(img, "rb").read()[o:o + n] for o, n in pieces)
        unit = next(i for i in range(len(data) - 5)
                    if data[i + 4] == 0x65 and 8192 < int.from_bytes(data[i:i + 4], "big") < 65536)
        target = unit + int.from_bytes(data[unit:unit + 4], "big") // 2
        at = 0
        for o, n in pieces:
            if at <= target < at + n:
                block = (o + target - at) // 4096 * 4096
                f.seek(block)
                f.write(rng.randbytes(4096))
                break
            at += n
    else:
        for o, n in pieces[int(a):int(b)]:
            f.seek(o)
            f.write(rng.randbytes(n))
PY
}
verdicts() {  # LABEL IMAGE MANIFEST
  local out=$work/out-$1 rc=0
  "$cli" recover "$2" --to "$out" --mode video --video all --json > "$work/$1.json" 2> "$work/$1.err" </dev/null || rc=$?
  if python3 "$checks" "$out" "$3" "$work/$1.json" > "$work/$1.txt"; then
    echo "ok   verdicts-$1: $(tail -1 "$work/$1.txt")"
  else
    echo "FAIL verdicts-$1:"
    cat "$work/$1.txt"
    fail=1
  fi
  echo "$rc" > "$work/$1.rc"
}
cp "$img" "$work/mts-lost.img"
n_trio=$(awk -F'\t' '$1 == "trio.m2ts" {print split($6, p, ",")}' "$manifest")
n_b=$(awk -F'\t' '$1 == "mtspair-b.m2ts" {print split($6, p, ",")}' "$manifest")
lose "$work/mts-lost.img" "$manifest" trio.m2ts $((n_trio - 1)) "$n_trio"
lose "$work/mts-lost.img" "$manifest" mtspair-b.m2ts $((n_b - 1)) "$n_b"
lose "$work/mts-lost.img" "$manifest" mtspair-a.m2ts 0 1
verdicts mts-lost "$work/mts-lost.img" "$manifest"
[ "$(cat "$work/mts-lost.rc")" = 3 ] && echo "ok   verdicts-mts-lost-exit" || { echo "FAIL verdicts-mts-lost-exit: $(cat "$work/mts-lost.rc"), 3 expected"; fail=1; }

fs_manifest=$fixtures/video_faststart.manifest.tsv
xz -dc "$fixtures/video_faststart.img.xz" > "$work/faststart.img"
verdicts faststart "$work/faststart.img" "$fs_manifest"
# The clips with the moov in front come back rebuilt, byte for byte.
for c in front-a.mp4 front-whole.mp4; do
  if bash "$check" "$work/out-faststart" "$fs_manifest" --no-decode | grep -q "^found *$c "; then
    echo "ok   faststart-$c"
  else
    echo "FAIL faststart-$c: not rebuilt whole"
    bash "$check" "$work/out-faststart" "$fs_manifest" --no-decode | grep " $c "
    fail=1
  fi
done
lose "$work/faststart.img" "$fs_manifest" front-a.mp4 key
verdicts key-lost "$work/faststart.img" "$fs_manifest"
[ "$(cat "$work/key-lost.rc")" = 3 ] && echo "ok   verdicts-key-lost-exit" || { echo "FAIL verdicts-key-lost-exit: $(cat "$work/key-lost.rc"), 3 expected"; fail=1; }
exit $fail
