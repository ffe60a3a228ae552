#!/usr/bin/python3
"""A failing disk for tests and benchmarks: serves an image file as MOUNT/disk
through FUSE, with unreadable sectors, stalls, a steady speed limit, and a
control file to make the disk die or vanish while it is being read.

  tools/faultfs.py IMAGE MOUNT [--bad LBA[-LAST]]... [--stall LBA:SECONDS]...
                               [--rate MIB_PER_S] [--log FILE]

  --bad     a read that touches these 512-byte sectors fails with EIO, as a
            disk's does: the whole request fails, the neighbours read fine
            when asked alone
  --dead-from LBA
            every read that touches LBA or a sector after it fails with EIO
            (a disk that stopped answering while its node stays)
  --stall   the first read that touches LBA waits SECONDS before it answers
  --rate    reads are served at no more than this many MiB/s
  --log     one line per read: offset, length, result
  --hold-read FIRST:COUNT --flag FILE --release FILE
            a read of these sectors (and at most 16 more: a file's copy, not
            the larger reads of a scan) creates FLAG and waits until RELEASE
            exists

Write to MOUNT/control (e.g. `echo dead > MOUNT/control`):
  dead     every read fails with EIO, the file stays (a disk that died)
  gone     the file disappears, reads fail with ENODEV (a stick pulled out)
  alive    back to normal
Read MOUNT/control for the counters: reads, bytes, failed.

Runs in the foreground until unmounted (fusermount -u MOUNT or umount MOUNT).
A loop device over MOUNT/disk (losetup -r) makes it a block device.
"""
import argparse
import errno
import os
import stat
import sys
import threading
import time

import fusepy

SECTOR = 512


class FaultFs(fusepy.Operations):
    def __init__(self, image, bad, stalls, rate, log, hold=None, flag=None, release=None):
        self.fd = os.open(image, os.O_RDONLY)
        self.size = os.fstat(self.fd).st_size
        self.bad = bad              # [(first, last)] inclusive sector runs
        self.stalls = dict(stalls)  # lba -> seconds, dropped once served
        self.rate = rate * 1024 * 1024 if rate else 0
        self.mutex = threading.Lock()
        self.state = "alive"
        self.reads = self.bytes = self.failed = 0
        self.busy_until = time.monotonic()
        self.log = open(log, "a", buffering=1) if log else None
        self.started = time.time()
        self.hold, self.flag, self.release_file = hold, flag, release

    # --- the two files -------------------------------------------------
    def getattr(self, path, fh=None):
        now = self.started
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ctime=now, st_mtime=now, st_atime=now)
        if path == "/disk" and self.state != "gone":
            return dict(st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=self.size,
                        st_ctime=now, st_mtime=now, st_atime=now)
        if path == "/control":
            return dict(st_mode=stat.S_IFREG | 0o666, st_nlink=1, st_size=4096,
                        st_ctime=now, st_mtime=now, st_atime=now)
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        names = [".", "..", "control"]
        if self.state != "gone":
            names.append("disk")
        return names

    def open(self, path, flags):
        if path == "/disk":
            if self.state == "gone":
                raise fusepy.FuseOSError(errno.ENOENT)
            if flags & (os.O_WRONLY | os.O_RDWR):
                raise fusepy.FuseOSError(errno.EROFS)  # the medium is never written
            return 0
        if path == "/control":
            return 0
        raise fusepy.FuseOSError(errno.ENOENT)

    def truncate(self, path, length, fh=None):
        if path != "/control":
            raise fusepy.FuseOSError(errno.EROFS)

    def write(self, path, data, offset, fh):
        if path != "/control":
            raise fusepy.FuseOSError(errno.EROFS)
        word = data.decode("ascii", "replace").strip()
        if word not in ("dead", "gone", "alive"):
            raise fusepy.FuseOSError(errno.EINVAL)
        with self.mutex:
            self.state = word
        return len(data)

    def read(self, path, length, offset, fh):
        if path == "/control":
            with self.mutex:
                text = "reads %d\nbytes %d\nfailed %d\nstate %s\n" % (self.reads, self.bytes, self.failed, self.state)
            return text.encode()[offset:offset + length]
        return self.read_disk(length, offset)

    # --- the disk --------------------------------------------------------
    def read_disk(self, length, offset):
        length = max(0, min(length, self.size - offset))
        first = offset // SECTOR
        last = (offset + length - 1) // SECTOR if length else first
        stall = 0
        with self.mutex:
            state = self.state
            for lba in list(self.stalls):
                if first <= lba <= last:
                    stall = max(stall, self.stalls.pop(lba))
            wait = 0
            if self.rate and length:
                # A steady device: each read takes its share of time, one after another.
                now = time.monotonic()
                start = max(now, self.busy_until)
                self.busy_until = start + length / self.rate
                wait = self.busy_until - now
            self.reads += 1
        if stall:
            time.sleep(stall)
        if self.hold and first <= self.hold[0] and self.hold[0] + self.hold[1] <= last + 1 \
                and last - first + 1 <= self.hold[1] + 16:
            open(self.flag, "w").close()
            while not os.path.exists(self.release_file):
                time.sleep(0.05)
        if wait > 0:
            time.sleep(wait)
        error = 0
        if state == "gone":
            error = errno.ENODEV
        elif state == "dead" or any(a <= last and first <= b for a, b in self.bad):
            error = errno.EIO
        if self.log:
            self.log.write("%d %d %s\n" % (offset, length, errno.errorcode[error] if error else "ok"))
        if error:
            with self.mutex:
                self.failed += 1
            raise fusepy.FuseOSError(error)
        data = os.pread(self.fd, length, offset)
        with self.mutex:
            self.bytes += len(data)
        return data


def sector_run(text):
    a, _, b = text.partition("-")
    first = int(a, 0)
    return (first, int(b, 0) if b else first)


def stall_arg(text):
    lba, _, seconds = text.partition(":")
    return (int(lba, 0), float(seconds or 30))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("image")
    ap.add_argument("mount")
    ap.add_argument("--bad", type=sector_run, action="append", default=[])
    ap.add_argument("--dead-from", type=lambda t: (int(t, 0), 1 << 62))
    ap.add_argument("--stall", type=stall_arg, action="append", default=[])
    ap.add_argument("--rate", type=float, default=0)
    ap.add_argument("--log")
    ap.add_argument("--hold-read", type=lambda t: tuple(int(x, 0) for x in t.split(":")))
    ap.add_argument("--flag")
    ap.add_argument("--release")
    a = ap.parse_args()
    if a.hold_read and not (a.flag and a.release):
        ap.error("--hold-read needs --flag and --release")
    fs = FaultFs(a.image, a.bad + ([a.dead_from] if a.dead_from else []), a.stall, a.rate, a.log, a.hold_read, a.flag, a.release)
    # direct_io: every read reaches us (no page cache hiding a bad sector).
    fusepy.FUSE(fs, a.mount, foreground=True, nothreads=False, direct_io=True, allow_other=os.getuid() == 0,
                ro=False, default_permissions=False)


if __name__ == "__main__":
    sys.exit(main())
