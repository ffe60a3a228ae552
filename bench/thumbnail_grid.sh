#!/usr/bin/env bash
# bench/thumbnail_grid.sh — the thumbnail grid of a folder of 2,000 photos
# (2-megapixel JPEGs made once by ImageMagick, on a FAT32 image made by
# mkfs.vfat and mtools): time until the visible cells show their thumbnails,
# the requests queued at most while scrolling to the end without waiting,
# and the time the cells at the end then take. Runs the widget test
# program's benchmark case offscreen in a Release build of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=ON >/dev/null
ninja -C build/bench-release ui_tests kestrun-pdftext >/dev/null
img=build/bench/photos2000.img
if [ ! -f "$img" ]; then
  mkdir -p build/bench/photos
  echo "making $img (2,000 photos; a minute or two)..." >&2
  # 20 different photos, each copied under 100 names.
  for i in $(seq -w 1 20); do
    [ -f build/bench/photos/base_$i.jpg ] || convert -seed "$((10#$i))" -size 1632x1224 plasma:fractal -quality 88 \
      build/bench/photos/base_$i.jpg
  done
  rm -f "$img.tmp"
  mkfs.vfat -C -F 32 -n PHOTOS "$img.tmp" $((700 * 1024)) >/dev/null
  export MTOOLS_SKIP_CHECK=1
  mmd -i "$img.tmp" ::/DCIM ::/DCIM/100PHOTO
  n=0
  for i in $(seq -w 1 20); do
    for j in $(seq 1 100); do
      n=$((n + 1))
      printf -v name 'IMG_%04d.JPG' "$n"
      mcopy -i "$img.tmp" build/bench/photos/base_$i.jpg "::/DCIM/100PHOTO/$name"
    done
  done
  mv "$img.tmp" "$img"
fi
KESTRUN_BENCH_PHOTOS=$img QT_QPA_PLATFORM=offscreen build/bench-release/bin/ui_tests \
  --gtest_filter='ThumbnailGridBench.*' 2>/dev/null | grep -E '^(photos|visible|scroll|cells|most)'
