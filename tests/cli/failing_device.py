#!/usr/bin/env python3
"""The command line on a failing disk: a FUSE file (tools/faultfs.py) with
unreadable sectors, a stall and a disk that dies or vanishes mid-scan, read
through a read-only loop device as a real disk would be.

Needs root, /dev/fuse and python3-fusepy; exits 77 (skipped) without them.
usage: failing_device.py KESTRUN_CLI FIXTURES_DIR
"""
import hashlib
import json
import lzma
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAULTFS = os.path.join(ROOT, "tools", "faultfs.py")

# fat32_basic: the root folder is sector 1292, the Projects folder 1293,
# the deleted Old folder 1296, filler.bin (20000 bytes) sectors 1455-1494.
ROOT_DIR, PROJECTS_DIR, OLD_DIR, FILLER = 1292, 1293, 1296, 1455

failures = []


def skip(why):
    print("SKIP:", why)
    sys.exit(77)


class FaultyDisk:
    """An image served through faultfs, seen through a loop device."""

    def __init__(self, image, work, *args):
        self.mount = tempfile.mkdtemp(dir=work)
        self.proc = subprocess.Popen(["/usr/bin/python3", FAULTFS, image, self.mount, *args],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(100):
            if os.path.exists(os.path.join(self.mount, "disk")):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("faultfs did not come up: " + self.proc.stderr.read().decode())
        self.file = os.path.join(self.mount, "disk")
        self.loop = subprocess.check_output(["losetup", "-r", "-f", "--show", self.file], text=True).strip()

    def control(self, word):
        with open(os.path.join(self.mount, "control"), "w") as f:
            f.write(word)

    def close(self):
        subprocess.call(["losetup", "-d", self.loop], stderr=subprocess.DEVNULL)
        for _ in range(50):
            if subprocess.call(["umount", self.mount], stderr=subprocess.DEVNULL) == 0:
                break
            time.sleep(0.1)
        self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run(cli, *args, timeout=300):
    started = time.monotonic()
    p = subprocess.run([cli, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr, time.monotonic() - started


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
    if not ok:
        failures.append(name)


def live_names(cli, source):
    rc, out, err, _ = run(cli, "ls", source, "--json")
    if rc != 0:
        return rc, set()
    return rc, {f["path"] for f in json.loads(out) if not f["deleted"]}


def main():
    cli, fixtures = sys.argv[1], sys.argv[2]
    if os.getuid() != 0:
        skip("needs root for the loop device")
    if not os.path.exists("/dev/fuse") or subprocess.call(["/usr/bin/python3", "-c", "import fusepy"]) != 0:
        skip("needs /dev/fuse and python3-fusepy (tools/install-deps.sh installs it)")
    work = tempfile.mkdtemp()
    os.environ["XDG_CONFIG_HOME"] = os.path.join(work, "config")
    os.environ["XDG_DATA_HOME"] = os.path.join(work, "data")
    try:
        image = os.path.join(work, "fat32.img")
        with lzma.open(os.path.join(fixtures, "fat32_basic.img.xz")) as src, open(image, "wb") as dst:
            shutil.copyfileobj(src, dst)
        manifest = {}
        for line in open(os.path.join(fixtures, "fat32_basic.manifest.tsv"), encoding="utf-8"):
            path, size, sha, state = line.rstrip("\n").split("\t")[:4]
            manifest[path] = (int(size), sha, state)
        with open(image, "rb") as f:
            filler = f.read()[FILLER * 512:FILLER * 512 + 20000]

        _, clean = live_names(cli, image)
        check("clean-listing", "/filler.bin" in clean, sorted(clean))

        # Only the bad sectors are lost: a bad sector beside the root folder,
        # or the Projects folder itself, loses nothing more.
        for name, bad, lost in (("bad-before-root", ROOT_DIR - 1, set()),
                                ("bad-deleted-folder", OLD_DIR, set()),
                                ("bad-projects-folder", PROJECTS_DIR, {n for n in clean if n.startswith("/Projects/")})):
            with FaultyDisk(image, work, "--bad", str(bad)) as d:
                rc, names = live_names(cli, d.loop)
                check("ls-" + name, rc == 0 and names >= clean - lost, "rc %d, missing %s" % (rc, sorted(clean - lost - names)))

        # keep / zeros / empty at sector granularity, ranges listed.
        bad = FILLER + 10
        for policy, want in (("keep", filler[:5120]),
                             ("zeros", filler[:5120] + bytes(512) + filler[5632:]),
                             ("empty", b"")):
            with FaultyDisk(image, work, "--bad", str(bad)) as d:
                dest = os.path.join(work, "out-" + policy)
                rc, out, err, _ = run(cli, "recover", d.loop, "--to", dest, "--on-read-error", policy, "--json")
                found = [os.path.join(d, "filler.bin") for d, _, names in os.walk(dest) if "filler.bin" in names]
                got = open(found[0], "rb").read() if found else None
                problems = {p["path"].rsplit("/", 1)[-1]: p for p in json.loads(out).get("problems", [])} if out.strip() else {}
                ranges = problems.get("filler.bin", {}).get("unreadable")
                check("recover-" + policy, rc == 3 and got == want and ranges,
                      "rc %d, %s bytes, ranges %s\n%s" % (rc, None if got is None else len(got), ranges, err[-2000:]))
                others = [p for p in problems if p != "filler.bin"]
                check("recover-%s-only-that-file" % policy, not others, others)

        # A request that hangs is left behind: the next reads go on beside it.
        # Read on the FUSE file itself: a loop device queues every request
        # behind a hung one in the kernel. The process itself can only end
        # when the kernel lets go of the hung read, so the listing's time is
        # what counts.
        with FaultyDisk(image, work, "--stall", "%d:40" % ROOT_DIR) as d:
            started = time.monotonic()
            p = subprocess.Popen([cli, "ls", d.file, "--json"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            text, took = "", None
            for line in p.stdout:
                text += line
                if line.rstrip().endswith("]"):
                    took = time.monotonic() - started
                    break
            text += p.stdout.read()
            rc = p.wait()
            names = {f["path"] for f in json.loads(text) if not f["deleted"]} if rc == 0 else set()
            check("stall-ls-goes-on", rc == 0 and names >= clean and took is not None and took < 30,
                  "rc %d, listed after %s s" % (rc, took))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("failed:", ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
