#!/usr/bin/env python3
"""Writes the guest's initramfs: a cpio "newc" archive, gzip'd when the name ends
in .gz, holding /dev/console, /proc, /sys and the files named on the command line.
Needs no root (the device node exists only inside the archive) and writes the
same bytes for the same inputs (fixed times, owners and inode numbers).

    mkinitramfs.py OUT GUEST_PATH=HOST_FILE[:MODE] ...

MODE is octal (default 755); 4755 makes a setuid-root program. Parent
directories are added as needed. Everything is owned by root.
"""
import gzip
import stat
import sys


def header(ino, mode, size, nlink=1, rdev=(0, 0), name=b""):
    fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
    return b"070701" + b"".join(b"%08x" % f for f in fields) + name + b"\0"


def pad(data):
    return data + b"\0" * (-len(data) % 4)


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: mkinitramfs.py OUT GUEST_PATH=HOST_FILE[:MODE] ...")
    out, requests = argv[1], argv[2:]
    entries = {}  # guest path -> (mode, data, rdev)

    def add_dirs(path):
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            entries.setdefault("/".join(parts[:i]), (stat.S_IFDIR | 0o755, b"", (0, 0)))

    for d in ("dev", "proc", "sys"):
        entries[d] = (stat.S_IFDIR | 0o755, b"", (0, 0))
    entries["dev/console"] = (stat.S_IFCHR | 0o600, b"", (5, 1))
    for request in requests:
        guest, sep, host = request.partition("=")
        if not sep or not guest:
            sys.exit("mkinitramfs.py: not GUEST_PATH=HOST_FILE: " + request)
        mode = 0o755
        if ":" in host:
            host, text = host.rsplit(":", 1)
            mode = int(text, 8)
        guest = guest.strip("/")
        with open(host, "rb") as f:
            data = f.read()
        add_dirs(guest)
        entries[guest] = (stat.S_IFREG | mode, data, (0, 0))

    archive = bytearray()
    # Parents sort before their contents, so every directory exists in time.
    for ino, path in enumerate(sorted(entries), start=1):
        mode, data, rdev = entries[path]
        nlink = 2 if stat.S_ISDIR(mode) else 1
        archive += pad(header(ino, mode, len(data), nlink, rdev, path.encode()))
        archive += pad(data)
    archive += pad(header(0, 0, 0, 1, (0, 0), b"TRAILER!!!"))

    data = bytes(archive)
    if out.endswith(".gz"):
        data = gzip.compress(data, compresslevel=6, mtime=0)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
