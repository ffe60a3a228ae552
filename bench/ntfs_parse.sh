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
make_ntfs100k
img=build/bench/ntfs100k.img
compare_ls_with_fls "$img"
