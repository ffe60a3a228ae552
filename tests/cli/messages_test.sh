#!/usr/bin/env bash
# Refusals name their true cause: a read-only file system is not a full one,
# a refused folder is not a missing one, a file refused is not a disk group
# matter, an index of saves that cannot be read is not "no saves", and a
# missing resource file is named. Cases that need root (a read-only mount,
# another user) are skipped without it.
set -u
cli=$1
fixtures=$2
source "$(dirname "$0")/check.sh"

xz -dc "$fixtures/demo_card.img.xz" > "$work/demo.img"

# A regular file where a folder of the destination path should be.
check dest-is-file 1 "cannot be used: $work/demo.img: Not a directory" -- "$cli" recover "$work/demo.img" --to "$work/demo.img/out"

# Saves: an index that exists but is no readable file is an error.
mkdir -p "$work/data/Kestrun/ScanSave/ScanSave.idx"
check saves-index-folder 1 "index of saved scans, .*ScanSave.idx, cannot be read: Is a directory" -- "$cli" saves
check saves-index-folder-json 1 "cannot be read" -- "$cli" saves --json
check resume-index-folder 1 "cannot be read: Is a directory" -- "$cli" resume 1
rmdir "$work/data/Kestrun/ScanSave/ScanSave.idx"
check saves-none 0 "No saved scans" -- "$cli" saves

# Resource files beside a copy of the program: the one missing is named.
mkdir "$work/bin"
cp "$cli" "$work/bin/kestrun-cli"
cp "$(dirname "$cli")/Recovery.dat" "$work/bin/"
check base-dat-missing 1 "/bin/Base.dat cannot be used: No such file or directory" -- "$work/bin/kestrun-cli" devices
check base-dat-missing-text 1 "^Get software configuration failed. Please setup software again!$" -- "$work/bin/kestrun-cli" devices
rm -rf "$work/bin"

if [ "$(id -u)" != 0 ]; then
  echo "skip read-only mount and other-user cases (not root)"
  exit $fail
fi

# A read-only file system with little room: its being read-only is the reason.
mkdir "$work/ro"
if mount -t tmpfs -o size=1m,ro tmpfs "$work/ro" 2>/dev/null; then
  trap 'umount "$work/ro"; rm -rf "$work"' EXIT
  check image-read-only 1 "cannot be written \(Read-only file system\)" -- "$cli" image "$work/demo.img" --to "$work/ro/x.img"
  out=$("$cli" image "$work/demo.img" --to "$work/ro/x.img" 2>&1)
  grep -q "free space" <<<"$out" && { echo "FAIL image-read-only: blames free space: $out"; fail=1; }
  check recover-read-only 1 "destination folder cannot be made: Read-only file system" -- "$cli" recover "$work/demo.img" --to "$work/ro/out"
else
  echo "skip read-only mount (tmpfs cannot be mounted here)"
fi

# Another user, in no group: nobody.
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups env XDG_CONFIG_HOME="$work/nobody" XDG_DATA_HOME="$work/nobody" "$@"; }
if as_nobody true 2>/dev/null; then
  chmod 755 "$work"
  chmod 644 "$work/demo.img"
  cp "$work/demo.img" "$work/private.img"
  chmod 600 "$work/private.img"
  check file-refused 1 "cannot open .*private.img for reading: Permission denied \(the file's owner and mode" -- as_nobody "$cli" scan "$work/private.img"
  out=$(as_nobody "$cli" scan "$work/private.img" 2>&1)
  grep -q "disk' group" <<<"$out" && { echo "FAIL file-refused: disk group advice for a file: $out"; fail=1; }
  mkdir "$work/closed"
  cp "$work/demo.img" "$work/closed/"
  chmod 700 "$work/closed"
  check path-refused 1 "cannot look up .*closed/demo.img: Permission denied" -- as_nobody "$cli" scan "$work/closed/demo.img"
  mkdir "$work/locked"
  chmod 555 "$work/locked"
  check subfolder-refused 1 "destination folder cannot be made: Permission denied" -- as_nobody "$cli" recover "$work/demo.img" --to "$work/locked/out"
  mkdir -p "$work/nobody/Kestrun/ScanSave"
  : > "$work/nobody/Kestrun/ScanSave/ScanSave.idx"
  chmod -R a+rwX "$work/nobody"
  chmod 000 "$work/nobody/Kestrun/ScanSave/ScanSave.idx"
  check saves-index-refused 1 "cannot be read: Permission denied" -- as_nobody "$cli" saves
else
  echo "skip other-user cases (setpriv cannot change user)"
fi
exit $fail
