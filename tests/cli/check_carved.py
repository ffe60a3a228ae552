#!/usr/bin/env python3
"""check_carved.py OUT_DIR MANIFEST — every planted file came back by
carving: a recovered file named after the LBA it was planted at ("<lba in
hex>.<type>", possibly behind metadata prefixes), byte-exact for the types
whose length the carver measures, starting with the file's bytes for the
others. Prints the counts."""
import hashlib
import os
import sys

out, manifest = sys.argv[1], sys.argv[2]
by_lba = {}
for root, dirs, files in os.walk(out):
    for f in files:
        base = f.rsplit("__", 1)[-1]
        head = base.split(".", 1)[0]
        try:
            by_lba[int(head, 16)] = os.path.join(root, f)
        except ValueError:
            pass
bad, exact, prefix = [], 0, 0
for line in open(manifest):
    name, lba, size, sha, check = line.rstrip("\n").split("\t")
    path = by_lba.get(int(lba))
    data = open(path, "rb").read() if path else b""
    if check == "exact":
        ok = hashlib.sha256(data).hexdigest() == sha
        exact += ok
    else:
        ok = len(data) >= int(size) and hashlib.sha256(data[: int(size)]).hexdigest() == sha
        prefix += ok
    if not ok:
        bad.append(f"{name}@{lba}" + ("" if path else " (missing)") + (f" got {len(data)} bytes of {size}" if path else ""))
print(f"carved: {exact} byte-exact, {prefix} with the planted bytes first")
if bad:
    sys.exit("not recovered: " + ", ".join(bad))
