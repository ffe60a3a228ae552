#!/usr/bin/env bash
# bench/scan_save.sh [CLI] — saving and loading the state of a deep scan of a
# 2 GiB NTFS image holding 30,000 files (made once under build/bench/ with
# mkntfs and ntfs-3g; needs root for the loop mount). Prints the files found,
# the size of the save and the seconds the save and the load took (the
# scan's own "saveSeconds" and "loadSeconds"); the target is 1 s or less each.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
if [ -n "${1:-}" ]; then cli=$1; else build_cli; fi
mkdir -p build/bench
img=build/bench/save_ntfs_30k.img
if [ ! -f "$img" ]; then
  truncate -s 2G "$img.tmp"
  mkntfs -Q -F -q "$img.tmp"
  mnt=$(mktemp -d)
  ntfs-3g "$img.tmp" "$mnt"
  python3 - "$mnt" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):
    folder = os.path.join(root, f"folder{d:03}")
    os.mkdir(folder)
    for f in range(300):
        with open(os.path.join(folder, f"note {d:03}-{f:03}.txt"), "w") as out:
            out.write(f"note {d}-{f}\n" * 40)
PY
  umount "$mnt"
  rmdir "$mnt"
  mv "$img.tmp" "$img"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_DATA_HOME=$home
"$cli" scan "$img" --save --json --quiet < /dev/null > "$home/scan.json"
"$cli" resume 1 --json --quiet < /dev/null > "$home/resume.json"
python3 - "$home/scan.json" "$home/resume.json" <<'PY'
import json, os, sys
scan, res = (json.load(open(p)) for p in sys.argv[1:3])
files = sum(p.get("fileCount", 0) for p in scan["partitions"])
print(f"files found       : {files}")
print(f"save file         : {os.path.getsize(scan['savedTo']) / 1048576:.1f} MiB")
print(f"save              : {scan['saveSeconds']:.3f} s  (target <= 1 s)")
print(f"load              : {res['loadSeconds']:.3f} s  (target <= 1 s)")
print(f"chunks read again : {res['scanReads']['total']}")
same = [(p['fsName'], p['fileCount']) for p in scan['partitions']] == [(p['fsName'], p['fileCount']) for p in res['partitions']]
print(f"same results      : {same}")
PY
