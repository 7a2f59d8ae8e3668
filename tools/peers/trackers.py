"""The tracker of the tests and the benchmark (tracker.py), and the tracker
list built into btfetch."""

import re
import urllib.parse

from .processes import SYSTEM_PYTHON, TOOLS, PeerProcess

SOURCE = TOOLS.parent / "src"


def builtin_trackers():
    """The tracker URLs built into btfetch, read from its own source."""
    source = (SOURCE / "defaults.cpp").read_text()
    block = source[source.index("G_TRACKERS"):]
    return re.findall(r'"([a-z]+://[^"]+)"', block[:block.index("};")])


def served_tracker_ports():
    """The host names of btfetch's built-in trackers that a lab's Tracker
    serves, and its HTTP and UDP ports for them. HTTPS is not served."""
    urls = [urllib.parse.urlsplit(url) for url in builtin_trackers()]
    served = [url for url in urls if url.scheme in ("http", "udp")]
    return ({url.hostname for url in served},
            sorted({url.port or 80 for url in served if url.scheme == "http"}),
            sorted({url.port for url in served if url.scheme == "udp"}))


# The usual port of a BitTorrent tracker over HTTP.
TRACKER_PORT = 6969


class Tracker(PeerProcess):
    """The tracker (tracker.py), in a lab node or on 127.0.0.1 of this
    namespace, over HTTP on port (0: one the system picks) and on the
    also_http ports, and over UDP on the udp ports: peers that announce
    learn of each other, and of the always peers, which need not announce
    (btfetch never does to a torrent's own trackers)."""

    def __init__(self, node=None, always=(), port=TRACKER_PORT, also_http=(), udp=()):
        self.address = node.address if node else "127.0.0.1"
        args = [SYSTEM_PYTHON, str(TOOLS / "tracker.py"), "--address", self.address,
                "--port", str(port)]
        for peer in always:
            args += ["--always", peer]
        for extra in also_http:
            args += ["--also-http", str(extra)]
        for extra in udp:
            args += ["--udp", str(extra)]
        super().__init__(args, node)

    @property
    def url(self):
        """The announce URL over HTTP, once started."""
        return f"http://{self.address}:{self.ready_line[1]}/announce"
