"""Peers built on libtorrent and Python: a seeder, a peer that sends
garbage, and one that goes silent over uTP."""

import time

from .processes import PROGRAMS, SYSTEM_PYTHON, PeerProcess


class Seeder(PeerProcess):
    """A libtorrent seeder for one torrent (seeder.py)."""

    def __init__(self, torrent, data, upload_limit=0, connect=None, tcp_only=False,
                 utp_only=False, dial_when_told=None, address="127.0.0.1", node=None,
                 partial=False, tracker_url=None, peer_log=None, dht=(), lsd=False,
                 no_pex=False, leech=None, no_hash_checks=False, port=0, encryption=None):
        address = node.address if node else address
        args = [SYSTEM_PYTHON, str(PROGRAMS / "seeder.py"), "--torrent", str(torrent),
                "--data", str(data), "--address", address, "--port", str(port)]
        if upload_limit:
            args += ["--upload-limit", str(upload_limit)]
        if connect:
            args += ["--connect", connect]
        if tracker_url:
            args += ["--tracker", tracker_url]
        if tcp_only:
            args.append("--tcp-only")
        if utp_only:
            args.append("--utp-only")
        if partial:
            args.append("--partial")
        if leech:
            args += ["--leech", str(leech)]
        if dial_when_told:
            args += ["--dial-when-told", dial_when_told]
        if peer_log:
            args += ["--peer-log", str(peer_log)]
        for host, port in dht:
            args += ["--dht", f"{host}:{port}"]
        if lsd:
            args.append("--lsd")
        if no_pex:
            args.append("--no-pex")
        if no_hash_checks:
            args.append("--no-hash-checks")
        if encryption:
            args += ["--encryption", encryption]
        super().__init__(args, node)
        self.peer_log = peer_log
        self.address = address

    @property
    def port(self):
        return int(self.ready_line[1])

    @property
    def peer(self):
        return f"{self.address}:{self.port}"

    def dial(self):
        """Has the seeder start and dial the peer named by dial_when_told,
        once; returns the time.monotonic() at which the attempt went out."""
        self.proc.stdin.write("dial\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if line != "dialled\n":
            raise RuntimeError(f"seeder did not dial: {line!r}")
        return time.monotonic()

    @property
    def uploaded(self):
        """Payload bytes sent, known once the seeder has stopped."""
        return self.final_count


class CorruptPeer(PeerProcess):
    """A peer that answers every request with garbage (corrupt_peer.py), or
    only the first `blocks` requests: it dials the downloader at `connect`,
    `after` seconds from its start, and with `listen` takes connections on
    that port as well; `rate` caps what it sends, in bytes a second."""

    def __init__(self, torrent, connect="127.0.0.1:6881", node=None, blocks=None, listen=None,
                 after=0, rate=0):
        args = [SYSTEM_PYTHON, str(PROGRAMS / "corrupt_peer.py"), "--torrent", str(torrent),
                "--after", str(after), "--rate", str(rate)]
        if connect:
            args += ["--connect", connect]
        if blocks is not None:
            args += ["--blocks", str(blocks)]
        if listen is not None:
            args += ["--listen", str(listen)]
        super().__init__(args + ["--address", node.address] if node else args, node)
        self.peer = f"{node.address if node else '127.0.0.2'}:{listen}" if listen else None

    @property
    def served(self):
        """Garbage blocks sent, known once the peer has stopped."""
        return self.final_count


class HandmadeSeeder(PeerProcess):
    """The hand-made seeder of a single-file torrent (handmade_seeder.py):
    it listens on address:port over TCP and, with connect, dials the
    downloader over uTP from there; with stall_after it goes silent over
    uTP once it has sent that many bytes of blocks there, with
    unchoke_after it unchokes each connection that many seconds after it
    came."""

    def __init__(self, torrent, data, connect=None, stall_after=None, unchoke_after=None,
                 address="127.0.0.1", port=6999, node=None):
        self.address = node.address if node else address
        self.port = port
        args = [SYSTEM_PYTHON, str(PROGRAMS / "handmade_seeder.py"), "--torrent", str(torrent),
                "--data", str(data), "--address", self.address, "--port", str(port)]
        if connect:
            args += ["--connect", connect]
        if stall_after is not None:
            args += ["--stall-after", str(stall_after)]
        if unchoke_after is not None:
            args += ["--unchoke-after", str(unchoke_after)]
        super().__init__(args, node)

    @property
    def peer(self):
        return f"{self.address}:{self.port}"

    @property
    def stalled(self):
        """Whether it left a request unanswered, known once it has stopped."""
        return "stalled" in self.final_lines

    def _final_counts(self):
        words = self.final_lines[-1].split()
        assert words[0] == "served", self.final_lines
        return [int(w) for w in words[1:]]

    @property
    def served(self):
        """Block bytes sent over uTP and over TCP, once it has stopped."""
        utp, tcp, _ = self._final_counts()
        return {"utp": utp, "tcp": tcp}

    @property
    def connections(self):
        """The connections that got through the handshake, either way, once
        it has stopped."""
        return self._final_counts()[2]

