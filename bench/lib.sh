# Shared by the benchmarks: build the Release CLI in its own folder, and time
# a command against a reference command, best of N runs each, alternating.
# Sourced, not run.
set -euo pipefail

build_cli() {
  cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
  ninja -C build/bench-release kestrun-cli >/dev/null
  cli=build/bench-release/bin/kestrun-cli
}

# best_of RUNS REF_VAR OURS_VAR -- reference command ... -- our command ...
best_of() {
  local runs=$1 refvar=$2 oursvar=$3
  shift 4
  local ref=() ours=() t0 t1 bref=999999 bours=999999
  while [ "$1" != "--" ]; do ref+=("$1"); shift; done
  shift
  ours=("$@")
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s.%N); "${ref[@]}" > /dev/null; t1=$(date +%s.%N)
    bref=$(python3 -c "print(min($bref, $t1 - $t0))")
    t0=$(date +%s.%N); "${ours[@]}" > /dev/null; t1=$(date +%s.%N)
    bours=$(python3 -c "print(min($bours, $t1 - $t0))")
  done
  printf -v "$refvar" '%s' "$bref"
  printf -v "$oursvar" '%s' "$bours"
}

# compare_ls_with_fls IMAGE — `kestrun-cli ls --json` against `fls -r -p`
# (The Sleuth Kit) on the same image, best of 3 each; prints the ratio.
compare_ls_with_fls() {
  local img=$1 best_fls best_k files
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
}

# make_ntfs100k — build/bench/ntfs100k.img, an NTFS image holding 100,000
# files in 200 folders, made once through ntfs-3g (needs root).
make_ntfs100k() {
  local img=build/bench/ntfs100k.img mnt
  [ -f "$img" ] && return 0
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
}
