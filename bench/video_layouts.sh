#!/usr/bin/env bash
# bench/video_layouts.sh [COUNT] [CLI] — how often fragmented videos come
# back, over many layouts rather than the one of the test fixture: the small
# clips of tools/fixtures/make_video_frag.sh (7 MP4/MOV, 4 M2TS, 64-512 KiB
# pieces interleaved by twos and threes, two whole controls) laid out in
# COUNT seeded ways (default 20) under build/bench/layouts/, each recovered
# with a video scan and checked by tools/fixtures/check_video_frag.sh.
# Prints per layout and in all:
#   whole       clips back byte for byte under their video names;
#   guessed     the bytes are right but the name says they are a guess;
#   damaged     a clip's name on wrong bytes, the name marked "_partial";
#   false-whole a file with a clip's name on wrong bytes, or marked
#               partial, that the run's JSON did not list as damaged: a
#               failure reported as success, the number to bring to 0
#               (tools/fixtures/check_video_verdicts.py; the last line
#               says "false whole: N of M" over all layouts);
#   missing     not recovered at all; spurious: videos that are no clip.
# Without CLI, the Release build of bench/lib.sh is used. ffmpeg comes with
# tools/install-deps.sh --makers.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-20}
cli=${2:-}
if [ -z "$cli" ]; then
  cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
  ninja -C build/bench-release -j1 kestrun-cli >/dev/null
  cli=build/bench-release/bin/kestrun-cli
fi
dir=build/bench/layouts
if [ ! -f "$dir/layout-$count.img" ]; then
  echo "making $count layouts in $dir (the clips are encoded once)..." >&2
  bash tools/fixtures/make_video_frag.sh --layouts "$count" "$dir" >&2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
tw=0 tg=0 td=0 tf=0 tm=0 ts=0 tc=0
printf '%-8s %6s %8s %8s %12s %8s %9s\n' layout whole guessed damaged false-whole missing spurious
for k in $(seq 1 "$count"); do
  rm -rf "$work/out"
  rc=0
  "$cli" recover "$dir/layout-$k.img" --to "$work/out" --mode video --video all --json >"$work/recover.json" 2>/dev/null </dev/null || rc=$?
  if [ $rc != 0 ] && [ $rc != 3 ]; then
    echo "layout $k: recover exit $rc" >&2
    continue
  fi
  bash tools/fixtures/check_video_frag.sh "$work/out" "$dir/layout-$k.manifest.tsv" --no-decode > "$work/check.txt" || true
  w=$(grep -c '^found' "$work/check.txt" || true)
  g=$(grep -c '^guessed\|^misnamed' "$work/check.txt" || true)
  d=$(grep '^wrong-bytes' "$work/check.txt" | grep -c '_partial\.' || true)
  verdict=$(python3 tools/fixtures/check_video_verdicts.py "$work/out" "$dir/layout-$k.manifest.tsv" "$work/recover.json" | tail -1 || true)
  f=$(echo "$verdict" | awk '{print $3}')
  tc=$((tc + $(echo "$verdict" | awk '{print $5}')))
  m=$(grep -c '^missing' "$work/check.txt" || true)
  s=$(grep -c '^spurious' "$work/check.txt" || true)
  printf '%-8s %6d %8d %8d %12d %8d %9d\n' "$k" "$w" "$g" "$d" "$f" "$m" "$s"
  tw=$((tw + w)) tg=$((tg + g)) td=$((td + d)) tf=$((tf + f)) tm=$((tm + m)) ts=$((ts + s))
done
printf '%-8s %6d %8d %8d %12d %8d %9d\n' all "$tw" "$tg" "$td" "$tf" "$tm" "$ts"
echo "clips in all: $((count * 11)); whole: $((100 * tw / (count * 11)))%"
echo "false whole: $tf of $tc"
