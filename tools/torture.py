#!/usr/bin/env python3
"""Corrupts fixture images in many seeded ways and runs every command on each.

Reports crashes (a signal, a sanitizer report), hangs (the time limit), writes
to the source, and files that went missing: a file of the clean image that
The Sleuth Kit's fls still lists, with its size, in the damaged image, but
that `kestrun-cli ls` no longer lists. Run by hand (tools/torture.sh), not in CI.
"""
import argparse
import json
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SECTOR = 512


def run(cmd, limit):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, errors='replace', timeout=limit)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired:
        return 'hang', '', ''


def sanitizer_report(text):
    return any(k in text for k in ('AddressSanitizer', 'LeakSanitizer', 'runtime error:', 'UndefinedBehavior'))


# ---- where the structures are -------------------------------------------------

def volume_structures(img, start):
    """Byte ranges (kind, offset, length) of the metadata of the volume at sector start."""
    base = start * SECTOR
    img.seek(base)
    boot = img.read(SECTOR)
    if len(boot) < SECTOR:
        return []
    out = [('boot', base, SECTOR)]
    if boot[3:11] == b'NTFS    ':
        bps = struct.unpack_from('<H', boot, 11)[0] or SECTOR
        total = struct.unpack_from('<Q', boot, 40)[0] * bps
        out.append(('boot', base + total, SECTOR))  # the backup at the end
        # File records and index blocks, wherever they are.
        for off in range(0, min(total, 64 << 20), 4096):
            img.seek(base + off)
            block = img.read(4096)
            for k in range(0, len(block), 1024):
                if block[k:k + 4] == b'FILE':
                    out.append(('mft', base + off + k, 1024))
            if block[:4] == b'INDX':
                out.append(('index', base + off, 4096))
        return out
    if boot[3:11] == b'EXFAT   ':
        fat_off, fat_len, heap, count, root = struct.unpack_from('<IIIII', boot, 80)
        bps, spc = 1 << boot[108], 1 << boot[109]
        out.append(('boot', base + 12 * bps, bps))
        out.append(('fat', base + fat_off * bps, fat_len * bps))
        cluster = bps * spc
        for c in range(2, min(count + 2, 4096)):
            img.seek(base + heap * bps + (c - 2) * cluster)
            data = img.read(min(cluster, 4096))
            if data[:1] in (b'\x83', b'\x81', b'\x82', b'\x85', b'\x05'):
                out.append(('dir', base + heap * bps + (c - 2) * cluster, len(data)))
        return out
    bps = struct.unpack_from('<H', boot, 11)[0]
    if boot[510:512] == b'\x55\xaa' and bps in (512, 1024, 2048, 4096) and boot[13]:
        res, nfats, root_entries = struct.unpack_from('<HBH', boot, 14)
        fat16 = struct.unpack_from('<H', boot, 22)[0]
        fatsz = fat16 or struct.unpack_from('<I', boot, 36)[0]
        if not fatsz or not nfats:
            return out
        if not fat16:
            out.append(('boot', base + 6 * bps, bps))
        out.append(('fat', base + res * bps, fatsz * bps))
        root = base + (res + nfats * fatsz) * bps
        data = root + root_entries * 32
        if root_entries:
            out.append(('dir', root, root_entries * 32))
        cluster = bps * boot[13]
        for c in range(0, 4096):
            img.seek(data + c * cluster)
            d = img.read(64)
            if len(d) < 64:
                break
            if d[0:11] == b'.          ' and d[11] & 0x10:
                out.append(('dir', data + c * cluster, cluster))
            elif c == 0 and not fat16:
                out.append(('dir', data, cluster))  # a FAT32 root
    return out


def disk_structures(img, size, cli, path):
    out = [('mbr', 0, SECTOR)]
    img.seek(SECTOR)
    if img.read(8) == b'EFI PART':
        out.append(('gpt', SECTOR, SECTOR))
        out.append(('gpt', 2 * SECTOR, 32 * SECTOR))
        out.append(('gpt', size - SECTOR, SECTOR))
    img.seek(0)
    mbr = img.read(SECTOR)
    for i in range(4):
        kind = mbr[446 + 16 * i + 4]
        lba = struct.unpack_from('<I', mbr, 446 + 16 * i + 8)[0]
        if kind in (0x05, 0x0F, 0x85):
            ext, nxt = lba, lba
            for _ in range(64):  # follow the chain of extended boot records
                out.append(('ebr', nxt * SECTOR, SECTOR))
                img.seek(nxt * SECTOR)
                ebr = img.read(SECTOR)
                link = struct.unpack_from('<I', ebr, 446 + 16 + 8)[0]
                if not link:
                    break
                nxt = ext + link
    parts = json.loads(run([cli, 'parts', path, '--json'], 120)[1] or '[]')
    vols = [p['startLba'] for p in parts if p['fsType'] != 0]
    for v in vols:
        out += volume_structures(img, v)
    return out, vols


