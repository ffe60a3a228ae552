#!/usr/bin/env bash
# bench/text_carve.sh [CLI] — text carving on two images made once under
# build/bench/ by tools/fixtures/make_text_planted.sh:
#   - text_mixed.img (128 MiB): text files without a signature (plain text in
#     ASCII, UTF-8 and UTF-16, CSV, JSON, a log, C source), XML and web pages,
#     repeated among random sectors and traps; recall is the share that comes
#     back whole and named by its content (tests/cli/check_text_carved.py);
#   - text_noise.img (128 MiB): random sectors, zero, repeated-byte and
#     repeated-pattern sectors, sectors with a little text then binary, short
#     text fragments and pieces of the system's programs; every text file
#     carved from it is junk, counted per 100 MiB.
# With REF_CLI set (for example a build of an earlier commit) the same
# figures for it, in the same run. The deep scan of the noise image is timed
# against dd iflag=direct (best of 3 each), for the cost of the sector test.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${1:-}
if [ -z "$cli" ]; then
  cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
  ninja -C build/bench-release -j1 kestrun-cli >/dev/null
  cli=build/bench-release/bin/kestrun-cli
fi
mkdir -p build/bench
mixed=build/bench/text_mixed.img noise=build/bench/text_noise.img
[ -f "$mixed" ] || { bash tools/fixtures/make_text_planted.sh --bench 128 "$mixed.tmp" && mv "$mixed.tmp" "$mixed" && mv "$mixed.tmp.manifest.tsv" "$mixed.manifest.tsv"; }
[ -f "$noise" ] || { bash tools/fixtures/make_text_planted.sh --noise 128 "$noise.tmp" && mv "$noise.tmp" "$noise" && mv "$noise.tmp.manifest.tsv" "$noise.manifest.tsv"; }

measure() {  # NAME CLI
  local name=$1 c=$2 out=build/bench/text_out
  rm -rf "$out"
  "$c" recover "$mixed" --to "$out" --only carved --quiet > /dev/null 2>&1 || true
  echo "$name, mixed image: $(python3 tests/cli/check_text_carved.py "$out" "$mixed.manifest.tsv" --report | head -1)"
  rm -rf "$out"
  "$c" recover "$noise" --to "$out" --only carved --quiet > /dev/null 2>&1 || true
  local junk
  junk=$(find "$out" -type f \( -name '*.txt' -o -name '*.csv' -o -name '*.json' -o -name '*.xml' -o -name '*.html' \) | wc -l)
  python3 -c "import sys; j, s = int(sys.argv[1]), int(sys.argv[2]); print(f'$name, noise image: {j} text files carved, {j * 100 * 1048576 / s:.2f} per 100 MiB')" \
    "$junk" "$(stat -c %s "$noise")"
  rm -rf "$out"
}
measure "kestrun-cli" "$cli"
[ -n "${REF_CLI:-}" ] && measure "reference" "$REF_CLI"

best() {  # prints the best of 3 wall times of a command
  local b=999999 t0 t1
  for _ in 1 2 3; do
    t0=$(date +%s.%N); "$@" > /dev/null 2>&1 || true; t1=$(date +%s.%N)
    b=$(python3 -c "print(min($b, $t1 - $t0))")
  done
  echo "$b"
}
dd_t=$(best dd if="$noise" of=/dev/null bs=8M iflag=direct status=none)
scan_t=$(best "$cli" scan "$noise" --quiet --json)
line="deep scan of the noise image: dd ${dd_t} s, kestrun-cli ${scan_t} s"
if [ -n "${REF_CLI:-}" ]; then
  ref_t=$(best "$REF_CLI" scan "$noise" --quiet --json)
  line="$line, reference ${ref_t} s"
fi
echo "$line"
python3 -c "import sys; print(f'ratio (kestrun time / dd time): {float(sys.argv[2]) / float(sys.argv[1]):.2f}')" "$dd_t" "$scan_t"
