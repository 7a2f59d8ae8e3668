"""A name server that never answers, for runs that must end all the same."""

import shutil
import socket
import tempfile
import threading
from pathlib import Path

from .isolation import loopback_only


class SilentNameServer:
    """A name server on 127.0.0.1:53 of this namespace that takes every query
    and never answers, as an unreachable or overloaded resolver does. A
    command run through command() has it as its only name server, in a
    mount namespace of its own, with the longest wait the C library allows
    for an answer: 5 tries of 30 s for each name. Only made in a namespace
    with loopback alone; use as a context manager.

    command() makes it usable as the node of a Running btfetch."""

    RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n"

    def __init__(self):
        if not loopback_only():
            raise RuntimeError("a SilentNameServer is made only in a namespace with loopback alone")
        self.dir = Path(tempfile.mkdtemp(prefix="btfetch-resolver-"))
        self.conf = self.dir / "resolv.conf"
        self.conf.write_text(self.RESOLV_CONF)
        self.queries = 0  # datagrams received so far
        self.sock = None

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        # A short timeout, so that the reader sees the stop in time.
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.reader = threading.Thread(target=self._swallow)
        self.reader.start()
        return self

    def _swallow(self):
        while not self.stopping.is_set():
            try:
                self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            self.queries += 1

    def command(self, args):
        return ["unshare", "--mount", "--", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(self.conf),
                *map(str, args)]

    def __exit__(self, *exc):
        self.stopping.set()
        self.reader.join()
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)
