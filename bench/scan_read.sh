#!/usr/bin/env bash
# bench/scan_read.sh [IMAGE] — deep-scans a 2 GiB image of random data (reading,
# signatures and structure tests; nothing to find) and reports its speed as a ratio to
#   dd if=IMAGE of=/dev/null bs=8M iflag=direct
# on the same file in the same run. Both bypass the page cache. Without
# IMAGE, a 2 GiB image of random data is made under build/bench/ once.
# Each side runs five times, alternating; the best time of each counts.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_cli
img=${1:-build/bench/scan_read.img}
if [ ! -f "$img" ]; then
  mkdir -p "$(dirname "$img")"
  echo "making $img (2 GiB of random data)..." >&2
  dd if=/dev/urandom of="$img.tmp" bs=8M count=256 status=none && mv "$img.tmp" "$img"
fi
size=$(stat -c %s "$img")
best_of 5 best_dd best_k -- dd if="$img" of=/dev/null bs=8M iflag=direct status=none -- "$cli" scan "$img" --quiet --json
python3 - "$size" "$best_dd" "$best_k" <<'PY'
import sys
size, dd, k = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
mib = size / 1048576
print(f"image: {mib:.0f} MiB")
print(f"dd iflag=direct bs=8M : {dd:.3f} s  {mib/dd:8.1f} MiB/s")
print(f"kestrun-cli scan      : {k:.3f} s  {mib/k:8.1f} MiB/s")
print(f"ratio (kestrun / dd throughput): {dd/k:.2f}")
PY
