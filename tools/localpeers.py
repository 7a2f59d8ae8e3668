"""Content, torrents and local peers for the tests, the demo and the benchmark."""

import http.server
import json
import os
import random
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import xmlrpc.client
from pathlib import Path

import libtorrent as lt

HERE = Path(__file__).resolve().parent
SYSTEM_PYTHON = "/usr/bin/python3"  # the one that has Debian's libtorrent bindings


def loopback_only():
    """True when this process's network namespace has loopback alone: the
    only place where BitTorrent clients may run here."""
    with open("/proc/self/net/dev") as f:
        return [line.split(":")[0].strip() for line in f.readlines()[2:]] == ["lo"]


def in_mount_namespace_of_its_own():
    """True when this process's mount namespace was made below that of one
    of its ancestors, so that what it mounts stays out of theirs. In a
    process-id namespace of its own the ancestors outside are out of sight;
    tools/in-private-net names the mount namespace it was started from."""
    mine = os.readlink("/proc/self/ns/mnt")
    pid = os.getppid()
    while pid > 1:
        try:
            if os.readlink(f"/proc/{pid}/ns/mnt") != mine:
                return True
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])  # the parent's id
        except OSError:
            return False  # an ancestor that cannot be read: do not assume
    outer = os.environ.get("IN_PRIVATE_NET_OUTER_MOUNTS")
    return outer is not None and outer != mine


# Where `ip netns exec` looks for a namespace's own /etc files.
ETC_NETNS = Path("/etc/netns")

LAB_PREFIX = "198.18.0"  # a /24 of the benchmarking range, only ever inside a Lab
LAB_NETMASK = 24


class LabNode:
    """One namespace of a Lab: lo, and eth0 on the lab's bridge."""

    def __init__(self, lab, name, number, down_mbit, up_mbit):
        self.lab, self.name = lab, name
        self.netns = f"{lab.prefix}-{name}"
        self.address = f"{LAB_PREFIX}.{number}"
        self.hub_port = f"p{number}"
        self.down_mbit, self.up_mbit = down_mbit, up_mbit

    def command(self, args):
        """args, to run inside this node; refuses if the node is not closed."""
        self.lab.check_closed(self)
        return ["ip", "netns", "exec", self.netns, *map(str, args)]

    def listens_on(self, port):
        out = subprocess.run(["ip", "netns", "exec", self.netns, "ss", "-Hltn"],
                             capture_output=True, text=True, check=True).stdout
        return any(line.split()[3].endswith(f":{port}") for line in out.splitlines())


