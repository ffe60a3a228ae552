#!/usr/bin/env bash
# ./run.sh            installs what is missing and builds both programs; on a desktop
#                     (DISPLAY or WAYLAND_DISPLAY set) it opens the window with the bundled
#                     demo card image as a tile, otherwise it deep-scans the demo card on the
#                     command line and copies its files (in use, deleted, and photos from
#                     before the card was formatted) into ./recovered
# ./run.sh --gui      the window with the demo card, whatever the display variables say
# ./run.sh --cli      the command-line demo, whatever the display variables say
# ./run.sh SOURCE ... the command line's scan of your own image file or block device
#                     (read-only); further arguments go to "kestrun-cli scan",
#                     e.g. --start 2048 --count 16384
set -euo pipefail
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
ninja -C build/release kestrun-cli kestrun >/dev/null
cli=build/release/bin/kestrun-cli
gui=build/release/bin/kestrun

demo=build/demo/demo_card.img
make_demo() {
  if [ ! -f "$demo" ] || [ tests/fixtures/demo_card.img.xz -nt "$demo" ]; then
    mkdir -p build/demo
    xz -dc tests/fixtures/demo_card.img.xz > "$demo.tmp" && mv "$demo.tmp" "$demo"
  fi
}

front=auto
case "${1:-}" in
  --gui) front=gui; shift ;;
  --cli) front=cli; shift ;;
esac
if [ $# -gt 0 ]; then
  exec "$cli" scan "$@"
fi
make_demo
if [ "$front" = auto ]; then
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then front=gui; else front=cli; fi
  # The window runs as the user, never through sudo.
  if [ "$front" = gui ] && [ "$(id -u)" = 0 ] && [ -n "${SUDO_USER:-}${PKEXEC_UID:-}" ]; then
    echo "(The window runs as your own user: ./run.sh --gui without sudo. Here is the command-line demo.)" >&2
    front=cli
  fi
fi
if [ "$front" = gui ]; then
  echo "Opening Kestrun with the demo card image $demo as a tile" >&2
  exec "$gui" "$demo"
fi
echo "Deep-scanning the demo card image $demo and recovering what it holds into ./recovered" >&2
exec "$cli" recover "$demo" --to recovered --deep
