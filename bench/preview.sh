#!/usr/bin/env bash
# bench/preview.sh — preview timings in a Release build (bench/preview_bench.cpp):
#   - the thumbnail of a 12-megapixel JPEG (no camera thumbnail in it, so the
#     photo itself is decoded at a reduced scale; target at most 50 ms),
#     against a full decode of the same JPEG by Qt in the same run, as a ratio;
#   - the full preview of a 20 MiB PDF (its text; target at most 300 ms),
#     against pdftotext (poppler-utils) of the same pages in the same run.
# The photo (ImageMagick) and the PDF (pages of text and one large picture,
# written here) are made once under build/bench/. ImageMagick and
# poppler-utils come with tools/install-deps.sh --makers.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUN_TESTS=OFF -DKESTRUN_BENCH=ON >/dev/null
ninja -C build/bench-release preview_bench >/dev/null
mkdir -p build/bench
photo=build/bench/photo_12mp.jpg pdf=build/bench/document_20mib.pdf
if [ ! -f "$photo" ]; then
  echo "making $photo (ImageMagick)..." >&2
  /usr/bin/convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x2 -strip -quality 90 "$photo.tmp.jpg"
  mv "$photo.tmp.jpg" "$photo"
fi
if [ ! -f "$pdf" ]; then
  echo "making $pdf..." >&2
  python3 - "$pdf.tmp" <<'PY'
import random, sys
# 400 pages of text and, on the last, one 2530 x 2530 RGB picture stored as is (20 MiB in all).
pages, side = 400, 2530
objs = []
def add(body):
    objs.append(body)
    return len(objs)
font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
rng = random.Random(7)
image = rng.randbytes(side * side * 3)
img = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length %d >>\nstream\n"
          % (side, side, len(image)) + image + b"\nendstream")
words = "recovery sector cluster volume partition record index picture document archive".split()
page_ids = []
pages_id = len(objs) + 1 + 2 * pages + 1  # the Pages object comes last
for p in range(pages):
    lines = [" ".join(rng.choice(words) for _ in range(10)) for _ in range(45)]
    text = "BT /F1 10 Tf 40 800 Td 14 TL " + " ".join("(Page %d line %d: %s) '" % (p + 1, i + 1, l) for i, l in enumerate(lines)) + " ET"
    if p == pages - 1:
        text += " q 500 0 0 500 50 50 cm /Im1 Do Q"
    content = add(b"<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text.encode()))
    page_ids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                        b"/Resources << /Font << /F1 %d 0 R >> /XObject << /Im1 %d 0 R >> >> >>" % (pages_id, content, font, img)))
catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
assert add(b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % i for i in page_ids), pages)) == pages_id
out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for i, body in enumerate(objs, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, catalog, xref)
open(sys.argv[1], "wb").write(out)
PY
  pdfinfo "$pdf.tmp" >/dev/null  # a PDF that poppler's own tools read
  mv "$pdf.tmp" "$pdf"
fi
echo "photo: $(identify -format '%w x %h' "$photo") pixels, $(stat -c %s "$photo") bytes; PDF: $(pdfinfo "$pdf" | awk '/^Pages/ {print $2}') pages, $(stat -c %s "$pdf") bytes"

best() {  # best of 5 wall times of a command, in seconds
  local b=999999 t0 t1
  for _ in 1 2 3 4 5; do
    t0=$(date +%s.%N); "$@" > /dev/null 2>&1; t1=$(date +%s.%N)
    b=$(python3 -c "print(min($b, $t1 - $t0))")
  done
  echo "$b"
}
pdftotext_t=$(best pdftotext -l 30 "$pdf" -)
build/bench-release/bin/preview_bench "$photo" "$pdf" --benchmark_format=json > build/bench/preview.json 2>/dev/null
python3 - build/bench/preview.json "$pdftotext_t" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
ms = lambda n: runs[n]["real_time"]  # milliseconds
thumb, full, pdf = ms("thumbnail"), ms("qt_full_decode"), ms("pdf_preview")
ref = float(sys.argv[2]) * 1000
print(f"thumbnail of the 12 MP JPEG : {thumb:7.1f} ms  (target <= 50 ms)")
print(f"Qt full decode of the same  : {full:7.1f} ms")
print(f"ratio (thumbnail / full decode): {thumb / full:.2f}")
print(f"full preview of the 20 MiB PDF: {pdf:7.1f} ms  (target <= 300 ms), {int(runs['pdf_preview']['chars'])} characters")
print(f"pdftotext -l 30 of the same   : {ref:7.1f} ms (process start included)")
print(f"ratio (preview / pdftotext): {pdf / ref:.2f}")
PY