def shape(netns, dev, mbit):
    """Caps what dev sends at mbit Mbit/s with a token bucket."""
    burst = max(32 * 1024, mbit * 1_000_000 // 8 // 250)
    subprocess.run(["ip", "netns", "exec", netns, "tc", "qdisc", "add", "dev", dev, "root", "tbf",
                    "rate", f"{mbit}mbit", "burst", str(burst), "latency", "50ms"], check=True)


class Lab:
    """A switched private network for peers: a hub namespace holding a bridge
    with no uplink and no address, and one namespace per node, joined to the
    bridge by a veth pair and shaped with tbf in each direction. IPv4 only,
    no default route anywhere, multicast (local peer discovery) not flooded
    between nodes. Only made from a namespace that itself has loopback
    alone; use as a context manager, which takes every namespace, link and
    process of the lab down again, on failure too.

    nodes maps a node name to (download Mbit/s, upload Mbit/s). names maps
    host names to the node name whose address they stand for, in every node
    (through the hosts file that `ip netns exec` puts in place for it)."""

    def __init__(self, nodes, names=None):
        if not loopback_only():
            raise RuntimeError("a Lab is made only from a namespace with loopback alone")
        self.prefix = f"btlab{os.getpid()}"
        self.hub = f"{self.prefix}-hub"
        self.nodes = {name: LabNode(self, name, 10 + i, *rates)
                      for i, (name, rates) in enumerate(nodes.items())}
        self.names = names or {}
        self._made = []
        self._names_mounted = False

    def __getitem__(self, name):
        return self.nodes[name]

    def _ip(self, netns, *args):
        subprocess.run(["ip", "-n", netns, *args], check=True)

    def _mount_name_tables(self):
        """Puts /etc/netns, where `ip netns exec` finds a namespace's own
        hosts file, on a tmpfs of this mount namespace alone, so that no
        run, even a killed one, leaves a name table behind on the host."""
        if not in_mount_namespace_of_its_own():
            raise RuntimeError("a Lab with names is made only in a mount namespace of its own, "
                               "as tools/in-private-net makes")
        ETC_NETNS.mkdir(exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=755", "btlab-names",
                        str(ETC_NETNS)], check=True)
        self._names_mounted = True

    def _add_netns(self, netns):
        subprocess.run(["ip", "netns", "add", netns], check=True)
        self._made.append(netns)
        if self.names:
            hosts = ETC_NETNS / netns / "hosts"
            hosts.parent.mkdir()
            hosts.write_text("127.0.0.1 localhost\n" + "".join(
                f"{self.nodes[node].address} {name}\n" for name, node in self.names.items()))
        subprocess.run(["ip", "netns", "exec", netns, "sh", "-c",
                        "for conf in all default; do "
                        "echo 1 >/proc/sys/net/ipv6/conf/$conf/disable_ipv6; done"], check=True)
        self._ip(netns, "link", "set", "lo", "up")

    def __enter__(self):
        try:
            if self.names:
                self._mount_name_tables()
            self._add_netns(self.hub)
            self._ip(self.hub, "link", "add", "br0", "type", "bridge")
            self._ip(self.hub, "link", "set", "br0", "up")
            for node in self.nodes.values():
                self._add_netns(node.netns)
                self._ip(self.hub, "link", "add", node.hub_port, "type", "veth",
                         "peer", "name", "eth0", "netns", node.netns)
                self._ip(self.hub, "link", "set", node.hub_port, "master", "br0", "up")
                subprocess.run(["ip", "netns", "exec", self.hub, "bridge", "link", "set", "dev",
                                node.hub_port, "mcast_flood", "off"], check=True)
                self._ip(node.netns, "addr", "add", f"{node.address}/{LAB_NETMASK}", "dev", "eth0")
                self._ip(node.netns, "link", "set", "eth0", "up")
                shape(node.netns, "eth0", node.up_mbit)
                shape(self.hub, node.hub_port, node.down_mbit)
            for node in self.nodes.values():
                self.check_closed(node)
        except BaseException:
            self.__exit__()
            raise
        return self

    def check_closed(self, node):
        """Raises unless node has lo and eth0 alone, IPv4 addresses on lo and
        in the lab's /24 alone, and no route out of that /24."""
        def out(*args):
            return subprocess.run(["ip", "-n", node.netns, *args], capture_output=True,
                                  text=True, check=True).stdout

        links = sorted(line.split(":")[1].strip().split("@")[0]
                       for line in out("-o", "link", "show").splitlines())
        addresses = sorted(line.split()[3] for line in out("-o", "-4", "addr", "show").splitlines())
        routes = [line for line in out("-4", "route", "show", "table", "all").splitlines()
                  if not line.startswith(("local ", "broadcast "))]
        lab_route = f"{LAB_PREFIX}.0/{LAB_NETMASK} dev eth0"
        if (links != ["eth0", "lo"]
                or addresses != sorted(["127.0.0.1/8", f"{node.address}/{LAB_NETMASK}"])
                or any(not line.startswith(lab_route) for line in routes)
                or out("-6", "route", "show").strip()):
            raise RuntimeError(f"lab node {node.name} is not closed: {links} {addresses} {routes}")

    def __exit__(self, *exc):
        for netns in reversed(self._made):
            # Whatever still runs in a lab namespace was started in it here.
            pids = subprocess.run(["ip", "netns", "pids", netns], capture_output=True,
                                  text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except ProcessLookupError:
                    pass
            subprocess.run(["ip", "netns", "del", netns], check=False)
        self._made.clear()
        if self._names_mounted:
            subprocess.run(["umount", str(ETC_NETNS)], check=False)
            self._names_mounted = False


def builtin_trackers():
    """The tracker URLs built into btfetch, read from its own source."""
    source = (HERE.parent / "src" / "defaults.cpp").read_text()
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


def write_random_file(path, size, seed=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = random.Random(f"{path.name}:{size}:{seed}")
    path.write_bytes(rng.randbytes(size))
    return path


# Torrent kinds: version 1, hybrid (v1 and v2 metadata over the same data)
# and version 2 only. Hybrid is what the engine's creator makes by default;
# v1 is what most torrents are and what every client speaks.
TORRENT_KINDS = {
    "v1": lt.create_torrent.v1_only,
    "hybrid": 0,
    "v2": lt.create_torrent.v2_only,
}


def make_torrent(content, torrent_path, trackers=(), piece_size=0, kind="v1", pad_files=False):
    """Makes a torrent of a file or directory; returns its torrent_info.

    kind is a key of TORRENT_KINDS. Hybrid and v2 torrents of several files
    always align each file to a piece with pad files; pad_files does the
    same for a v1 torrent (BEP 47 padding, as many v1 torrents have)."""
    content = Path(content)
    fs = lt.file_storage()
    lt.add_files(fs, str(content))
    flags = TORRENT_KINDS[kind]
    if kind == "v1" and pad_files:
        flags |= lt.create_torrent.canonical_files
    ct = lt.create_torrent(fs, piece_size, flags=flags)
    for tier, url in enumerate(trackers):
        ct.add_tracker(url, tier)
    lt.set_piece_hashes(ct, str(content.parent))
    Path(torrent_path).write_bytes(lt.bencode(ct.generate()))
    return lt.torrent_info(str(torrent_path))


def pad_file_count(info):
    files = info.files()
    return sum(bool(files.file_flags(i) & lt.file_storage.flag_pad_file)
               for i in range(files.num_files()))


def magnet_for(torrent_path, peers=(), trackers=()):
    uri = lt.make_magnet_uri(lt.torrent_info(str(torrent_path)))
    for url in trackers:
        uri += "&tr=" + urllib.parse.quote(url, safe="")
    for peer in peers:
        uri += f"&x.pe={peer}"
    return uri


def tree_bytes(root):
    """Maps each file below root, by relative path, to its content."""
    root = Path(root)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


class PeerProcess:
    """A peer running as a process of its own that prints "ready ..." once it
    can be used and, when terminated, may print a last line "WORD COUNT";
    use as a context manager."""

    def __init__(self, args, node=None):
        self.node = node  # a LabNode to run in, or None for this namespace
        self.args = args
        self.proc = None
        self.ready_line = None
        self.final_count = None  # the COUNT of that last line

    def command(self):
        """The command line, in the lab node if any, checked at each start."""
        return self.node.command(self.args) if self.node else self.args

    def start(self, timeout=30):
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("ready"):
            self.stop()
            raise RuntimeError(f"{self.args} did not start: {line!r}")
        self.ready_line = line.split()
        return self

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            out = self.proc.communicate(timeout=10)[0] or ""
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return
        words = out.split()
        if len(words) == 2 and words[1].isdigit():
            self.final_count = int(words[1])

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Seeder(PeerProcess):
    """A libtorrent seeder for one torrent (seeder.py)."""

    def __init__(self, torrent, data, upload_limit=0, connect=None, tcp_only=False,
                 utp_only=False, dial_when_told=None, address="127.0.0.1", node=None,
                 partial=False, tracker_url=None, peer_log=None):
        address = node.address if node else address
        args = [SYSTEM_PYTHON, str(HERE / "seeder.py"), "--torrent", str(torrent),
                "--data", str(data), "--address", address]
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
        if dial_when_told:
            args += ["--dial-when-told", dial_when_told]
        if peer_log:
            args += ["--peer-log", str(peer_log)]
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
    """A peer that dials the downloader and answers every request with
    garbage (corrupt_peer.py), or only the first `blocks` requests."""

    def __init__(self, torrent, connect="127.0.0.1:6881", node=None, blocks=None):
        args = [SYSTEM_PYTHON, str(HERE / "corrupt_peer.py"), "--torrent", str(torrent),
                "--connect", connect]
        if blocks is not None:
            args += ["--blocks", str(blocks)]
        super().__init__(args + ["--address", node.address] if node else args, node)

    @property
    def served(self):
        """Garbage blocks sent, known once the peer has stopped."""
        return self.final_count


class Aria2Seeder(PeerProcess):
    """aria2c seeding a torrent from a data directory on a given port, with
    DHT, local peer discovery and peer exchange off. aria2 knows only
    version-1 torrents."""

    def __init__(self, torrent, data, port, node=None):
        super().__init__(["aria2c", "--dir", str(data), "--check-integrity=true",
                          "--seed-ratio=0.0", "--seed-time=10", f"--listen-port={port}",
                          "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                          "--enable-peer-exchange=false", "--bt-tracker-interval=1",
                          "--console-log-level=warn", "--summary-interval=0", "--quiet",
                          str(torrent)], node)
        self.port = port
        self.address = node.address if node else "127.0.0.1"

    def start(self, timeout=30):
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.DEVNULL, text=True)
        deadline = time.monotonic() + timeout
        while not self._listening():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("aria2c did not start")
            time.sleep(0.1)
        return self

    def _listening(self):
        if self.node:
            return self.node.listens_on(self.port)
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    @property
    def peer(self):
        return f"{self.address}:{self.port}"


class TransmissionSeeder(PeerProcess):
    """transmission-daemon seeding a torrent from a data directory, with DHT,
    local peer discovery, peer exchange and port mapping off; uTP on unless
    tcp_only. Its control port listens on the node's loopback alone."""

    RPC = "127.0.0.1:9091"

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
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.DEVNULL, text=True)
        try:
            deadline = time.monotonic() + timeout
            while not self.node.listens_on(9091):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("transmission-daemon did not start")
                time.sleep(0.1)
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
        self.proc = subprocess.Popen(self.command(), stdout=subprocess.DEVNULL, text=True)
        try:
            deadline = time.monotonic() + timeout
            while not self._seeding():
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("rtorrent did not start seeding")
                time.sleep(0.2)
        except BaseException:
            self.stop()
            raise
        return self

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


