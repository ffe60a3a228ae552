#!/usr/bin/env python3
"""A failing disk for tests: serves one image file through FUSE as MOUNT/disk.img,
with read errors (EIO) at chosen sectors and, optionally, from one sector on
to the end (a disk that stopped answering while its node stays).

    faultfs.py IMAGE MOUNT [--bad LBA[-LBA],...] [--dead-from LBA]

Root only (it mounts with mount(2) on /dev/fuse, no FUSE library needed). It
stays in the foreground until the mount is taken away (umount MOUNT). A
request that touches a bad sector fails whole, as a disk's would; the reader
above narrows it down. Reads go straight to this server (no page cache), so
every read of the program under test is seen here.
"""
import argparse
import ctypes
import os
import struct
import sys

FUSE_LOOKUP, FUSE_FORGET, FUSE_GETATTR, FUSE_OPEN, FUSE_READ = 1, 2, 3, 14, 15
FUSE_RELEASE, FUSE_FLUSH, FUSE_INIT, FUSE_OPENDIR, FUSE_READDIR = 18, 25, 26, 27, 28
FUSE_RELEASEDIR, FUSE_STATFS, FUSE_ACCESS, FUSE_DESTROY, FUSE_BATCH_FORGET = 29, 17, 34, 38, 42
FOPEN_DIRECT_IO = 1
ROOT, FILE = 1, 2
NAME = b'disk.img'
IN_HEADER = struct.Struct('<IIQQIIII')   # len, opcode, unique, nodeid, uid, gid, pid, padding
OUT_HEADER = struct.Struct('<IiQ')       # len, error, unique


def attr(ino, size):
    mode = (0o040755 if ino == ROOT else 0o100444)
    # ino, size, blocks, atime, mtime, ctime, atimensec, mtimensec, ctimensec,
    # mode, nlink, uid, gid, rdev, blksize, flags
    return struct.pack('<QQQQQQIIIIIIIIII', ino, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode,
                       2 if ino == ROOT else 1, 0, 0, 0, 4096, 0)


def parse_ranges(text):
    ranges = []
    for part in filter(None, (text or '').split(',')):
        a, _, b = part.partition('-')
        ranges.append((int(a), int(b or a)))
    return ranges


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('image')
    ap.add_argument('mount')
    ap.add_argument('--bad', default='')
    ap.add_argument('--dead-from', type=int, default=None)
    args = ap.parse_args()
    bad = parse_ranges(args.bad)
    image = open(args.image, 'rb')
    size = os.fstat(image.fileno()).st_size

    def failing(offset, length):
        first, last = offset // 512, (offset + length - 1) // 512
        if args.dead_from is not None and last >= args.dead_from:
            return True
        return any(a <= last and first <= b for a, b in bad)

    fd = os.open('/dev/fuse', os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    opts = f'fd={fd},rootmode=40000,user_id=0,group_id=0,allow_other'.encode()
    if libc.mount(b'faultfs', args.mount.encode(), b'fuse.faultfs', ctypes.c_ulong(6), opts) != 0:  # nosuid, nodev
        sys.exit(f'faultfs: mount failed: {os.strerror(ctypes.get_errno())}')
    print('ready', flush=True)

    def reply(unique, error=0, body=b''):
        os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), -error, unique) + body)

    while True:
        try:
            msg = os.read(fd, 1 << 20 | 4096)
        except OSError as e:
            if e.errno == 19:  # ENODEV: unmounted
                return
            raise
        _, op, unique, node, *_ = IN_HEADER.unpack_from(msg)
        arg = msg[IN_HEADER.size:]
        if op == FUSE_INIT:
            major, minor, readahead, flags = struct.unpack_from('<IIII', arg)
            reply(unique, body=struct.pack('<IIIIHHIIHHI', 7, min(minor, 31), 0, 0, 1, 1, 1 << 20, 1, 256, 0, 0)
                  + b'\0' * 28)
        elif op == FUSE_LOOKUP:
            if node == ROOT and arg.rstrip(b'\0') == NAME:
                reply(unique, body=struct.pack('<QQQQII', FILE, 0, 3600, 3600, 0, 0) + attr(FILE, size))
            else:
                reply(unique, 2)
        elif op == FUSE_GETATTR:
            reply(unique, body=struct.pack('<QII', 3600, 0, 0) + attr(node, size if node == FILE else 0))
        elif op in (FUSE_OPEN, FUSE_OPENDIR):
            reply(unique, body=struct.pack('<QII', 0, FOPEN_DIRECT_IO if op == FUSE_OPEN else 0, 0))
        elif op == FUSE_READ:
            _, offset, length = struct.unpack_from('<QQI', arg)
            length = max(0, min(length, size - offset))
            if length and failing(offset, length):
                reply(unique, 5)  # EIO
            else:
                image.seek(offset)
                reply(unique, body=image.read(length))
        elif op == FUSE_READDIR:
            _, offset, _ = struct.unpack_from('<QQI', arg)
            body = b''
            if offset == 0:
                ent = struct.pack('<QQII', FILE, 1, len(NAME), 8) + NAME
                body = ent + b'\0' * (-len(ent) % 8)
            reply(unique, body=body)
        elif op in (FUSE_FORGET, FUSE_BATCH_FORGET):
            pass  # no reply
        elif op in (FUSE_RELEASE, FUSE_RELEASEDIR, FUSE_FLUSH, FUSE_ACCESS):
            reply(unique)
        elif op == FUSE_DESTROY:
            reply(unique)
            return
        else:
            reply(unique, 38)  # ENOSYS


if __name__ == '__main__':
    main()
