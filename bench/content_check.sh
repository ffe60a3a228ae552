#!/usr/bin/env bash
# bench/content_check.sh [CLI] — what checking every recovered file against its
# type costs. A 2 GiB FAT32 volume of 300 camera-sized JPEG photos (about
# 3.5 MB each, real pictures of noise made by ffmpeg) and 300 ZIP archives of
# text (about 600 KB each), made once under build/bench/ with mkfs.fat and
# mtools. Reports, best of 3 each, alternating:
#   - tsk_recover -e (The Sleuth Kit), which copies without looking: the reference;
#   - kestrun-cli recover, which checks each photo's picture data and each
#     archive member's CRC-32 on the way out, as a ratio to the reference;
#   - with REF_CLI set (another build, say one without the checks), that one too.
# Every copy is checked against the files put in (SHA-256), and every file
# must come out whole.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
if [ -n "${1:-}" ]; then cli=$1; else build_cli; fi
img=build/bench/content_check.img
work=build/bench/content_check.out
if [ ! -f "$img" ]; then
  mkdir -p "$(dirname "$img")"
  echo "making $img (2 GiB FAT32, 300 photos and 300 archives)..." >&2
  src=$(mktemp -d)
  mkdir "$src/DCIM" "$src/Archives"
  for i in $(seq 0 29); do
    ffmpeg -loglevel error -f lavfi -i "nullsrc=s=3000x2000,geq=random(1)*255:128+64*sin(X/40):128+64*cos(Y/30)" \
      -frames:v 1 -q:v 4 -y "$src/DCIM/base$i.jpg"
  done
  python3 - "$src" <<'PY'
import os, random, shutil, sys, zipfile
root = sys.argv[1]
rng = random.Random(28)
for n in range(300):
    shutil.copyfile(os.path.join(root, "DCIM", "base%d.jpg" % (n % 30)), os.path.join(root, "DCIM", "IMG_%04d.JPG" % n))
for n in range(30):
    os.remove(os.path.join(root, "DCIM", "base%d.jpg" % n))
words = ["recovery", "sector", "cluster", "photo", "archive", "folder", "volume", "table"]
for n in range(300):
    with zipfile.ZipFile(os.path.join(root, "Archives", "notes%03d.zip" % n), "w", zipfile.ZIP_DEFLATED) as z:
        for m in range(4):
            z.writestr("part%d.txt" % m, " ".join(rng.choice(words) + str(rng.randrange(10**6)) for _ in range(60000)))
PY
  mkfs.fat -F 32 -S 512 -s 16 -C "$img.tmp" 2097152 > /dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img.tmp" "$src"/DCIM "$src"/Archives ::/
  (cd "$src" && find . -type f -exec sha256sum {} + | sed 's| \./| |' | sort -k2) > "$img.sha256"
  du -sh "$src" >&2
  rm -rf "$src"
  mv "$img.tmp" "$img"
fi

fresh() { rm -rf "$work"; mkdir -p "$work"; }
once() {  # SECONDS of one command, its output gone
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || true
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
best_tsk=999999 best_k=999999 best_ref=999999
for ((i = 0; i < 3; i++)); do
  sync; fresh; t=$(once tsk_recover -e "$img" "$work"); best_tsk=$(python3 -c "print(min($t, $best_tsk))")
  sync; fresh; t=$(once "$cli" recover "$img" --to "$work" --quiet); best_k=$(python3 -c "print(min($t, $best_k))")
  if [ -n "${REF_CLI:-}" ]; then
    sync; fresh; t=$(once "$REF_CLI" recover "$img" --to "$work" --quiet); best_ref=$(python3 -c "print(min($t, $best_ref))")
  fi
done

fresh
rc=0; "$cli" recover "$img" --to "$work" --json > "$work.json" 2>/dev/null || rc=$?
whole=$(python3 -c "import json; d=json.load(open('$work.json')); print(d['whole'], 'whole,', d['damaged'], 'damaged')")
check=$(cd "$work"/*/*Existing*/ 2>/dev/null && find . -type f -exec sha256sum {} + | sed 's| \./| |' | sort -k2 \
  | diff -q - "$OLDPWD/$img.sha256" > /dev/null && echo "all 600 files byte-exact" || echo "copies DIFFER from the originals")
rm -rf "$work" "$work.json"

python3 - "$best_tsk" "$best_k" "$best_ref" "$check" "$whole (exit $rc)" <<'PY'
import sys
tsk, k, ref = map(float, sys.argv[1:4])
print("image: 2 GiB FAT32, 300 JPEG photos and 300 ZIP archives")
print(f"tsk_recover -e          : {tsk:.3f} s")
print(f"kestrun-cli recover     : {k:.3f} s  ratio to tsk_recover: {k/tsk:.2f}")
if ref < 999999:
    print(f"REF_CLI recover         : {ref:.3f} s  ratio of kestrun-cli to it: {k/ref:.2f}")
print(f"check: {sys.argv[4]}; {sys.argv[5]}")
PY
