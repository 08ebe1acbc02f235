#!/usr/bin/env python3
"""Writes deltas/REV.zip and deltas/REV.txt into a server folder for the named
files, made with zstd's --patch-from against OLD, as a publisher's tool lays
them out: one stored entry a file, the index pointing at each entry's data.

make_deltas.py SERVER REV OLD NEW NAME...
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zipfile


def sha(data):
    return hashlib.sha256(data).hexdigest()


def main():
    server, rev, old, new = sys.argv[1:5]
    names = sys.argv[5:]
    os.makedirs(os.path.join(server, 'deltas'), exist_ok=True)
    archive = os.path.join(server, 'deltas', rev + '.zip')
    with zipfile.ZipFile(archive, 'w', zipfile.ZIP_STORED) as z, \
            tempfile.TemporaryDirectory() as scratch:
        for name in names:
            out = os.path.join(scratch, 'd')
            subprocess.run(['zstd', '-q', '-f', '--patch-from=' + os.path.join(old, name),
                            os.path.join(new, name), '-o', out], check=True)
            z.writestr(name, open(out, 'rb').read())
    raw = open(archive, 'rb').read()
    lines = ['kestrane-deltas 1', 'revision ' + rev, 'from %d' % (int(rev) - 1)]
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            at = info.header_offset
            name_len, extra_len = struct.unpack('<HH', raw[at + 26:at + 30])
            delta = z.read(info.filename)
            base = open(os.path.join(old, info.filename), 'rb').read()
            target = open(os.path.join(new, info.filename), 'rb').read()
            lines.append('delta %d %d %s %d %s %d %s %s' % (
                at + 30 + name_len + extra_len, len(delta), sha(delta), len(base), sha(base),
                len(target), sha(target), info.filename))
    with open(os.path.join(server, 'deltas', rev + '.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
