#!/usr/bin/env bash
# bench/deep_scan.sh [IMAGE...] — a deep scan (signatures, validators, structure
# classifier, result building) of two 2 GiB images made once under
# build/bench/ by tools/fixtures/make_planted.sh: a dense one (real files
# planted back to back at sector boundaries, noise between them) and a sparse
# one (300 files spread through noise). For each, in the same run:
#   - throughput as a ratio to dd if=IMAGE of=/dev/null bs=8M iflag=direct
#     (best of 5 each, alternating; this machine's disk speed varies from run to
#     run, so the best times are compared);
#   - the scan's CPU time (user + system) per GiB and its peak resident memory;
#   - the time against PhotoRec (package testdisk) carving the same image
#     with every file type, and both tools' recovered-file counts.
# The image makers and PhotoRec come with tools/install-deps.sh --makers.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_cli
make_image() {  # IMAGE MAKER-ARGS...
  local img=$1
  shift
  [ -f "$img" ] && return 0
  mkdir -p "$(dirname "$img")"
  echo "making $img ($*)..." >&2
  bash tools/fixtures/make_planted.sh "$@" "$img.tmp" && mv "$img.tmp" "$img" && mv "$img.tmp.manifest.tsv" "$img.manifest.tsv"
}

bench_image() {  # IMAGE
  local img=$1 size planted best_dd best_k rss_kib cpu ours check pr_time="" pr_files="" t0 t1
  size=$(stat -c %s "$img")
  planted=$(wc -l < "$img.manifest.tsv")
  best_of 5 best_dd best_k -- dd if="$img" of=/dev/null bs=8M iflag=direct status=none -- "$cli" scan "$img" --quiet --json
  # Peak memory, CPU time and the carved-file count of one more run.
  /usr/bin/time -f '%M %U %S' -o build/bench/deep_scan.rss "$cli" scan "$img" --quiet --json > build/bench/deep_scan.json
  rss_kib=$(tail -1 build/bench/deep_scan.rss | cut -d' ' -f1)
  cpu=$(tail -1 build/bench/deep_scan.rss | awk '{ print $2 + $3 }')
  ours=$(python3 -c 'import json,sys; print(sum(p["fileCount"] for p in json.load(open(sys.argv[1]))["partitions"] if p["fsType"] == 14))' build/bench/deep_scan.json)
  # Byte-exact check of what was planted: recover the carved files and compare.
  rm -rf build/bench/deep_out
  "$cli" recover "$img" --to build/bench/deep_out --only carved --quiet > /dev/null 2>&1 || true
  check=$(python3 tests/cli/check_carved.py build/bench/deep_out "$img.manifest.tsv" 2>&1 | tr '\n' ' ' | cut -c1-400)
  rm -rf build/bench/deep_out
  if command -v photorec > /dev/null; then
    rm -rf build/bench/photorec_out build/bench/photorec.log
    mkdir -p build/bench/photorec_out
    t0=$(date +%s.%N)
    photorec /log /d build/bench/photorec_out/f /cmd "$img" partition_none,options,paranoid,fileopt,everything,enable,search \
      > /dev/null 2>&1 || true
    t1=$(date +%s.%N)
    pr_time=$(python3 -c "print($t1 - $t0)")
    pr_files=$(find build/bench/photorec_out -type f ! -name report.xml | wc -l)
    rm -rf build/bench/photorec_out photorec.log
  fi
  python3 - "$img" "$size" "$best_dd" "$best_k" "$rss_kib" "$cpu" "$ours" "$planted" "$pr_time" "$pr_files" "$check" <<'PY'
import sys
img, size, dd, k, rss, cpu, ours, planted, pr, prf, check = sys.argv[1:]
size, dd, k, cpu = int(size), float(dd), float(k), float(cpu)
mib = size / 1048576
print(f"image: {img}, {mib:.0f} MiB, {planted} files planted")
print(f"dd iflag=direct bs=8M : {dd:.3f} s  {mib/dd:8.1f} MiB/s")
print(f"kestrun-cli scan      : {k:.3f} s  {mib/k:8.1f} MiB/s")
print(f"ratio (kestrun time / dd time): {k/dd:.2f}")
print(f"CPU time of the scan (user + system): {cpu:.2f} s, {cpu / (mib / 1024):.2f} s per GiB")
print(f"peak memory of the scan: {int(rss)/1024:.0f} MiB")
print(f"kestrun carved files: {ours}; {check}")
if pr:
    print(f"photorec              : {float(pr):.3f} s, {prf} files recovered")
    print(f"time ratio (kestrun / photorec): {k/float(pr):.2f}  (below 1 is faster)")
PY
}

if [ $# -eq 0 ]; then
  make_image build/bench/deep_scan.img --bench 2048
  make_image build/bench/deep_scan_sparse.img --bench-sparse 2048 300
  set -- build/bench/deep_scan.img build/bench/deep_scan_sparse.img
fi
for img in "$@"; do
  bench_image "$img"
  echo
done
