#!/usr/bin/env bash
# bench/imaging.sh [SIZE_MIB] — images a read-only loop device over a file of
# random data (2 GiB unless SIZE_MIB says otherwise) with
#   kestrun-cli image /dev/loopN --to FILE
# and reports its speed as a ratio to
#   dd if=/dev/loopN of=FILE bs=8M iflag=direct oflag=direct
# in the same run, both writing into build/bench/. The device's file lies in
# memory (/dev/shm): a destination on the disk that holds the device would be
# refused, as it must be for a real disk. Each side runs three times,
# alternating; the best time of each counts. Needs root (losetup).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
[ "$(id -u)" = 0 ] || { echo "bench/imaging.sh needs root (a loop device)" >&2; exit 1; }
cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
ninja -C build/bench-release -j"${JOBS:-1}" kestrun-cli >/dev/null
cli=build/bench-release/bin/kestrun-cli
mib=${1:-2048}
src=${SHM:-/dev/shm}/kestrun_imaging_src_$$.img
mkdir -p build/bench
echo "making $src ($mib MiB of random data)..." >&2
dd if=/dev/urandom of="$src" bs=1M count="$mib" status=none
loop=$(losetup -r -f --show "$src")
cleanup() {
  losetup -d "$loop" 2>/dev/null || true
  rm -f "$src"
  rm -f build/bench/imaging_dd.img build/bench/imaging_k.img build/bench/imaging_k.img.map build/bench/imaging_k.img.log
}
trap cleanup EXIT
best_of 3 best_dd best_k -- dd if="$loop" of=build/bench/imaging_dd.img bs=8M iflag=direct oflag=direct status=none \
  -- "$cli" image "$loop" --to build/bench/imaging_k.img --quiet
cmp -s "$src" build/bench/imaging_k.img || { echo "the image differs from the source" >&2; exit 1; }
python3 - "$mib" "$best_dd" "$best_k" <<'PY'
import sys
mib, dd, k = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"device: {mib} MiB (read-only loop device over a file)")
print(f"dd bs=8M iflag=direct oflag=direct : {dd:.3f} s  {mib/dd:8.1f} MiB/s")
print(f"kestrun-cli image                   : {k:.3f} s  {mib/k:8.1f} MiB/s")
print(f"ratio (kestrun / dd throughput): {dd/k:.2f}")
PY
