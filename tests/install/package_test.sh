#!/usr/bin/env bash
# The Debian package built by CPack from this build: it holds the programs,
# their resources, the desktop entry, the icons, the AppStream metadata, the
# manual pages and the completion; the desktop and AppStream validators and
# lintian accept what it ships; the dependencies were computed.
set -u
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli lintian man; do
  command -v $tool >/dev/null || { echo "FAIL $tool is missing (tools/install-deps.sh installs it)"; exit 1; }
done

# gzip: a quick package of a checking build, whose binaries are large.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
  > "$work/cpack.log" 2>&1 || { echo "FAIL cpack"; cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/pkg/kestrun_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "FAIL no package"; cat "$work/cpack.log"; exit 1; }
echo "ok   cpack $(basename "$deb")"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/files"
for f in /usr/bin/kestrun /usr/bin/kestrun-cli /usr/lib/kestrun/kestrun-pdftext /usr/share/kestrun/Base.dat /usr/share/kestrun/Recovery.dat \
         /usr/share/applications/kestrun.desktop /usr/share/metainfo/org.kestrun.kestrun.metainfo.xml \
         /usr/share/icons/hicolor/scalable/apps/kestrun.svg /usr/share/icons/hicolor/48x48/apps/kestrun.png \
         /usr/share/icons/hicolor/256x256/apps/kestrun.png /usr/share/man/man1/kestrun.1.gz \
         /usr/share/man/man1/kestrun-cli.1.gz /usr/share/bash-completion/completions/kestrun-cli \
         /usr/share/doc/kestrun/copyright; do
  grep -qx -- "$f" "$work/files" || { echo "FAIL not in the package: $f"; fail=1; }
done
# Nothing of the build's own: no tests, no build-time tools, nothing outside /usr.
if grep -vE '^/usr/(bin/kestrun(-cli)?|lib/kestrun/kestrun-pdftext|share/.*)?$|/$' "$work/files"; then echo "FAIL unexpected files above"; fail=1; fi
echo "ok   file list"

depends=$(dpkg-deb -f "$deb" Depends)
for d in udisks2 libc6 libqt6widgets6; do
  grep -qE "(^|, )$d( |,|$)" <<<"$depends" || { echo "FAIL Depends lacks $d: $depends"; fail=1; }
done
echo "ok   depends: $depends"

dpkg-deb -x "$deb" "$work/x"
usr=$work/x/usr
desktop-file-validate "$usr/share/applications/kestrun.desktop" > "$work/desktop.log" 2>&1 \
  && ! grep -E "error|warning" "$work/desktop.log" && echo "ok   desktop-file-validate" \
  || { echo "FAIL desktop-file-validate"; cat "$work/desktop.log"; fail=1; }
grep -qx "Categories=System;Utility;" "$usr/share/applications/kestrun.desktop" || { echo "FAIL categories"; fail=1; }
appstreamcli validate --no-net "$usr/share/metainfo/org.kestrun.kestrun.metainfo.xml" > "$work/as.log" 2>&1 \
  && echo "ok   appstreamcli validate" || { echo "FAIL appstreamcli validate"; cat "$work/as.log"; fail=1; }
# Each PNG has the size its folder names.
python3 - "$usr/share/icons/hicolor" <<'PY' && echo "ok   icon sizes" || { echo "FAIL icon sizes"; fail=1; }
import glob, struct, sys
pngs = glob.glob(sys.argv[1] + "/*x*/apps/kestrun.png")
assert len(pngs) >= 4, pngs
for p in pngs:
    head = open(p, "rb").read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", p
    w, h = struct.unpack(">II", head[16:24])
    want = p.split("/")[-3]
    assert f"{w}x{h}" == want, (p, w, h)
PY
for page in kestrun kestrun-cli; do
  out=$(MANWIDTH=80 man --warnings -l "$usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$out" ] && echo "ok   man $page" || { echo "FAIL man $page: $out"; fail=1; }
done
bash -n "$usr/share/bash-completion/completions/kestrun-cli" && echo "ok   completion syntax" \
  || { echo "FAIL completion syntax"; fail=1; }
lintian --fail-on error "$deb" > "$work/lintian.log" 2>&1 && echo "ok   lintian" \
  || { echo "FAIL lintian"; cat "$work/lintian.log"; fail=1; }
exit $fail
