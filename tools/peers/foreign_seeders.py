"""Seeders of other implementations (aria2, transmission, rtorrent, ctorrent), and the
seeder of any implementation for a lab node."""

import json
import shutil
import socket
import subprocess
import tempfile
import time
import xmlrpc.client
from pathlib import Path

import libtorrent as lt

from .content import with_tracker
from .local_peers import Seeder
from .processes import PeerProcess


def accepts_tcp(address, port):
    """Whether something in this namespace accepts a TCP connection there."""
    try:
        socket.create_connection((address, port), timeout=1).close()
        return True
    except OSError:
        return False


def aria2_command(torrent, directory, seed=False, port=None, pex=False):
    """aria2c on a torrent, with DHT, local peer discovery and, unless pex,
    peer exchange off. As a client it exits once the download is complete.
    As a seeder it checks the data in directory first and seeds until it is
    stopped: a seed ratio of 0 means no ratio limit, and with no --seed-time
    (which counts minutes) no time limit either."""
    args = ["aria2c", "--dir", str(directory), "--enable-dht=false", "--enable-dht6=false",
            "--bt-enable-lpd=false", f"--enable-peer-exchange={str(pex).lower()}", "--quiet"]
    if seed:
        args += ["--check-integrity=true", "--seed-ratio=0.0", f"--listen-port={port}",
                 "--bt-tracker-interval=1", "--console-log-level=warn", "--summary-interval=0"]
    else:
        args.append("--seed-time=0")
    return args + [str(torrent)]


class Aria2Seeder(PeerProcess):
    """aria2c seeding a torrent from a data directory on a given port
    (aria2_command). aria2 knows only version-1 torrents."""

    def __init__(self, torrent, data, port, node=None):
        super().__init__(aria2_command(torrent, data, seed=True, port=port), node)
        self.port = port
        self.address = node.address if node else "127.0.0.1"

    def start(self, timeout=30):
        return self.start_and_wait(self._listening, timeout, "aria2c")

    def _listening(self):
        if self.node:
            return self.node.listens_on(self.port)
        return accepts_tcp("127.0.0.1", self.port)

    @property
    def peer(self):
        return f"{self.address}:{self.port}"


class CtorrentSeeder(PeerProcess):
    """Enhanced CTorrent seeding a one-file torrent from a data directory on
    a given port: a client that speaks plaintext alone (no encrypted
    handshake, no extension protocol) and TCP alone. It refuses a torrent
    that names no tracker, so it is given a copy that announces to a
    loopback port nothing listens on (the info-hash stays)."""

    def __init__(self, torrent, data, port, address="127.0.0.1"):
        self.session = Path(tempfile.mkdtemp(prefix="btfetch-ctorrent-"))
        announcing = with_tracker(torrent, "http://127.0.0.1:9/announce",
                                  self.session / "t.torrent")
        name = lt.torrent_info(str(torrent)).name()
        super().__init__(["ctorrent", "-f", "-e", "1", "-p", str(port), "-i", address,
                          "-s", str(Path(data) / name), str(announcing)])
        self.port, self.address = port, address

    def start(self, timeout=30):
        return self.start_and_wait(self._listening, timeout, "ctorrent")

    def _listening(self):
        return accepts_tcp(self.address, self.port)

    def stop(self):
        super().stop()
        shutil.rmtree(self.session, ignore_errors=True)

    @property
    def peer(self):
        return f"{self.address}:{self.port}"


class TransmissionSeeder(PeerProcess):
    """transmission-daemon seeding a torrent from a data directory, with DHT,
    local peer discovery, peer exchange and port mapping off; uTP on unless
    tcp_only. Its control port listens on the node's loopback alone."""

    RPC_PORT = 9091  # transmission's default
    RPC = f"127.0.0.1:{RPC_PORT}"

    def __init__(self, torrent, data, port, node, tcp_only=False):
        self.config = Path(tempfile.mkdtemp(prefix="btfetch-transmission-"))
        (self.config / "settings.json").write_text(json.dumps({
            "pex-enabled": False, "ratio-limit-enabled": False,
            "idle-seeding-limit-enabled": False, "message-level": 1,
            "rpc-whitelist-enabled": True, "rpc-whitelist": "127.0.0.1"}))
        super().__init__(["transmission-daemon", "--foreground", "--config-dir", self.config,
                          "--download-dir", data, "--no-auth", "--rpc-bind-address", "127.0.0.1",
                          "--no-dht", "--no-lpd", "--no-portmap", "--peerport", port,
                          "--no-utp" if tcp_only else "--utp"], node)
        self.torrent, self.port, self.address = torrent, port, node.address

    def remote(self, *args):
        return subprocess.run(self.node.command(["transmission-remote", self.RPC, *args]),
                              capture_output=True, text=True, check=True).stdout

    def start(self, timeout=60):
        deadline = time.monotonic() + timeout
        self.start_and_wait(lambda: self.node.listens_on(self.RPC_PORT), timeout,
                            "transmission-daemon")
        try:
            self.remote("--add", self.torrent)
            self.remote("--torrent", "all", "--verify")
            while "Percent Done: 100%" not in (info := self.remote("--torrent", "all", "--info")) \
                    or "State: Verifying" in info or "State: Queued" in info:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"transmission did not verify its data: {info}")
                time.sleep(0.2)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        super().stop()
        shutil.rmtree(self.config, ignore_errors=True)

    @property
    def peer(self):
        return f"{self.address}:{self.port}"


