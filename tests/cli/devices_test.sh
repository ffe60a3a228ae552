#!/usr/bin/env bash
# Devices as they are: commands that only read leave the user's settings file
# alone; (as root) the scan modes take the sources they are meant for, and a
# disk of 4096-byte sectors on a loop device shows its partitions in
# `devices` and `parts`, at their places in 512-byte sectors.
set -u
cli=$1
fixtures=$2
work=$(mktemp -d)
loop=""
cleanup() {
  if [ -n "$loop" ]; then
    partx -d "$loop" 2>/dev/null
    losetup -d "$loop"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -p "$HOME"
fail=0
ok() { echo "ok   $1"; }
bad() { echo "FAIL $1"; fail=1; }

xz -dc "$fixtures/demo_card.img.xz" > "$work/demo.img"

# No settings file yet: reading commands make none.
for cmd in parts ls devices scan; do
  if [ "$cmd" = devices ]; then "$cli" devices >/dev/null 2>&1; else "$cli" "$cmd" "$work/demo.img" --quiet >/dev/null 2>&1; fi
done
[ -z "$(find "$XDG_CONFIG_HOME" -type f 2>/dev/null)" ] && ok settings-not-made || bad "settings-not-made: $(find "$XDG_CONFIG_HOME" -type f)"

# A settings file that is there stays as it was: content, inode and time.
"$cli" recover "$work/demo.img" --to "$work/out" --quiet >/dev/null 2>&1
settings=$(find "$XDG_CONFIG_HOME" -name settings -type f | head -1)
if [ -z "$settings" ]; then
  bad "settings-made: recover wrote no settings file"
else
  touch -d '2001-01-01 00:00:00' "$settings"
  before=$(stat -c '%i %Y %s' "$settings"; md5sum < "$settings")
  "$cli" parts "$work/demo.img" >/dev/null 2>&1
  "$cli" ls "$work/demo.img" >/dev/null 2>&1
  "$cli" devices >/dev/null 2>&1
  "$cli" scan "$work/demo.img" --quiet >/dev/null 2>&1
  after=$(stat -c '%i %Y %s' "$settings"; md5sum < "$settings")
  [ "$before" = "$after" ] && ok settings-untouched || bad "settings-untouched: $before -> $after"
fi

# The modes that scan like a deep scan take only the sources they are meant
# for: an exFAT volume on a loop device (not on USB), not mounted, then
# mounted through FUSE.
modes_test() {
  local img=$work/modes.img mnt=$work/modes-mnt mloop out rc
  truncate -s 40M "$img"
  mkfs.exfat -L MODES "$img" >/dev/null 2>&1 || { echo "skip modes: mkfs.exfat failed"; return; }
  mloop=$(losetup -f --show "$img" 2>/dev/null) || { echo "skip modes: no loop device"; return; }
  expect() {  # NAME RC PATTERN -- command...
    local name=$1 want=$2 pattern=$3
    shift 4
    out=$("$@" 2>&1 </dev/null); rc=$?
    if [ "$rc" = "$want" ] && grep -qE -- "$pattern" <<<"$out"; then ok "$name"; else bad "$name: exit $rc (wanted $want):"; echo "$out"; fi
  }
  expect mode-usb-not-usb 2 "--mode usb scans USB sticks and memory cards; $mloop is not on a USB device" -- \
    "$cli" scan "$mloop" --mode usb --quiet
  expect mode-formatted-not-mounted 2 "--mode formatted scans mounted volumes; $mloop is not mounted" -- \
    "$cli" scan "$mloop" --mode formatted --quiet
  expect mode-lost-not-mounted 0 "Partition: +exFAT" -- "$cli" scan "$mloop" --mode lost --quiet
  expect recover-mode-usb 2 "is not on a USB device" -- "$cli" recover "$mloop" --mode usb --to "$work/modes-out"
  expect devices-lost-mode 0 "" -- "$cli" devices --mode lost
  grep -q " $mloop " <<<"$out" && ok devices-lost-lists-it || bad "devices-lost-lists-it: $out"
  out=$("$cli" devices --mode usb 2>&1)
  grep -q " $mloop " <<<"$out" && bad "devices-usb: lists $mloop: $out" || ok devices-usb-leaves-it-out
  mkdir -p "$mnt"
  if command -v mount.exfat-fuse >/dev/null && mount.exfat-fuse -o ro "$mloop" "$mnt" >/dev/null 2>&1; then
    expect mode-lost-mounted 2 "$mloop is mounted at $mnt" -- "$cli" scan "$mloop" --mode lost --quiet
    expect mode-formatted-mounted 0 "Partition: +exFAT" -- "$cli" scan "$mloop" --mode formatted --quiet
    out=$("$cli" devices --mode formatted 2>&1)
    grep -q "^volume .* $mloop " <<<"$out" && ok devices-formatted-lists-it || bad "devices-formatted-lists-it: $out"
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
  else
    echo "skip mounted modes: cannot mount exFAT through FUSE"
  fi
  losetup -d "$mloop"
  rm -f "$img"
}
if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null && command -v mkfs.exfat >/dev/null; then
  modes_test
else
  echo "skip modes: needs root, losetup and mkfs.exfat"
fi

if [ "$(id -u)" != 0 ] || ! command -v losetup >/dev/null || ! command -v sfdisk >/dev/null; then
  echo "skip 4096-byte sectors: needs root, losetup and sfdisk"
  exit $fail
fi
# 256 MiB sparse, two partitions above the 50 MiB the device list asks for:
# NTFS at 4K-LBA 256 (80 MiB) and a blank one at 4K-LBA 20736 (100 MiB), 512-LBA 165888.
truncate -s 256M "$work/disk4k.img"
if ! loop=$(losetup --sector-size 4096 -f --show "$work/disk4k.img" 2>/dev/null); then
  loop=""
  echo "skip 4096-byte sectors: no loop device"
  exit $fail
fi
sfdisk -q "$loop" >/dev/null 2>&1 <<EOS
label: gpt
start=256, size=20480, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
start=20736, size=25600, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
EOS
losetup -d "$loop"
# As a user sets it up: the kernel reads the table (or, where it does not
# for loop devices, is told the partitions).
loop=$(losetup -P --sector-size 4096 -f --show "$work/disk4k.img")
[ -e "${loop}p1" ] || partx -a "$loop" 2>/dev/null
if command -v mkntfs >/dev/null && [ -e "${loop}p1" ]; then
  mkntfs -Q -q -F -L Four4k "${loop}p1" >/dev/null 2>&1
fi
out=$("$cli" devices 2>&1)
if grep -qE "partition +[0-9]+ +$loop +2048 +1638[0-9]{2} .*NTFS" <<<"$out" && grep -qE " $loop +165888 +204800 " <<<"$out"; then
  ok devices-4k
else
  bad "devices-4k:"; echo "$out"
fi
out=$("$cli" parts "$loop" 2>&1)
if grep -qE "^1 +2048 +163840 .*NTFS" <<<"$out" && grep -qE "^2 +165888 +204800 " <<<"$out"; then
  ok parts-4k
else
  bad "parts-4k:"; echo "$out"
fi
# The image file itself: its GPT lies at byte 4096, so its LBAs are 4 KiB.
out=$("$cli" parts "$work/disk4k.img" 2>&1)
grep -qE "^1 +2048 +163840 .*NTFS" <<<"$out" && ok parts-4k-image || { bad "parts-4k-image:"; echo "$out"; }
exit $fail
