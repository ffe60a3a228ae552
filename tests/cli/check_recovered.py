#!/usr/bin/env python3
"""check_recovered.py OUT_DIR MANIFEST [--top-folders-renamed] — every manifest
entry was recovered byte-exact, below one of the per-partition folders
("00 ...", "01 ...", ...). A deleted FAT entry without a long name may have lost
its first letter to "!". With --top-folders-renamed the first folder of each
path may have any name (a rebuilt volume names folders whose parent is gone
after their cluster), so only the path below it and the content count. With
--anywhere only the content counts (files found by their signatures); with
--named-anywhere the content and the file name, in whatever folder."""
import hashlib
import os
import sys

out, manifest = sys.argv[1], sys.argv[2]
got = {}
for root, dirs, files in os.walk(out):
    for f in files:
        parts = os.path.join(root, f).split(os.sep)
        top = next((i for i, d in enumerate(parts) if d[:2].isdigit() and d[2:3] == " "), None)
        if top is None:
            continue
        got["/" + "/".join(parts[top + 1:])] = hashlib.sha256(open(os.path.join(root, f), "rb").read()).hexdigest()
renamed = len(sys.argv) > 3 and sys.argv[3] == "--top-folders-renamed"
anywhere = len(sys.argv) > 3 and sys.argv[3] == "--anywhere"  # by content alone (carved files)
named = len(sys.argv) > 3 and sys.argv[3] == "--named-anywhere"  # content and file name, any folder
missing = []
for line in open(manifest):
    path, size, sha, state = line.rstrip("\n").split("\t")
    cut = path.rfind("/") + 1
    bang = path[:cut] + "!" + path[cut + 1:]
    if named:
        if not any(p.endswith("/" + path[cut:]) and h == sha for p, h in got.items()):
            missing.append(path)
    elif anywhere:
        if sha not in got.values():
            missing.append(path)
    elif renamed:
        tail = path[path.find("/", 1):]
        if not any(p.endswith(tail) and h == sha for p, h in got.items()):
            missing.append(path)
    elif got.get(path) != sha and got.get(bang) != sha:
        missing.append(path)
if missing:
    sys.exit("not recovered byte-exact: " + ", ".join(missing))
