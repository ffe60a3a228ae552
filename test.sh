#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in its own folder, and runs every test; then
# builds the threaded parts with ThreadSanitizer in another folder and runs
# their tests again there (the scan job, the pipeline, the sector source and
# its timed reads, the recovery writer, the preview worker, the command line's scan and recovery).
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUN_SANITIZE=ON -DKESTRUN_TESTS=ON >/dev/null
ninja -C build/asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j"$(nproc)"

# -O1 without debug information: the race checks need no more, and it builds faster.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DKESTRUN_TSAN=ON -DKESTRUN_TESTS=ON >/dev/null
ninja -C build/tsan io_tests engine_tests results_tests platform_tests scansave_tests preview_tests kestrun-cli
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp
ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" \
  -R '^(ScanJobTest|SectorSourceTest|ScanPipeline|ProgressChannel|WriterTest|TimedDevice|ScanSaveTest|ImagingTest|PreviewWorker)\.|^cli_threads$'
