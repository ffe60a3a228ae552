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
exit $fail
