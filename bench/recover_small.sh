#!/usr/bin/env bash
# bench/recover_small.sh [IMAGE] — copies every file out of a 1 GiB FAT32
# volume holding 10,000 files of 20-100 KB (in 100 folders), made once under
# build/bench/ with mkfs.fat and mtools. Reports, in the same run, best of 3
# each, alternating:
#   - tsk_recover -e (The Sleuth Kit) on the image: the reference;
#   - kestrun-cli recover IMAGE --to DIR, its time as a ratio to the reference;
#   - kestrun-cli recover IMAGE --to DIR --deep (a deep scan first), and
#     kestrun-cli scan IMAGE alone, to show what the scan adds;
#   - the CPU time (user + system) of each of ours.
# Every copy is checked against the files put in (SHA-256) once.
# The Sleuth Kit and mtools come with tools/install-deps.sh --makers.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_cli
img=${1:-build/bench/recover_small.img}
work=build/bench/recover_small.out
if [ ! -f "$img" ]; then
  mkdir -p "$(dirname "$img")"
  echo "making $img (1 GiB FAT32, 10,000 files of 20-100 KB)..." >&2
  src=$(mktemp -d)
  python3 - "$src" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(14)
for d in range(100):
    path = os.path.join(root, "dir%03d" % d)
    os.mkdir(path)
    for f in range(100):
        with open(os.path.join(path, "file%05d.bin" % (d * 100 + f)), "wb") as fh:
            fh.write(rng.randbytes(rng.randrange(20_000, 100_001)))
PY
  rm -f "$img.tmp"
  mkfs.fat -F 32 -S 512 -s 8 -C "$img.tmp" 1048576 > /dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img.tmp" "$src"/dir* ::/
  (cd "$src" && find . -type f -exec sha256sum {} + | sed 's| \./| |' | sort -k2) > "$img.sha256"
  rm -rf "$src"
  mv "$img.tmp" "$img"
fi

# "SECONDS CPU" of the command (its output gone): wall time, user + system time
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$work.cpu" "$@" > /dev/null 2>&1 || true
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0, sum(map(float, open('$work.cpu').read().split()[-2:])))"
}
fresh() { rm -rf "$work"; mkdir -p "$work"; }
better() { python3 -c "import sys; sys.exit(0 if $1 < $2 else 1)"; }

best_tsk=999999 best_k=999999 best_deep=999999 best_scan=999999 cpu_k=0 cpu_deep=0 cpu_scan=0
for ((i = 0; i < 3; i++)); do
  fresh; read -r t c < <(timed tsk_recover -e "$img" "$work"); better "$t" "$best_tsk" && best_tsk=$t
  fresh; read -r t c < <(timed "$cli" recover "$img" --to "$work" --quiet); better "$t" "$best_k" && { best_k=$t; cpu_k=$c; }
  fresh; read -r t c < <(timed "$cli" recover "$img" --to "$work" --deep --quiet); better "$t" "$best_deep" && { best_deep=$t; cpu_deep=$c; }
  read -r t c < <(timed "$cli" scan "$img" --quiet --json); better "$t" "$best_scan" && { best_scan=$t; cpu_scan=$c; }
done

# Byte-exact check of one plain recovery.
fresh
"$cli" recover "$img" --to "$work" --quiet > /dev/null 2>&1 || true
check=$(cd "$work"/*/*Existing*/ 2>/dev/null && find . -path '*/dir*/*' -type f -exec sha256sum {} + | sed 's| \./| |' | sort -k2 \
  | diff -q - "$OLDPWD/$img.sha256" > /dev/null && echo "all 10,000 files byte-exact" || echo "copies DIFFER from the originals")
rm -rf "$work" "$work.cpu"

python3 - "$best_tsk" "$best_k" "$cpu_k" "$best_deep" "$cpu_deep" "$best_scan" "$cpu_scan" "$check" <<'PY'
import sys
tsk, k, ck, deep, cd, scan, cs = map(float, sys.argv[1:8])
check = sys.argv[8]
print("image: 1 GiB FAT32, 10,000 files of 20-100 KB")
print(f"tsk_recover -e              : {tsk:.3f} s")
print(f"kestrun-cli recover         : {k:.3f} s  (cpu {ck:.2f} s)  ratio to tsk_recover: {k/tsk:.2f}")
print(f"kestrun-cli recover --deep  : {deep:.3f} s  (cpu {cd:.2f} s)")
print(f"kestrun-cli scan            : {scan:.3f} s  (cpu {cs:.2f} s)")
print(f"--deep adds {deep - k:.3f} s to the recovery; the scan alone takes {scan:.3f} s")
print(f"check: {check}")
PY
