#!/usr/bin/env bash
# The installed programs as a user meets them: `cmake --install` into a
# temporary root, then the programs run from there (and from a copy of them
# in one folder, as the boot medium holds them) on their own resources.
# As root, an ordinary user who may not read a disk is told what to run.
set -u
build=$1
fixtures=$2
source "$(dirname "$0")/../cli/check.sh"

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr > "$work/install.log" 2>&1 \
  || { echo "FAIL cmake --install"; cat "$work/install.log"; exit 1; }
for f in bin/kestrun bin/kestrun-cli share/kestrun/Base.dat share/kestrun/Recovery.dat; do
  [ -f "$root/usr/$f" ] || { echo "FAIL not installed: usr/$f"; fail=1; }
done
cli=$root/usr/bin/kestrun-cli
check version 0 "^kestrun-cli [0-9]+\.[0-9]+\.[0-9]+ \(build [0-9]+\)" -- "$cli" version
check gui-version 0 "^kestrun [0-9]" -- "$root/usr/bin/kestrun" --version

xz -dc "$fixtures/demo_card.img.xz" > "$work/demo.img"
"$cli" recover "$work/demo.img" --to "$work/out" --quiet > /dev/null 2>"$work/recover.err" \
  || { echo "FAIL installed recover"; cat "$work/recover.err"; fail=1; }
python3 "$(dirname "$0")/../cli/check_recovered.py" "$work/out" "$fixtures/demo_card.manifest.tsv" \
  && echo "ok   installed-recover" || { echo "FAIL installed-recover"; fail=1; }

# One folder holding the programs and their resources runs as well.
mkdir "$work/medium"
cp -p "$root"/usr/bin/kestrun* "$root"/usr/share/kestrun/* "$work/medium/"
check medium-parts 0 "KESTRUNDEMO" -- "$work/medium/kestrun-cli" parts "$work/demo.img"

# The resources are the installed ones: without them the program fails, and says so.
mv "$root/usr/share/kestrun" "$root/usr/share/kestrun.away"
check no-resources 1 "configuration failed" -- env LANG=C.UTF-8 "$cli" parts "$work/demo.img"
mv "$root/usr/share/kestrun.away" "$root/usr/share/kestrun"

if [ "$(id -u)" = 0 ] && command -v losetup >/dev/null && command -v setpriv >/dev/null; then
  loop=$(losetup -r -f --show "$work/demo.img" 2>/dev/null) || loop=""
  if [ -n "$loop" ]; then
    chmod 755 "$work"
    mkdir -m 777 "$work/nobody"
    # A device node only root may read (as loop devices and disks are without the disk group).
    chmod 600 "$loop"
    as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups env XDG_CONFIG_HOME="$work/nobody"
               XDG_DATA_HOME="$work/nobody" HOME="$work/nobody" PATH="$root/usr/bin:$PATH")
    check permission-advice-sudo 1 "^  sudo kestrun-cli scan $loop --mode deep$" -- \
      "${as_nobody[@]}" kestrun-cli scan "$loop" --mode deep
    check permission-advice-group 1 "^  sudo usermod -aG disk nobody$" -- \
      "${as_nobody[@]}" "$cli" recover "$loop" --to "$work/nobody/out"
    losetup -d "$loop"
  else
    echo "skip permission-advice: no loop device"
  fi
else
  echo "skip permission-advice: needs root, losetup and setpriv"
fi
exit $fail
