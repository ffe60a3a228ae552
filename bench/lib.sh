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
