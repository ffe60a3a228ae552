#!/usr/bin/env bash
# ./run.sh            installs what is missing, builds, deep-scans the bundled demo card
#                     image and copies its files (in use, deleted, and photos from before
#                     the card was formatted) into ./recovered
# ./run.sh SOURCE ... the same on your own image file or block device (read-only);
#                     further arguments go to "kestrun-cli scan", e.g. --start 2048 --count 16384
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
ninja -C build/release kestrun-cli >/dev/null
cli=build/release/bin/kestrun-cli
if [ $# -eq 0 ]; then
  demo=build/demo/demo_card.img
  if [ ! -f "$demo" ] || [ tests/fixtures/demo_card.img.xz -nt "$demo" ]; then
    mkdir -p build/demo
    xz -dc tests/fixtures/demo_card.img.xz > "$demo.tmp" && mv "$demo.tmp" "$demo"
  fi
  echo "Deep-scanning the demo card image $demo and recovering what it holds into ./recovered" >&2
  exec "$cli" recover "$demo" --to recovered --deep
fi
exec "$cli" scan "$@"
