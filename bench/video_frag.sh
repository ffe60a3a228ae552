#!/usr/bin/env bash
# bench/video_frag.sh [CLI] — a video scan (`scan IMAGE --mode video --video
# all`) of a 1 GiB image made once under build/bench/ by
# tools/fixtures/make_video_frag.sh --bench: 25 clips of 8-12 MiB (H.264 at
# 1280x720 and 8-10 Mb/s; MP4 and MOV with AAC, M2TS with AC-3) cut into
# pieces of 256 KiB - 2 MiB and interleaved by twos and threes, two whole
# clips, noise around them. In the same run:
#   - the scan's time as a ratio to dd if=IMAGE of=/dev/null bs=8M
#     iflag=direct (best of 3 each, alternating);
#   - the time spent putting the videos together, as the scan reports it
#     ("videoBuildSeconds" in --json, or a line "Rebuilding: N videos in
#     X.X s"), the scan's CPU time and peak memory;
#   - how many clips a recovery brings back byte for byte under their names
#     (tools/fixtures/check_video_frag.sh).
# Without CLI, the Release build of bench/lib.sh is used.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
cli=${1:-}
if [ -z "$cli" ]; then
  cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
  ninja -C build/bench-release -j1 kestrun-cli >/dev/null
  cli=build/bench-release/bin/kestrun-cli
fi
img=build/bench/video_frag.img
man=build/bench/video_frag.manifest.tsv
if [ ! -f "$img" ] || [ ! -f "$man" ]; then
  echo "making $img (25 clips encoded by ffmpeg, a few minutes)..." >&2
  bash tools/fixtures/make_video_frag.sh --bench build/bench >&2
fi
export TZ=UTC  # video names carry the creation time in local time

# A build without the video mode says so instead of timing an error.
if ! probe=$("$cli" scan "$img" --mode video --video all --count 16384 --quiet --json 2>&1 > /dev/null); then
  echo "kestrun-cli cannot run a video scan yet ($cli scan IMAGE --mode video --video all failed):" >&2
  echo "$probe" | head -3 >&2
  echo "nothing measured" >&2
  exit 1
fi

best_of 3 best_dd best_k -- dd if="$img" of=/dev/null bs=8M iflag=direct status=none \
  -- "$cli" scan "$img" --mode video --video all --quiet --json
# One more run for the figures: reassembly time, CPU, memory, the list.
/usr/bin/time -f '%M %U %S' -o build/bench/video_frag.rss \
  "$cli" scan "$img" --mode video --video all --json --tree > build/bench/video_frag.json 2> build/bench/video_frag.err
rm -rf build/bench/video_out
"$cli" recover "$img" --to build/bench/video_out --mode video --video all --quiet > /dev/null 2>&1 || true
check=$(bash tools/fixtures/check_video_frag.sh build/bench/video_out "$man" --no-decode \
  --listing build/bench/video_frag.json 2>&1 | tail -1 || true)
rm -rf build/bench/video_out
python3 - "$img" "$man" "$best_dd" "$best_k" build/bench/video_frag.rss build/bench/video_frag.json \
  build/bench/video_frag.err "$check" <<'PY'
import json, re, sys
img, man, dd, k, rss, js, err, check = sys.argv[1:]
dd, k = float(dd), float(k)
import os
mib = os.path.getsize(img) / 1048576
clips = [l.split("\t") for l in open(man) if not l.startswith("#")]
pieces = sum(len(c[5].split(",")) for c in clips)
mem, user, system = open(rss).read().split()[-3:]
print(f"image: {img}, {mib:.0f} MiB, {len(clips)} clips in {pieces} pieces")
print(f"dd iflag=direct bs=8M         : {dd:.3f} s  {mib / dd:8.1f} MiB/s")
print(f"kestrun-cli scan --mode video : {k:.3f} s  {mib / k:8.1f} MiB/s")
print(f"ratio (kestrun time / dd time): {k / dd:.2f}")
print(f"CPU time of the scan (user + system): {float(user) + float(system):.2f} s; peak memory {int(mem) / 1024:.0f} MiB")
build = None
try:
    doc = json.load(open(js))
    def find(o):
        if isinstance(o, dict):
            if "videoBuildSeconds" in o:
                return o["videoBuildSeconds"]
            return next((v for v in map(find, o.values()) if v is not None), None)
        if isinstance(o, list):
            return next((v for v in map(find, o) if v is not None), None)
        return None
    build = find(doc)
    names = {e["name"] for p in doc.get("partitions", []) for e in p.get("files", [])} | {v["name"] for v in doc.get("videos", [])}
    names = [n for n in names if re.match(r"^(\d{4}-\d{2}-\d{2}_\d{4}_[0-9A-Fa-f]+.*\.(mp4|mov)|0x[0-9A-Fa-f]+.*\.mts)$", n)]
    print(f"videos in the scan's results: {len(names)} ({sum(1 for v in doc.get('videos', []) if v.get('partial'))} partial)")
except (ValueError, OSError) as e:
    print(f"the scan's --json output could not be read: {e}")
m = re.search(r"(?:Videos: (\d+) built|Rebuilding: (\d+) videos) in ([\d.]+) s", open(err, errors="replace").read() + open(js, errors="replace").read())
if build is not None:
    print(f"videos put together in {float(build):.2f} s ({float(build) / k * 100:.0f}% of the scan)")
    # The build time comes from a separate run of the same scan: near enough to split the best run.
    print(f"reading and scanning alone: {k - float(build):.3f} s = {(k - float(build)) / dd:.2f} x dd")
elif m:
    print(f"videos put together: {m.group(1) or m.group(2)} in {m.group(3)} s ({float(m.group(3)) / k * 100:.0f}% of the scan)")
else:
    print("the scan reports no time for putting the videos together: total time only")
print(f"recovery: {check}")
PY
