#!/usr/bin/env bash
# tools/screens.sh [BUILD_DIR]
# Pictures of every page and dialog of the desktop program, in English and in
# Chinese, and in English at 200 % scale, taken under a virtual display:
# build/screens/en/*.png, build/screens/cn/*.png and build/screens/en2x/*.png. The walk scans the demo card image on the way, so
# the scan panel, the results and the recovery report are seen with real
# content. Look at every picture before a release.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -x "$build/bin/kestrun" ] || [ ! -x "$build/bin/kestrun-cli" ]; then
  ./tools/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF >/dev/null
  ninja -C "$build" kestrun kestrun-cli >/dev/null
fi
demo=build/demo/demo_card.img
if [ ! -f "$demo" ] || [ tests/fixtures/demo_card.img.xz -nt "$demo" ]; then
  mkdir -p build/demo
  xz -dc tests/fixtures/demo_card.img.xz > "$demo.tmp" && mv "$demo.tmp" "$demo"
fi
# A card of camera clips in pieces, for the video recovery pictures.
video=build/demo/video_frag.img
if [ ! -f "$video" ] || [ tests/fixtures/video_frag.img.xz -nt "$video" ]; then
  xz -dc tests/fixtures/video_frag.img.xz > "$video.tmp" && mv "$video.tmp" "$video"
fi
# The program's settings and data stay out of the user's own folders.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for lang in en cn en2x; do
  out=build/screens/$lang
  rm -rf "$out"
  mkdir -p "$out"
  scale=1 screen=1280x900x24
  case $lang in
    en) locale=en_US.UTF-8 ;;
    cn) locale=zh_CN.UTF-8 ;;
    en2x) locale=en_US.UTF-8 scale=2 screen=2560x1800x24 ;;
  esac
  # Saved scans for the saved-scans window: a deep scan of the card and a
  # video scan of the clips (the walk saves one more on its way).
  data=$home/data-$lang
  for args in "$demo" "$video --mode video --video mov"; do
    # shellcheck disable=SC2086
    HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$data ASAN_OPTIONS=detect_leaks=0 \
      "$build/bin/kestrun-cli" scan $args --save --quiet >/dev/null
    sleep 1  # a save time of its own for each
  done
  # The leak checker of a sanitizer build would report the toolkit's caches.
  HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$data LANG=$locale LC_ALL= LANGUAGE= \
    ASAN_OPTIONS=detect_leaks=0 KESTRUN_TOUR_VIDEO=$video QT_SCALE_FACTOR=$scale \
    xvfb-run -a -s "-screen 0 $screen" "$build/bin/kestrun" --screens "$out" "$demo"
done
ls build/screens/en build/screens/cn build/screens/en2x
