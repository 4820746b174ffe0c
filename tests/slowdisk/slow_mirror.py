#!/usr/bin/python3
# A slow disk for the tests: a read-only FUSE mirror of a folder, mounted as
# a device of its own, whose reads beyond the first --head bytes of a file
# take --delay seconds, or never come back (--delay never). Reads within the
# head (a sound file's header and a cue's preloaded start) answer at once,
# as a disk that stalls in the middle of a show would.
#
#   slow_mirror.py SOURCE MOUNTPOINT --delay 5 --head 262144
#
# It runs in the foreground until unmounted (fusermount -u -z MOUNTPOINT) or
# killed. Reads bypass the page cache (direct_io), so every read is slow.
import errno
import os
import sys
import threading
import time

import fuse

fuse.fuse_python_api = (0, 2)


class Mirror(fuse.Fuse):
    def __init__(self, source, delay, head, *args, **kw):
        super().__init__(*args, **kw)
        self.source = source
        self.delay = delay
        self.head = head
        self.never = threading.Event()  # never set

    def real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def getattr(self, path):
        try:
            return os.lstat(self.real(path))
        except OSError as e:
            return -e.errno

    def readdir(self, path, offset):
        for name in [".", ".."] + os.listdir(self.real(path)):
            yield fuse.Direntry(name)

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            return -errno.EROFS
        if not os.path.isfile(self.real(path)):
            return -errno.ENOENT
        return None

    def read(self, path, size, offset):
        if offset + size > self.head:
            if self.delay is None:
                self.never.wait()
            else:
                time.sleep(self.delay)
        with open(self.real(path), "rb") as f:
            f.seek(offset)
            return f.read(size)


def main():
    args = sys.argv[1:]
    delay, head = "5", 262144
    if "--delay" in args:
        i = args.index("--delay")
        delay = args[i + 1]
        del args[i : i + 2]
    if "--head" in args:
        i = args.index("--head")
        head = int(args[i + 1])
        del args[i : i + 2]
    source, mountpoint = args
    server = Mirror(
        os.path.abspath(source),
        None if delay == "never" else float(delay),
        head,
        version="%prog " + fuse.__version__,
        usage="slow_mirror.py SOURCE MOUNTPOINT [--delay SECONDS|never] [--head BYTES]",
    )
    server.multithreaded = True
    server.parse(["slow_mirror", mountpoint, "-f", "-o", "direct_io,ro,fsname=cuedex-slow"], errex=1)
    server.main()


if __name__ == "__main__":
    main()
