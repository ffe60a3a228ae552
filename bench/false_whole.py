#!/usr/bin/env python3
"""false_whole.py KESTRUN_CLI IMAGE_OR_FOLDER... [--modes plain,deep] [--fail]

Recovers each disk image and compares every written file whose path names a
file of the image's manifest (IMAGE's name without .img/.img.xz, plus
.manifest.tsv: path, size, SHA-256, state) with the original's SHA-256. A file
with other bytes that the run's JSON does not list as damaged is a false
whole; a file with the original's bytes listed as damaged is a false damaged.
Prints, per image and in all, "false whole: N of M" (M the files compared),
the false damaged count, and the files themselves. With --fail the exit status is 1 when N is
not 0. Images may be xz-compressed; folders are searched for *.img and
*.img.xz that have a manifest beside them.
"""
import hashlib
import json
import lzma
import os
import shutil
import subprocess
import sys
import tempfile


def manifest_of(image):
    base = image
    for ext in (".xz", ".img"):
        if base.endswith(ext):
            base = base[: -len(ext)]
    path = base + ".manifest.tsv"
    return path if os.path.exists(path) else None


def images(args):
    for a in args:
        if os.path.isdir(a):
            for f in sorted(os.listdir(a)):
                p = os.path.join(a, f)
                if (f.endswith(".img") or f.endswith(".img.xz")) and manifest_of(p):
                    yield p
        elif manifest_of(a):
            yield a


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def originals(manifest):
    """path -> (SHA-256, state) of the manifest's files."""
    out = {}
    for line in open(manifest, encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if len(fields) >= 3 and fields[0].startswith("/"):
            out[fields[0]] = (fields[2], fields[3] if len(fields) > 3 else "live")
    return out


def manifest_path(rel, known):
    """The manifest path a written file stands for: below the per-partition
    folder ("00 ...", "01 ..."); a deleted short name may have lost its first
    letter to "!" (then it stands only for a deleted file of the manifest)."""
    parts = rel.split("/")
    top = next((i for i, d in enumerate(parts) if d[:2].isdigit() and d[2:3] == " "), None)
    if top is None:
        return None
    path = "/" + "/".join(parts[top + 1 :])
    if path in known:
        return path
    cut = path.rfind("/") + 1
    for p in known:
        q = p.rfind("/") + 1
        if (p[:q] == path[:cut] and len(p) == len(path) and path[cut] == "!" and p[q + 1 :] == path[cut + 1 :]
                and known[p][1] != "live"):
            return p
    return None


def run(cli, image, mode, work):
    src = image
    if image.endswith(".xz"):
        src = os.path.join(work, "image.img")
        with lzma.open(image) as i, open(src, "wb") as o:
            shutil.copyfileobj(i, o, 1 << 20)
    dest = os.path.join(work, "out-" + mode)
    os.makedirs(dest)
    cmd = [cli, "recover", src, "--to", dest, "--json"] + (["--deep"] if mode == "deep" else [])
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        result = json.loads(p.stdout) if p.stdout.strip() else {}
    except json.JSONDecodeError:
        result = {}
    damaged = {f.get("path") for f in result.get("problems", []) if f.get("outcome") == "damaged"}
    root = result.get("outputRoot") or dest
    return root, damaged, p.returncode


def check(cli, image, mode):
    known = originals(manifest_of(image))
    work = tempfile.mkdtemp(prefix="false-whole-")
    try:
        root, damaged, rc = run(cli, image, mode, work)
        compared, false_whole, false_damaged = 0, [], []
        for dirpath, _, files in os.walk(root):
            for f in files:
                full = os.path.join(dirpath, f)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                path = manifest_path(rel, known)
                if path is None:
                    continue
                compared += 1
                same = sha256(full) == known[path][0]
                if not same and rel not in damaged:
                    false_whole.append(rel)
                if same and rel in damaged:
                    false_damaged.append(rel)
        return compared, false_whole, false_damaged, rc
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    args = sys.argv[1:]
    fail = "--fail" in args
    modes = ["plain", "deep"]
    if "--modes" in args:
        i = args.index("--modes")
        modes = args[i + 1].split(",")
        del args[i : i + 2]
    args = [a for a in args if a != "--fail"]
    if len(args) < 2:
        sys.exit(__doc__)
    cli, total_n, total_m, total_d = args[0], 0, 0, 0
    for image in images(args[1:]):
        for mode in modes:
            m, bad, needless, rc = check(cli, image, mode)
            total_n += len(bad)
            total_m += m
            total_d += len(needless)
            print(f"{os.path.basename(image)} {mode}: false whole: {len(bad)} of {m}, "
                  f"false damaged: {len(needless)} (exit {rc})")
            for b in bad:
                print(f"  whole but not the original: {b}")
            for b in needless:
                print(f"  damaged but the original: {b}")
    print(f"false whole: {total_n} of {total_m}")
    print(f"false damaged: {total_d} of {total_m}")
    if fail and total_n:
        sys.exit(1)


if __name__ == "__main__":
    main()