class RtorrentSeeder(PeerProcess):
    """rtorrent seeding a torrent from a data directory on a given port, with
    DHT, peer exchange and UDP trackers off; it speaks TCP alone. rtorrent
    refuses a torrent that names no tracker, so it is given a copy that
    announces to tracker_url (the info-hash stays). Controlled through an
    SCGI socket in its session directory."""

    def __init__(self, torrent, data, port, node, tracker_url):
        self.session = Path(tempfile.mkdtemp(prefix="btfetch-rtorrent-"))
        self.socket = self.session / "scgi.sock"
        announcing = with_tracker(torrent, tracker_url, self.session / "t.torrent")
        self.info_hash = str(lt.torrent_info(str(announcing)).info_hash()).upper()
        # The torrent is loaded by the file's last line, once all else is set.
        (self.session / "rtorrent.rc").write_text("\n".join([
            f"directory.default.set = {data}",
            f"session.path.set = {self.session}",
            f"network.port_range.set = {port}-{port}",
            "network.port_random.set = no",
            f"network.bind_address.set = {node.address}",
            "dht.mode.set = disable",
            "protocol.pex.set = no",
            "trackers.use_udp.set = no",
            "system.daemon.set = true",
            f"network.scgi.open_local = {self.socket}",
            f"load.start = {announcing}", ""]))
        super().__init__(["rtorrent", "-n", "-o", f"import={self.session / 'rtorrent.rc'}"], node)
        self.port, self.address = port, node.address

    def call(self, method, *params):
        """One XML-RPC call over the SCGI socket."""
        body = xmlrpc.client.dumps(params, method).encode()
        headers = b"".join(b"%s\0%s\0" % pair for pair in [
            (b"CONTENT_LENGTH", str(len(body)).encode()), (b"SCGI", b"1")])
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(str(self.socket))
            s.sendall(b"%d:%s," % (len(headers), headers) + body)
            answer = b""
            while chunk := s.recv(1 << 16):
                answer += chunk
        return xmlrpc.client.loads(answer.split(b"\r\n\r\n", 1)[1])[0][0]

    def start(self, timeout=60):
        return self.start_and_wait(self._seeding, timeout, "rtorrent's seeding")

    def _seeding(self):
        if not self.node.listens_on(self.port):
            return False
        try:
            return self.call("d.complete", self.info_hash) == 1
        except (OSError, xmlrpc.client.Fault):
            return False  # the socket is not there yet, or the torrent not loaded

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.final_count = self.call("d.up.total", self.info_hash)
            except (OSError, xmlrpc.client.Fault):
                pass
        super().stop()
        shutil.rmtree(self.session, ignore_errors=True)

    @property
    def uploaded(self):
        """Payload bytes sent, known once the seeder has stopped."""
        return self.final_count

    @property
    def peer(self):
        return f"{self.address}:{self.port}"


# The port the foreign seeders listen on in a lab node: any but 6881, which
# is btfetch's, so that a mixed-up address shows.
LAB_SEEDER_PORT = 6990


def lab_seeder(kind, torrent, data, node, tracker_url, port=LAB_SEEDER_PORT):
    """A seeder of one implementation in a lab node, to start, announcing to
    tracker_url: "libtorrent" or "transmission" (uTP and TCP), their
    "-tcp" variants, "aria2" or "rtorrent" (TCP alone)."""
    announcing = with_tracker(torrent, tracker_url, Path(data).parent / f"{node.name}.torrent")
    if kind in ("libtorrent", "libtorrent-tcp"):
        return Seeder(torrent, data, node=node, tracker_url=tracker_url,
                      tcp_only=kind == "libtorrent-tcp")
    if kind in ("transmission", "transmission-tcp"):
        return TransmissionSeeder(announcing, data, port, node,
                                  tcp_only=kind == "transmission-tcp")
    if kind == "aria2":
        return Aria2Seeder(announcing, data, port, node)
    if kind == "rtorrent":
        return RtorrentSeeder(torrent, data, port, node, tracker_url)
    raise ValueError(f"no seeder of kind {kind}")
