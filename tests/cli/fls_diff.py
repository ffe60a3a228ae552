#!/usr/bin/env python3
"""Every file and folder an independent reader (The Sleuth Kit's fls) lists in
a fixture image must be in `kestrun-cli ls --json` too, with the same size and
the same deleted flag. Skips (exit 77) when fls is not installed.

usage: fls_diff.py KESTRUN_CLI FIXTURE_DIR [IMAGE_NAME ...]
"""
import json
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
# Where fls and we differ on purpose: (fixture, path prefix) -> why.
KNOWN = {
    ('fat32_free_dir_chain', 'Folder/'): 'fls calls entries unallocated when the FAT marks their folder\'s '
                                         'clusters free; the entries themselves are live',
    ('ntfs_attrlist', 'past_end.bin'): 'its run list was bent past the volume on purpose; fls gives it size 0',
    ('ntfs_attrlist', 'before_start.bin'): 'its run list was bent before the volume on purpose; fls gives it size 0',
}

LINE = re.compile(r'^(?P<type>[-a-zA-Z]/[-a-zA-Z]) (?P<del>\* )?(?P<inode>[0-9-]+)(?P<realloc>\(realloc\))?:\t(?P<rest>.*)$')


def fls_entries(image, offset):
    """Path -> (is_dir, size, deleted) of what fls lists in the volume at offset."""
    out = subprocess.run(['fls', '-r', '-p', '-l', '-o', str(offset), image], capture_output=True, text=True,
                         errors='surrogateescape')
    if out.returncode != 0:
        return None
    entries = {}
    for line in out.stdout.splitlines():
        m = LINE.match(line)
        if not m or m['realloc']:
            continue  # a deleted name whose space another file owns now
        t = m['type']
        if t[0] in 'vV' or t[2] in 'vV':
            continue  # the reader's own virtual files
        fields = m['rest'].split('\t')
        path, size = fields[0], int(fields[5]) if len(fields) > 5 else 0
        top = path.split('/')[0]
        if top.startswith('$') or ':' in path or path.endswith('(Volume Label Entry)'):
            continue  # metadata files, named streams, the label
        if path.split('/')[-1] in ('.', '..'):
            continue
        is_dir = t[2] == 'd' or t[0] == 'd'
        entries[path] = (is_dir, size, bool(m['del']), m['inode'])
    return entries


def volumes(cli, image):
    """(offset, kestrun partition number) of each volume with a known file system."""
    out = subprocess.run([cli, 'parts', image, '--json'], capture_output=True, text=True)
    if out.returncode != 0:
        return []
    return [(p['startLba'], p['number']) for p in json.loads(out.stdout) if p['fsType'] != 0]


def main():
    if not shutil.which('fls'):
        print('fls is not installed (tools/install-deps.sh --makers installs it); skipped')
        return SKIP
    cli, fixtures = sys.argv[1], sys.argv[2]
    names = sys.argv[3:] or sorted(f[:-7] for f in os.listdir(fixtures) if f.endswith('.img.xz'))
    failures = 0
    compared = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            image = os.path.join(tmp, name + '.img')
            with lzma.open(os.path.join(fixtures, name + '.img.xz')) as src, open(image, 'wb') as dst:
                # Blocks of zeros become holes: some fixtures are sparse 1 GiB disks.
                zero = bytes(1 << 20)
                while block := src.read(1 << 20):
                    if block == zero[:len(block)]:
                        dst.seek(len(block), os.SEEK_CUR)
                    else:
                        dst.write(block)
                dst.truncate()
            for offset, number in volumes(cli, image):
                theirs = fls_entries(image, offset)
                if theirs is None:
                    continue  # fls cannot read this volume; nothing to compare with
                out = subprocess.run([cli, 'ls', image, '--partition', str(number), '--json'], capture_output=True,
                                     text=True)
                if out.returncode != 0:
                    print(f'{name} partition {number}: ls failed: {out.stderr.strip()}')
                    failures += 1
                    continue
                ours = {e['path'].lstrip('/'): e for e in json.loads(out.stdout)}
                children = {}
                for path, e in ours.items():
                    parent, _, leaf = path.rpartition('/')
                    children.setdefault(parent, []).append((leaf, e))
                resolved = {'': ''}

                def resolve(path):
                    """Our path for a path as fls spells it."""
                    if path in resolved:
                        return resolved[path]
                    parent, _, leaf = path.rpartition('/')
                    mine = resolve(parent)
                    found = None
                    if mine is not None:
                        for name, e in children.get(mine, []):
                            if name == leaf:
                                found = name
                                break
                            # fls shows a deleted FAT short name with "_" for its lost first byte,
                            # and cuts very long names short.
                            deleted = theirs.get(path, (0, 0, False, ''))[2]
                            if (deleted and leaf.startswith('_') and len(name) == len(leaf) and name[1:] == leaf[1:]) \
                                    or (len(leaf) >= 200 and name.startswith(leaf)):
                                # Of several that fit, a deleted one for a deleted entry.
                                if found is None or (deleted and e['deleted']):
                                    found = name
                    resolved[path] = None if found is None else (mine + '/' if mine else '') + found
                    return resolved[path]

                compared += 1
                # A file with several names (hard links) is listed once, under one of them.
                named = {}
                for path, (_, _, _, inode) in theirs.items():
                    if resolve(path) is not None:
                        named[inode] = True
                for path, (is_dir, size, deleted, inode) in sorted(theirs.items()):
                    if any(name == f and path.startswith(prefix) for (f, prefix) in KNOWN):
                        continue
                    mine = resolve(path)
                    if mine is None and not is_dir and named.get(inode):
                        continue
                    e = ours.get(mine) if mine is not None else None
                    problem = None
                    if e is None:
                        problem = 'missing'
                    elif e['dir'] != is_dir:
                        problem = 'folder' if is_dir else 'file' + ' listed as the other kind'
                    elif not is_dir and e['size'] != size:
                        problem = f'size {e["size"]}, fls says {size}'
                    elif e['deleted'] != deleted:
                        problem = 'deleted flag differs' + (' (fls: deleted)' if deleted else ' (fls: in use)')
                    if problem:
                        print(f'{name} partition {number}: {path}: {problem}')
                        failures += 1
            os.remove(image)
    print(f'{compared} volumes compared, {failures} differences')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
