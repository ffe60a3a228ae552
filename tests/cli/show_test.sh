#!/usr/bin/env bash
# kestrun-cli show on the demo card: a photo's picture line, its thumbnail
# written as a JPEG of 118 pixels on the longer side, the dump of its bytes,
# clear errors for a missing path, and a thumbnail that would overwrite the
# source image (by its name or through a link) refused with the source
# unchanged, a FIFO, link, folder or device as the thumbnail refused, and
# output to a full disk reported as a failure; odd Base.dat and Recovery.dat
# files end the start-up with its error.
set -u
cli=$1
fixtures=$2
source "$(dirname "$0")/check.sh"
# The size in a JPEG's start-of-frame marker, as "W H".
jpeg_size() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
assert d[:2] == b"\xff\xd8", "not a JPEG"
i = 2
while i + 4 <= len(d):
    marker, length = d[i + 1], struct.unpack(">H", d[i + 2:i + 4])[0]
    if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
        h, w = struct.unpack(">HH", d[i + 5:i + 9])
        print(w, h)
        break
    i += 2 + length
PY
}

img=$work/demo.img
xz -dc "$fixtures/demo_card.img.xz" > "$img"
before=$(sha256sum "$img" | cut -d' ' -f1)
photo=/DCIM/100CARD/IMG_0001.JPG

check picture 0 "^IMG_0001.JPG: picture of 582 x 438 pixels" -- "$cli" show "$img" "$photo"
check deleted-picture 0 "picture of [0-9]+ x [0-9]+ pixels" -- "$cli" show "$img" "/Trips/Long name of a holiday picture.jpg"
check thumbnail 0 "thumbnail of 118 x 88 pixels written" -- "$cli" show "$img" "$photo" --thumbnail "$work/thumb.jpg"
size=$(jpeg_size "$work/thumb.jpg")
if [ "$size" = "118 88" ]; then echo "ok   thumbnail-jpeg"; else echo "FAIL thumbnail-jpeg: SOF says '$size'"; fail=1; fi
check thumbnail-json 0 '"width": 118, "height": 88' -- "$cli" show "$img" "$photo" --thumbnail "$work/thumb2.jpg" --json
check hex-header 0 "^Offset  0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F" -- "$cli" show "$img" "$photo" --hex
check hex-first-line 0 "^000000 FF D8 FF" -- "$cli" show "$img" "$photo" --hex
lines=$("$cli" show "$img" "$photo" --hex | wc -l)
# 16384 bytes: the header and 1024 lines (the last without a line end of its own).
if [ "$lines" = 1025 ]; then echo "ok   hex-lines"; else echo "FAIL hex-lines: $lines"; fail=1; fi
check text-file 0 "." -- "$cli" show "$img" /Documents/notes.txt --text
check text-thumbnail 1 "text thumbnail" -- "$cli" show "$img" /Documents/notes.txt --thumbnail "$work/notes.jpg"
check missing 1 "no file /DCIM/nothing.jpg" -- "$cli" show "$img" /DCIM/nothing.jpg
check hex-and-text 2 "usage" -- "$cli" show "$img" "$photo" --hex --text
check onto-source 2 "lies on the source" -- "$cli" show "$img" "$photo" --thumbnail "$img"
ln -s "$img" "$work/link.jpg"
check onto-source-link 2 "lies on the source" -- "$cli" show "$img" "$photo" --thumbnail "$work/link.jpg"
# A thumbnail goes only where nothing or a regular file stands: a FIFO, a
# link (standard output's among them), a folder and, as root, a device node
# made here stay what they are.
mkfifo "$work/fifo.jpg"
ln -s /proc/self/fd/1 "$work/stdout.jpg"
ln -s "$work/nowhere.jpg" "$work/dangling.jpg"
mkdir "$work/folder.jpg"
check thumbnail-fifo 2 "will not write .*fifo.jpg: it is a FIFO" -- timeout 60 "$cli" show "$img" "$photo" --thumbnail "$work/fifo.jpg"
check thumbnail-stdout-link 2 "will not write .*: it is a symbolic link" -- "$cli" show "$img" "$photo" --thumbnail "$work/stdout.jpg"
check thumbnail-dangling-link 2 "it is a symbolic link" -- "$cli" show "$img" "$photo" --thumbnail "$work/dangling.jpg"
check thumbnail-folder 2 "it is a folder" -- "$cli" show "$img" "$photo" --thumbnail "$work/folder.jpg"
devices_ok=1
if [ "$(id -u)" = 0 ] && mknod "$work/null.jpg" c 1 3 2>/dev/null; then
  check thumbnail-device 2 "it is a device" -- "$cli" show "$img" "$photo" --thumbnail "$work/null.jpg"
  [ -c "$work/null.jpg" ] || devices_ok=0
else echo "skip thumbnail-device (not root)"; fi
if [ -p "$work/fifo.jpg" ] && [ -L "$work/stdout.jpg" ] && [ -L "$work/dangling.jpg" ] && [ ! -e "$work/nowhere.jpg" ] &&
   [ -d "$work/folder.jpg" ] && [ -z "$(ls -A "$work/folder.jpg")" ] && [ $devices_ok = 1 ]; then
  echo "ok   thumbnail-targets-unchanged"; else echo "FAIL thumbnail-targets-unchanged"; ls -la "$work"; fail=1; fi
# Output that never arrives (a full disk) is not a success.
"$cli" show "$img" "$photo" --hex > /dev/full 2> "$work/full.err" </dev/null
rc=$?
if [ $rc = 1 ] && grep -q "could not be written" "$work/full.err"; then echo "ok   output-full"; else echo "FAIL output-full: exit $rc"; cat "$work/full.err"; fail=1; fi
# Resource files that are not small regular files stop the start-up with its
# configuration error: a FIFO is not waited on, a folder or 6 GiB not read.
bin=$(dirname "$(readlink -f "$cli")")
mkdir "$work/res" && cp "$bin/kestrun-cli" "$work/res/"
for c in "Base.dat fifo ReadBaseCfg" "Base.dat folder ReadBaseCfg" "Recovery.dat fifo GetSoftCfgFromFile" \
         "Recovery.dat folder GetSoftCfgFromFile" "Recovery.dat sparse GetSoftCfgFromFile"; do
  set -- $c
  rm -rf "$work/res/Base.dat" "$work/res/Recovery.dat"
  cp "$bin/Base.dat" "$bin/Recovery.dat" "$work/res/" && rm "$work/res/$1"
  case $2 in
    fifo) mkfifo "$work/res/$1" ;;
    folder) mkdir "$work/res/$1" ;;
    sparse) truncate -s 6G "$work/res/$1" ;;
  esac
  check "resources-$1-$2" 1 "config failed.* $3 err" -- timeout 60 "$work/res/kestrun-cli" show "$img" "$photo"
done
after=$(sha256sum "$img" | cut -d' ' -f1)
if [ "$before" = "$after" ]; then echo "ok   source-unchanged"; else echo "FAIL source-unchanged"; fail=1; fi
exit $fail
