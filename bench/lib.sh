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
