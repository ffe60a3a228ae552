#!/usr/bin/env bash
# bench/fat_parse.sh — parses a FAT32 image holding 50,000 files and reports
# the time as a ratio to "fls -r -p" (The Sleuth Kit) on the same image in
# the same run. The image is made once under build/bench/ with mtools;
# sleuthkit is installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
command -v fls >/dev/null || { apt-get install -y -qq sleuthkit >/dev/null; }
build_cli
img=build/bench/fat50k.img
if [ ! -f "$img" ]; then
  mkdir -p build/bench
  echo "making $img (50,000 files through mtools; a minute or two)..." >&2
  truncate -s 1G "$img.tmp"
  mkfs.vfat -F 32 -g 255/63 "$img.tmp" >/dev/null
  src=$(mktemp -d)
  python3 - "$src" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    path = os.path.join(root, "dir%03d" % d)
    os.mkdir(path)
    for f in range(500):
        with open(os.path.join(path, "file_%03d_%04d.txt" % (d, f)), "wb") as fh:
            fh.write(b"x" * (100 + (f % 7) * 300))
PY
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img.tmp" "$src"/* ::/
  rm -rf "$src"
  mv "$img.tmp" "$img"
fi
compare_ls_with_fls "$img"