class Tracker(PeerProcess):
    """The tracker (tracker.py) in a lab node, over HTTP on port and on the
    also_http ports, and over UDP on the udp ports: peers that announce
    learn of each other, and of the always peers, which need not announce."""

    def __init__(self, node, always=(), port=6969, also_http=(), udp=()):
        args = [SYSTEM_PYTHON, str(HERE / "tracker.py"), "--address", node.address,
                "--port", str(port)]
        for peer in always:
            args += ["--always", peer]
        for extra in also_http:
            args += ["--also-http", str(extra)]
        for extra in udp:
            args += ["--udp", str(extra)]
        super().__init__(args, node)
        self.url = f"http://{node.address}:{port}/announce"


def lab_seeder(kind, torrent, data, node, tracker_url, port=6990):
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


class PointingTracker(http.server.ThreadingHTTPServer):
    """An HTTP tracker on 127.0.0.1 that answers every announce with one
    peer, 127.0.0.1:PORT. Call shutdown() and server_close() when done."""

    def __init__(self, port):
        peer = socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big")
        body = b"d8:intervali1e5:peers6:" + peer + b"e"

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}/announce"
        threading.Thread(target=self.serve_forever, daemon=True).start()


def with_tracker(torrent_path, url, out_path):
    """Writes a copy of a torrent that announces to url; the info-hash stays."""
    meta = lt.bdecode(Path(torrent_path).read_bytes())
    meta[b"announce"] = url.encode()
    Path(out_path).write_bytes(lt.bencode(meta))
    return out_path
