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
compare_ls_with_fls "$img"