# ---- corruptions -----------------------------------------------------------------

def corrupt(path, structures, rng):
    size = os.path.getsize(path)
    kind = rng.choice(['flip', 'flip', 'flip', 'zero', 'garbage', 'extreme', 'loop', 'truncate'])
    with open(path, 'r+b') as f:
        if kind == 'truncate':
            cut = rng.randrange(size // 10, size) // SECTOR * SECTOR
            f.truncate(cut)
            return f'truncate at {cut}'
        if kind == 'loop':
            fats = [s for s in structures if s[0] == 'fat']
            if fats:
                _, off, length = rng.choice(fats)
                f.seek(off)
                table = f.read(min(length, 1 << 20))
                # A FAT32/exFAT entry is 4 bytes, FAT16 2; a 4-byte step covers both for a loop.
                used = [i for i in range(8, len(table) - 4, 4) if table[i:i + 4] not in (b'\0\0\0\0', b'\xff\xff\xff\x0f', b'\xff\xff\xff\xff')]
                if used:
                    i = rng.choice(used)
                    target = max(2, i // 4 - rng.randrange(0, 3))
                    f.seek(off + i)
                    f.write(struct.pack('<I', target))
                    return f'loop: FAT entry {i // 4} -> {target}'
            kind = 'flip'
        what, off, length = rng.choice(structures)
        if kind == 'flip':
            n = rng.randint(1, 16)
            for _ in range(n):
                p = off + rng.randrange(length)
                f.seek(p)
                b = f.read(1)
                if b:
                    f.seek(p)
                    f.write(bytes([b[0] ^ (1 << rng.randrange(8))]))
            return f'flip {n} bits in {what} at {off}'
        span = min(length, SECTOR)
        start = off + rng.randrange(max(1, length - span + 1)) // SECTOR * SECTOR
        f.seek(start)
        if kind == 'zero':
            f.write(bytes(span))
            return f'zero {what} sector at {start}'
        if kind == 'garbage':
            f.write(rng.randbytes(span))
            return f'garbage over {what} sector at {start}'
        p = start + rng.randrange(0, span - 4, 2)  # extreme numbers in a field
        f.seek(p)
        f.write(rng.choice([b'\xff\xff\xff\xff', b'\0\0\0\0', b'\xff\xff\xff\x7f', b'\x00\x00\x00\x80']))
        return f'extreme value in {what} at {p}'


# ---- what should still be there -------------------------------------------------

def fls_files(path, start):
    p = subprocess.run(['fls', '-r', '-p', '-l', '-o', str(start), path], capture_output=True, text=True,
                       errors='replace', timeout=120)
    files = {}
    for line in p.stdout.splitlines():
        head, _, rest = line.partition(':\t')
        if not head.startswith('r/r') or '*' in head:
            continue
        fields = rest.split('\t')
        if len(fields) > 5 and not fields[0].startswith('$') and ':' not in fields[0]:
            files[fields[0]] = int(fields[5])
    return files


def ls_files(cli, path, start, limit):
    rc, out, err = run([cli, 'parts', path, '--json'], limit)
    if rc != 0:
        return None, (rc, err)
    parts = [p for p in json.loads(out) if p['fsType'] != 0]
    number = next((i + 1 for i, p in enumerate(parts) if p['startLba'] == start), None)
    if number is None:
        return {}, (0, '')
    rc, out, err = run([cli, 'ls', path, '--partition', str(number), '--json'], limit)
    if rc != 0:
        return {}, (rc, err)
    return {e['path'].lstrip('/'): e['size'] for e in json.loads(out) if not e['dir'] and not e['deleted']}, (0, '')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--cli', required=True)
    ap.add_argument('--fixtures', required=True)
    ap.add_argument('--minutes', type=float, default=30)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--limit', type=int, default=300, help='seconds before a command counts as hung')
    ap.add_argument('--out', default='build/torture')
    ap.add_argument('--only', help='one image name, or IMAGE:SEED to repeat one case')
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    names = sorted(f[:-7] for f in os.listdir(args.fixtures) if f.endswith('.img.xz'))
    one_seed = None
    if args.only:
        name, _, s = args.only.partition(':')
        names = [name]
        one_seed = int(s) if s else None
    has_fls = shutil.which('fls') is not None
    if not has_fls:
        print('fls is not installed: missing files are not checked (tools/install-deps.sh --makers)')
    tmp = tempfile.mkdtemp(prefix='kestrun_torture_')
    # A copy of the program and the resources beside it: rebuilding meanwhile
    # does not disturb the run.
    here = os.path.dirname(os.path.abspath(args.cli))
    for f in os.listdir(here):
        if f == os.path.basename(args.cli) or not os.path.isfile(os.path.join(here, f)) or f.endswith('_tests'):
            continue
        shutil.copy2(os.path.join(here, f), os.path.join(tmp, f))
    for d in os.listdir(here):
        if os.path.isdir(os.path.join(here, d)):
            shutil.copytree(os.path.join(here, d), os.path.join(tmp, d))
    cli = os.path.join(tmp, os.path.basename(args.cli))
    shutil.copy2(args.cli, cli)
    args.cli = cli
    clean = {}
    for name in names:
        path = os.path.join(tmp, name + '.clean')
        with lzma.open(os.path.join(args.fixtures, name + '.img.xz')) as src, open(path, 'wb') as dst:
            shutil.copyfileobj(src, dst)
        with open(path, 'rb') as img:
            structures, vols = disk_structures(img, os.path.getsize(path), args.cli, path)
        files = {v: ls_files(args.cli, path, v, args.limit)[0] or {} for v in vols}
        clean[name] = (path, structures, vols, files)
    if not any(c[2] for c in clean.values()):
        sys.exit(f'no clean image shows a volume; is {args.cli} working?')
    counts = {'cases': 0, 'runs': 0, 'crash': 0, 'hang': 0, 'written': 0, 'missing': 0}
    problems = []
    deadline = time.time() + args.minutes * 60
    seed = args.seed if one_seed is None else one_seed
    while time.time() < deadline:
        name = names[seed % len(names)]
        cpath, structures, vols, files = clean[name]
        rng = random.Random(seed)
        path = os.path.join(tmp, 'case.img')
        shutil.copyfile(cpath, path)
        what = corrupt(path, structures, rng)
        before = os.stat(path)
        case = f'{name}:{seed}'
        found = []
        dest = os.path.join(tmp, 'out')
        cmds = [['parts', path], ['scan', path, '--quiet'], ['recover', path, '--to', dest, '--quiet'],
                ['recover', path, '--deep', '--to', dest + '-deep', '--quiet']]
        for c in cmds:
            rc, out, err = run([args.cli] + c, args.limit)
            counts['runs'] += 1
            if rc == 'hang':
                found.append(('hang', c[0] + (' --deep' if '--deep' in c else ''), ''))
            elif (isinstance(rc, int) and rc < 0) or sanitizer_report(err):
                found.append(('crash', c[0], err[-2000:]))
        shutil.rmtree(dest, ignore_errors=True)
        shutil.rmtree(dest + '-deep', ignore_errors=True)
        for v in vols:
            ours, (rc, err) = ls_files(args.cli, path, v, args.limit)
            counts['runs'] += 2
            if rc == 'hang':
                found.append(('hang', 'ls', ''))
                continue
            if (isinstance(rc, int) and rc < 0) or sanitizer_report(err):
                found.append(('crash', 'ls', err[-2000:]))
                continue
            if not has_fls or ours is None:
                continue
            still = fls_files(path, v)
            gone = [p for p, s in files[v].items() if still.get(p) == s and p not in ours]
            if gone:
                found.append(('missing', f'ls, volume at {v}', ', '.join(sorted(gone)[:8]) + f' ({len(gone)} files)'))
        after = os.stat(path)
        if (after.st_size, after.st_mtime_ns) != (before.st_size, before.st_mtime_ns):
            found.append(('written', 'the source changed', ''))
        counts['cases'] += 1
        for kind, where, detail in found:
            counts[kind] += 1
            problems.append(f'{kind:8} {case:28} {where:24} {what}\n{detail}'.rstrip())
            print(problems[-1], flush=True)
        if found:
            keep = os.path.join(args.out, case.replace(':', '_') + '.img')
            shutil.copyfile(path, keep)
            subprocess.run(['xz', '-f', '-T1', keep])
        if one_seed is not None:
            break
        seed += 1
    shutil.rmtree(tmp, ignore_errors=True)
    summary = (f'{counts["cases"]} corrupted images (seeds {args.seed}-{seed - 1}), {counts["runs"]} runs: '
               f'{counts["crash"]} crashes, {counts["hang"]} hangs, {counts["written"]} sources written, '
               f'{counts["missing"]} cases with files missing')
    with open(os.path.join(args.out, 'summary.txt'), 'w') as s:
        s.write(summary + '\n' + '\n'.join(problems) + '\n')
    print('\n'.join(problems))
    print(summary)
    print(f'(details and failing images in {args.out}; repeat one with --only IMAGE:SEED)')
    return 1 if counts['crash'] or counts['hang'] or counts['written'] else 0


if __name__ == '__main__':
    sys.exit(main())
