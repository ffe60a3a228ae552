#!/usr/bin/env bash
# bench/failing_device.sh [SIZE_MIB] [RATE_MIB_S] — a deep scan of a failing
# disk: an image served through tools/faultfs.py at a steady RATE (default
# 12 MiB/s) with 20 unreadable sectors and one request that stalls 30 s, read
# through a read-only loop device. Reports
#   - the sectors the scan lost, against the 20 bad ones,
#   - the longest gap between two progress lines,
#   - the remaining time shown (first shown after a minute) against the real
#     remaining time, at 10%, 50%, 75% and 90%,
#   - the scan's time as a ratio to `dd conv=noerror` over the same device in
#     the same run (the reference: a plain read of every sector).
# Needs root, /dev/fuse and python3-fusepy. Default size 2048 MiB (about three
# minutes per run at 12 MiB/s, two runs).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_cli
size_mib=${1:-2048}
rate=${2:-12}
work=$(mktemp -d)
mnt=$work/mnt
loop=""
cleanup() {
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  umount "$mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
img=$work/disk.img
# The demo card at the start, zeros after it (sparse).
xz -dc tests/fixtures/demo_card.img.xz > "$img"
truncate -s "${size_mib}M" "$img"
sectors=$((size_mib * 2048))
bad=()
for i in $(seq 1 20); do bad+=(--bad $((sectors / 21 * i + 7))); done
stall=$((sectors / 4 + 3))
mkdir -p "$mnt"

serve() {  # a fresh device for each run: the stall happens once per run
  [ -n "$loop" ] && losetup -d "$loop"
  umount "$mnt" 2>/dev/null || true
  /usr/bin/python3 tools/faultfs.py "$img" "$mnt" --rate "$rate" --stall "$stall:30" "${bad[@]}" &
  for _ in $(seq 50); do [ -e "$mnt/disk" ] && break; sleep 0.1; done
  loop=$(losetup -r -f --show "$mnt/disk")
}

serve
echo "reference: dd conv=noerror,sync over $size_mib MiB at $rate MiB/s..." >&2
t0=$(date +%s.%N)
dd if="$loop" of=/dev/null bs=1M iflag=direct conv=noerror,sync status=none 2>/dev/null || true
t1=$(date +%s.%N)
dd_s=$(python3 -c "print($t1 - $t0)")

serve
echo "kestrun-cli scan..." >&2
python3 - "$cli" "$loop" "$sectors" "$dd_s" <<'PY'
import json, os, pty, re, subprocess, sys, time
cli, dev, sectors, dd_s = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
# The progress bar as a person sees it: stderr is a terminal.
master, slave = pty.openpty()
start = time.monotonic()
p = subprocess.Popen([cli, "scan", dev], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
os.close(slave)
lines = []  # (seconds, percent, remaining seconds shown)
pending = b""
while True:
    try:
        data = os.read(master, 65536)
    except OSError:
        break
    if not data:
        break
    now = time.monotonic() - start
    pending += data
    *done, pending = re.split(rb"[\r\n]", pending)
    for raw in done:
        line = raw.decode("utf-8", "replace")
        m = re.search(r"(\d+\.\d)%", line)
        if not m:
            continue
        r = re.search(r"(?:Remaining|RemainTime):\s*([\d:]+)", line)
        remain = None
        if r:
            remain = 0
            for part in r.group(1).split(":"):
                remain = remain * 60 + int(part)
        lines.append((now, float(m.group(1)), remain))
out = p.stdout.read().decode("utf-8", "replace")
p.wait()
total = time.monotonic() - start
gaps = [b[0] - a[0] for a, b in zip(lines, lines[1:])]
shown = [l for l in lines if l[2] is not None]
print(f"device: {sectors // 2048} MiB at a steady rate, 20 bad sectors, one 30 s stall at 25%")
print(f"exit status: {p.returncode}")
for line in out.splitlines():
    if re.search(r"Read|sector|unreadable|could not", line):
        print("summary: " + line.strip())
print(f"longest gap between progress lines: {max(gaps) if gaps else float('nan'):.2f} s ({len(lines)} lines)")
# The remaining time shown against the truth (the time reading really took
# from then on), at the first line that shows one (after the first minute)
# and at fixed points.
# Reading ends at the first line with the final figure (results are built after it).
top = max((l[1] for l in lines), default=0)
read_end = next((l[0] for l in lines if l[1] >= top), total)
print(f"reading took {read_end:.1f} s, building the results {total - read_end:.1f} s")
for want in (10.0, 50.0, 75.0, 90.0):
    at = next((l for l in shown if l[1] >= want), None)
    if at:
        real = read_end - at[0]
        print(f"remaining time at {at[1]:5.1f}%: shown {at[2]:4d} s, real {real:4.0f} s, error {100 * (at[2] - real) / real:+.0f}%")
print(f"dd conv=noerror : {dd_s:.1f} s")
print(f"kestrun-cli scan: {total:.1f} s")
print(f"ratio (kestrun time / dd time): {total / dd_s:.2f}")
PY
