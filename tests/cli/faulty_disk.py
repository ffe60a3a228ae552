#!/usr/bin/python3
"""Serves a disk image as the file MOUNTPOINT/disk.img through FUSE, with
faults chosen by sector (512 bytes):

  --bad LBA,...     a read that touches one of these sectors fails with EIO
  --hold-read FIRST:COUNT
                    a read of these sectors (rounded out to 4 KiB at most, as
                    direct reads are) creates FLAG and waits until RELEASE
                    exists: a file's copy, not the larger reads of a scan
  --log FILE        every read as "first-sector sectors", one a line

Reads reach the daemon as the program asks them (direct_io), so a fault
hits exactly the sectors named. Runs in the foreground until unmounted."""
import argparse
import errno
import os
import time

from fusepy import FUSE, FuseOSError, Operations


class Disk(Operations):
    def __init__(self, args):
        self.fd = os.open(args.image, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.bad = {int(x) for x in args.bad.split(",") if x} if args.bad else set()
        self.hold = tuple(int(x) for x in args.hold_read.split(":")) if args.hold_read else None
        self.flag = args.flag
        self.release_file = args.release
        self.log = open(args.log, "a", buffering=1) if args.log else None

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": 0o40555, "st_nlink": 2}
        if path == "/disk.img":
            return {"st_mode": 0o100444, "st_nlink": 1, "st_size": self.size}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "disk.img"]

    def open(self, path, flags):
        if path != "/disk.img":
            raise FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        first, last = offset // 512, (offset + size - 1) // 512
        if self.log:
            self.log.write(f"{first} {last - first + 1}\n")
        if any(first <= b <= last for b in self.bad):
            raise FuseOSError(errno.EIO)
        if self.hold and first <= self.hold[0] and self.hold[0] + self.hold[1] <= last + 1 \
                and last - first + 1 <= self.hold[1] + 16:
            open(self.flag, "w").close()
            while not os.path.exists(self.release_file):
                time.sleep(0.05)
        return os.pread(self.fd, size, offset)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("image")
    p.add_argument("mountpoint")
    p.add_argument("--bad")
    p.add_argument("--hold-read")
    p.add_argument("--flag")
    p.add_argument("--release")
    p.add_argument("--log")
    args = p.parse_args()
    FUSE(Disk(args), args.mountpoint, foreground=True, ro=True, direct_io=True, nothreads=False)


if __name__ == "__main__":
    main()
