#!/usr/bin/env bash
# tools/fuzz.sh TARGET SECONDS — builds the libFuzzer target fuzz_TARGET with
# clang (ASan + UBSan) and runs it for SECONDS, starting from the seeds in
# fuzz/corpus/TARGET. New inputs go to build/fuzz/corpus/TARGET; a finding is
# written to build/fuzz/artifacts/ and should become a seed in fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: tools/fuzz.sh TARGET SECONDS}
seconds=${2:-60}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKESTRUN_FUZZ=ON -DKESTRUN_TESTS=OFF >/dev/null
ninja -C build/fuzz "fuzz_$target"
mkdir -p "build/fuzz/corpus/$target" build/fuzz/artifacts
cp -n fuzz/corpus/"$target"/* "build/fuzz/corpus/$target/" 2>/dev/null || true
exec build/fuzz/bin/"fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
  -artifact_prefix=build/fuzz/artifacts/ "build/fuzz/corpus/$target"
