#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing.
# Works as root, or through sudo for a normal user.
# --makers also installs what the fixture makers and the benchmarks use to
# make real files and to compare (ImageMagick, ffmpeg, lame, 7z, zip, exiftool, qpdf, a help compiler,
# PhotoRec, The Sleuth Kit); the build and the tests do not need them.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang pkg-config python3 xz-utils
  zlib1g-dev libminizip-dev libssl-dev libudev-dev
  # the video decoder that checks pictures cut by a piece boundary
  libavcodec-dev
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
)
if [ "${1:-}" = --makers ]; then
  packages+=(imagemagick ffmpeg lame p7zip-full zip testdisk sleuthkit gdisk libimage-exiftool-perl qpdf fp-utils)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}" >&2
sudo=""
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "Please install as root: apt-get install ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
