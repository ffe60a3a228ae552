#!/usr/bin/env bash
# bench/ntfs_parse.sh — parses an NTFS image holding 100,000 files and
# reports the time as a ratio to "fls -r -p" (The Sleuth Kit) on the same
# image in the same run. The image is made once under build/bench/ (needs
# root for ntfs-3g); sleuthkit is installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
command -v fls >/dev/null || { apt-get install -y -qq sleuthkit >/dev/null; }
build_cli
img=build/bench/ntfs100k.img
if [ ! -f "$img" ]; then
  mkdir -p build/bench
  echo "making $img (100,000 files through ntfs-3g; a few minutes)..." >&2
  truncate -s 1G "$img.tmp"
  mkntfs -F -Q -q -s 512 -c 4096 -p 0 -H 255 -S 63 "$img.tmp" 2>/dev/null
  mnt=$(mktemp -d)
  ntfs-3g "$img.tmp" "$mnt"
  python3 - "$mnt" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(200):
    path = os.path.join(root, "dir%03d" % d)
    os.mkdir(path)
    for f in range(500):
        with open(os.path.join(path, "file_%03d_%04d.txt" % (d, f)), "wb") as fh:
            fh.write(b"x" * (100 + (f % 7) * 300))
PY
  umount "$mnt"; rmdir "$mnt"
  mv "$img.tmp" "$img"
fi
best_of 3 best_fls best_k -- fls -r -p "$img" -- "$cli" ls "$img" --json
files=$("$cli" ls "$img" --json | python3 -c 'import json,sys; print(sum(1 for e in json.load(sys.stdin) if not e["dir"]))')
python3 - "$best_fls" "$best_k" "$files" <<'PY'
import sys
fls, k, files = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print(f"files listed by kestrun-cli ls: {files}")
print(f"fls -r -p         : {fls:.3f} s")
print(f"kestrun-cli ls    : {k:.3f} s")
print(f"ratio (kestrun time / fls time): {k/fls:.2f}  (below 1 is faster)")
PY
