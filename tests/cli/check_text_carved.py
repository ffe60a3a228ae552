#!/usr/bin/env python3
"""check_text_carved.py OUT_DIR MANIFEST [--report] — the text files planted
in noise came back as carved text runs: named "<lba in hex>.<type>" with the
type their content shows (txt, csv, json, xml, html), byte-exact where the
manifest says "exact", the planted bytes first and at most 64 more where it
says "prefix"; files marked "short" do not come back. Every other carved
text file is junk. Prints recall and junk; with --report the exit status
does not judge them."""
import hashlib
import os
import sys

out, manifest = sys.argv[1], sys.argv[2]
report = "--report" in sys.argv[3:]
TEXT = {"txt", "csv", "json", "xml", "html"}
WANT = {".csv": "csv", ".json": "json", ".xml": "xml", ".html": "html"}
carved = {}
for root, dirs, files in os.walk(out):
    for f in files:
        head, _, ext = f.rsplit("__", 1)[-1].partition(".")
        if ext in TEXT:
            try:
                carved[int(head, 16)] = (os.path.join(root, f), ext)
            except ValueError:
                pass
planted, found, bad = 0, 0, []
expected = set()
for line in open(manifest):
    name, lba, size, sha, check = line.rstrip("\n").split("\t")
    lba, size = int(lba), int(size)
    expected.add(lba)
    got = carved.get(lba)
    if check == "short":
        if got:
            bad.append(f"{name}@{lba} too short to be found, found")
        continue
    planted += 1
    if not got:
        bad.append(f"{name}@{lba} missing")
        continue
    path, ext = got
    data = open(path, "rb").read()
    want = WANT.get(os.path.splitext(name)[1], "txt")
    ok = hashlib.sha256(data[:size]).hexdigest() == sha and (len(data) == size if check == "exact" else len(data) <= size + 64)
    if ok and ext == want:
        found += 1
    else:
        bad.append(f"{name}@{lba} as .{ext} (want .{want}), {len(data)} bytes of {size}")
junk = sorted(lba for lba in carved if lba not in expected)
print(f"text files: {found} of {planted} recovered, {len(junk)} junk")
for b in bad[:20]:
    print("  " + b)
for lba in junk[:10]:
    print(f"  junk: {os.path.basename(carved[lba][0])}")
if not report and (bad or junk):
    sys.exit(1)
