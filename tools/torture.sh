#!/usr/bin/env bash
# Corrupts the fixture images in many seeded ways and runs every command of an
# AddressSanitizer build on each, for a given time; reports crashes, hangs,
# writes to the source and files that went missing. Run by hand:
#   tools/torture.sh [--minutes 30] [--seed 1] [--only IMAGE[:SEED]]
# Missing files are judged against The Sleuth Kit's fls (install-deps.sh --makers).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUN_SANITIZE=ON -DKESTRUN_TESTS=ON >/dev/null
ninja -C build/asan kestrun-cli >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec python3 tools/torture.py --cli build/asan/bin/kestrun-cli --fixtures tests/fixtures --out build/torture "$@"
