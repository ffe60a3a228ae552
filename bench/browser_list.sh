#!/usr/bin/env bash
# bench/browser_list.sh — the file browser with a folder of 100,000 files:
# time from "results ready" to the first painted rows, the repaint time of
# each step while scrolling to the end, a sort by name, ticking every row
# and the switch to a date grouping; then the same for the biggest folder of
# the NTFS image of 100,000 files (made once, needs root for ntfs-3g). Runs the
# widget test program's benchmark cases offscreen in a Release build of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=ON >/dev/null
ninja -C build/bench-release ui_tests >/dev/null
source bench/lib.sh
make_ntfs100k
KESTRUN_BENCH=1 KESTRUN_BENCH_IMAGE=build/bench/ntfs100k.img QT_QPA_PLATFORM=offscreen build/bench-release/bin/ui_tests \
  --gtest_filter='FdrexDlgBench.*' 2>/dev/null | grep -E '^(rows|results|scroll|sort|tick|switch|image)'
