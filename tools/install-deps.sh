#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing.
# Works as root, or through sudo for a normal user.
# --makers also installs what the fixture makers and the benchmarks use to
# make real files and to compare (ImageMagick, ffmpeg, lame, 7z, zip, exiftool, qpdf, pdftotext, a help compiler,
# PhotoRec, The Sleuth Kit); the build and the tests do not need them.
# One line per step on stderr; apt's own output goes to build/install-deps.log.
# Another installer holding the package manager's lock is waited for.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang pkg-config python3 xz-utils
  zlib1g-dev libminizip-dev libssl-dev libudev-dev
  # the video decoder that checks pictures cut by a piece boundary
  libavcodec-dev
  # the decoder that checks recovered JPEG pictures
  libjpeg-dev
  # previews: camera RAW pictures, PDF text
  libraw-dev libpoppler-cpp-dev
  libgtest-dev libbenchmark-dev
  # the desktop program, its skin drawing and its screenshots
  qt6-base-dev qt6-image-formats-plugins libgl-dev fonts-noto-cjk fonts-noto-core xvfb xauth xdotool
  # fixture makers
  dosfstools mtools ntfs-3g exfatprogs exfat-fuse fdisk
  # a failing disk for the tests and benchmarks (tools/faultfs.py)
  python3-fusepy fuse3
  # an independent imaging tool that must be able to continue our rescue maps
  gddrescue
  # the Debian package (cpack -G DEB), its icon drawn from SVG, and the checks of what it holds
  dpkg-dev file qt6-svg-dev desktop-file-utils appstream lintian man-db
)
if [ "${1:-}" = --makers ]; then
  packages+=(imagemagick ffmpeg lame p7zip-full zip testdisk sleuthkit gdisk libimage-exiftool-perl qpdf fp-utils poppler-utils)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "Please install as root: apt-get install ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/build"
log="$root/build/install-deps.log"
echo "== $(date -Is) installing: ${missing[*]}" >>"$log"
# Seconds to wait for another installer (unattended upgrades, a second build) to finish.
wait_s=900
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$wait_s -o Acquire::Retries=3)
fail() {
  echo "install-deps: $1 failed; the end of ${log#"$root"/}:" >&2
  tail -n 15 "$log" >&2
  exit 1
}

echo "install-deps: updating the package lists (apt's output: ${log#"$root"/})" >&2
# apt-get update does not wait for the lists' lock itself: try again while
# another installer holds it.
deadline=$((SECONDS + wait_s))
until $sudo "${apt[@]}" update -q >>"$log" 2>&1; do
  tail -n 3 "$log" | grep -q "Could not get lock" || fail "apt-get update"
  [ $SECONDS -lt $deadline ] || fail "waiting for the package manager's lock"
  sleep 3
done
echo "install-deps: installing ${missing[*]}" >&2
$sudo "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1 || fail "apt-get install"
