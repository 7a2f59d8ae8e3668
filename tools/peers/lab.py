"""The lab: a switched private network of namespaces with rate-limited
links, for peers that need machines of their own, and the plain-TCP floor
of a transfer across it."""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from . import home_router
from .builtin_lists import builtin_dht_nodes, is_dotted_quad
from .delay import DelayLine, LinkDelay, check_round_trips, delay_classes
from .delay import round_trip_ms as path_round_trip_ms
from .home_router import Miniupnpd, StunServer
from .isolation import in_mount_namespace_of_its_own, in_netns, loopback_only
from .processes import NET_PROBE, SYSTEM_PYTHON


# Where `ip netns exec` looks for a namespace's own /etc files.
ETC_NETNS = Path("/etc/netns")

# The lab's addresses: the benchmarking range 198.18.0.0/15, which no real
# network uses, and which exists only inside a Lab. It is one on-link
# subnet, and each node has a /24 of it to itself, 198.18.N.1 for node N
# (from 1, in the order they are named), as machines on the internet do:
# the engine's DHT keeps one routing-table entry per /24 in each bucket, so
# in a single /24 a DHT stays nearly empty.
LAB_SUBNET = "198.18.0.0/15"
LAB_PREFIX_LENGTH = 15
FIRST_NODE_NUMBER = 1


def lab_address(number):
    return f"198.18.{number}.1"


# Where `ip netns exec` finds a node's name table: its hosts file, and a
# resolver that fails at once for every other name (nothing listens on port
# 53 of a node's loopback), so that no lookup waits or leaves the lab.
NODE_RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
NODE_NSSWITCH_CONF = "hosts: files dns\n"

# The TCP of a stock Debian 12 machine, which every node runs unless a lab
# asks otherwise (this machine's own, which namespaces inherit, is tuned
# past what users have: BBR and a 32 MiB receive buffer).
USERS_TCP = {
    "net.ipv4.tcp_congestion_control": "cubic",
    "net.ipv4.tcp_rmem": "4096 131072 6291456",
    "net.ipv4.tcp_wmem": "4096 16384 4194304",
}


ALLOWED_CONGESTION_CONTROL = Path("/proc/sys/net/ipv4/tcp_allowed_congestion_control")


def check_congestion_control_allowed(algorithm):
    """A namespace may make a congestion control its default only if the
    machine allows it to every process; tools/allow-lab-tcp sees to that."""
    if algorithm not in ALLOWED_CONGESTION_CONTROL.read_text().split():
        raise RuntimeError(f"this machine does not let a lab node use {algorithm}: run the lab "
                           f"through tools/in-private-net, or run tools/allow-lab-tcp first")


class LabNode:
    """One namespace of a Lab: lo, and eth0 on the lab's bridge (the lab's
    internet), its link shaped and delayed."""

    def __init__(self, lab, name, number, down_mbit, up_mbit, held_address=None,
                 delay=LinkDelay()):
        self.lab, self.name = lab, name
        self.netns = f"{lab.netns_prefix}-{name}"
        # A node that holds a public address has it alone, as a /32.
        self.address = held_address or lab_address(number)
        self.prefix_length = 32 if held_address else LAB_PREFIX_LENGTH
        self.hub_port = f"p{number}"
        self.down_mbit, self.up_mbit = down_mbit, up_mbit
        self.delay = delay

    def command(self, args):
        """args, to run inside this node; refuses if the node is not sealed."""
        self.lab.check_sealed(self)
        return in_netns(self.netns, args)

    def run(self, args, **kwargs):
        """Runs args inside this node, as subprocess.run does, and raises if
        it fails; refuses if the node is not sealed."""
        return subprocess.run(self.command(args), check=True, **kwargs)

    def output(self, args):
        """What args, run inside this node, writes to standard output."""
        return self.run(args, capture_output=True, text=True).stdout

    def nft(self, rules):
        """Loads nftables rules (a script for `nft -f`) into this node alone."""
        self.run(["nft", "-f", "-"], input=rules, text=True)

    def drop_at_random(self, percent):
        """Drops that share of the packets that reach this node over its lab
        link, each packet on its own chance: a lossy link. (This kernel has
        no netem, so loss is all a link can have besides its rate.) They are
        dropped on arrival, as a network loses them, unknown to the sender;
        dropped on the way out, they would fail the sender's call."""
        chance = "" if percent >= 100 else f"numgen random mod 10000 < {round(percent * 100)} "
        self.nft(f"""table inet lab_loss {{
  chain in {{
    type filter hook prerouting priority -300; policy accept;
    iifname "eth0" {chance}drop
  }}
}}
""")

    def count_arrivals_from(self, address):
        """Counts the bytes of the IP packets that reach this node over its
        lab link, those from address apart from all others; see arrivals()."""
        self.nft(f"""table inet lab_count {{
  counter from_it {{ }}
  counter from_others {{ }}
  chain in {{
    type filter hook input priority 0; policy accept;
    iifname "eth0" ip saddr {address} counter name "from_it"
    iifname "eth0" ip saddr != {address} counter name "from_others"
  }}
}}
""")

    def arrivals(self):
        """The bytes counted since count_arrivals_from(): (from that
        address, from all others)."""
        counters = self.counters("lab_count")
        return counters["from_it"], counters["from_others"]

    def count_transports_from(self, address):
        """Counts the bytes that reach this node from address over TCP and
        over UDP apart, and among the UDP ones those of uTP packets (a
        header of version 1 with a known type: not the DHT's bencoded
        messages); see transport_arrivals()."""
        self.nft(f"""table inet lab_transport {{
  counter over_tcp {{ }}
  counter over_udp {{ }}
  counter over_utp {{ }}
  chain in {{
    type filter hook input priority 0; policy accept;
    ip saddr {address} ip protocol tcp counter name "over_tcp"
    ip saddr {address} ip protocol udp counter name "over_udp"
    ip saddr {address} ip protocol udp @th,64,8 {{ 0x01, 0x11, 0x21, 0x31, 0x41 }} \
      counter name "over_utp"
  }}
}}
""")

    def transport_arrivals(self):
        """The bytes counted since count_transports_from(): (TCP, UDP)."""
        counters = self.counters("lab_transport")
        return counters["over_tcp"], counters["over_udp"]

    def utp_arrivals(self):
        """The bytes of uTP packets counted since count_transports_from()."""
        return self.counters("lab_transport")["over_utp"]

    def counters(self, table):
        """The byte counts of the named counters of an nftables table of
        this node."""
        out = self.output(["nft", "-j", "list", "counters", "table", "inet", table])
        return {item["counter"]["name"]: item["counter"]["bytes"]
                for item in json.loads(out)["nftables"] if "counter" in item}

    def listens_on(self, port, udp=False):
        out = self.output(["ss", "-Hlun" if udp else "-Hltn"])
        return any(line.split()[3].endswith(f":{port}") for line in out.splitlines())

    def sysctl(self, key):
        return self.output(["sysctl", "-n", key]).split()


class RouterNode(LabNode):
    """A home router (home_router.HomeRouter): its WAN side is eth0 on the
    lab's bridge, its LAN side a bridge of its own for the nodes behind it."""

    def __init__(self, lab, name, number, down_mbit, up_mbit, router, delay=LinkDelay()):
        super().__init__(lab, name, number, down_mbit, up_mbit, delay=delay)
        self.router = router
        self.lan_nodes = []

    def port_mappings(self):
        """What the router forwards now: {(protocol, external port, LAN
        address, LAN port)}."""
        return home_router.port_mappings(self)


class LanNode(LabNode):
    """A node behind a home router: eth0 on the router's LAN, an address of
    the LAN, and its default route to the router, the one way out."""

    def __init__(self, lab, name, router_node, index):
        self.lab, self.name = lab, name
        self.netns = f"{lab.netns_prefix}-{name}"
        self.router_node = router_node
        self.address = home_router.lan_address(index)
        self.prefix_length = home_router.LAN_PREFIX_LENGTH
        self.router_port = f"lan{index}"
        self.down_mbit = self.up_mbit = None  # the LAN is not the bottleneck
        self.delay = LinkDelay()


# The token bucket holds what the link sends in 4 ms, and never less than
# 32 KiB: tbf needs a burst of at least one packet per timer tick, and a
# smaller bucket lowers the rate a TCP flow reaches. A packet waits at most
# 50 ms in the queue before it is dropped, as in a modest router.
BURST_SECONDS = 0.004
MIN_BURST_BYTES = 32 * 1024
QUEUE_LATENCY = "50ms"


def shape(netns, dev, mbit):
    """Caps what dev sends at mbit Mbit/s with a token bucket."""
    burst = max(MIN_BURST_BYTES, int(mbit * 1_000_000 / 8 * BURST_SECONDS))
    subprocess.run(in_netns(netns, ["tc", "qdisc", "add", "dev", dev, "root", "tbf",
                                    "rate", f"{mbit}mbit", "burst", burst,
                                    "latency", QUEUE_LATENCY]), check=True)


class Lab:
    """A switched private network for peers: a hub namespace holding a bridge
    with no uplink and no address, and one namespace per node, joined to the
    bridge by a veth pair and shaped with tbf in each direction. IPv4 only,
    no default route anywhere, multicast (local peer discovery) not flooded
    between nodes unless multicast is set. Only made from a namespace that
    itself has loopback alone; use as a context manager, which takes every
    namespace, link and process of the lab down again, on failure too.

    nodes maps a node name to (download Mbit/s, upload Mbit/s). names maps
    host names to the node name whose address they stand for, in every
    node's name table; with names, even empty, every other name fails at
    once. held
    maps public IPv4 addresses that btfetch has built in (a DHT bootstrap
    node given as a dotted quad) to the node that holds it: that node has
    it as its one address, a /32, and every node reaches it on-link. No
    other public address is ever held.

    Delay: round_trip_ms puts every pair of nodes on the bridge that far
    apart (a quarter of it on each link, each way); link_delays maps a
    node name to a LinkDelay of its own; jitter_ms adds up to that much to
    each packet's delay, without reordering. A lab with delay checks the
    round trips between its nodes before it is used.

    Home routers: routers maps a node name to a HomeRouter, making that
    node a router; behind maps the name of a node that is on no link of its
    own to the router it sits behind. tcp gives the TCP settings of every
    node (USERS_TCP unless set).

    tracker and dht are the lab's tracker and DHT when
    trackers.lab_with_tracker or dht.lab_with_dht started them in it, else
    None."""

    def __init__(self, nodes, names=None, held=None, multicast=False, round_trip_ms=0,
                 link_delays=None, jitter_ms=0, routers=None, behind=None, tcp=None):
        self.tracker = None
        self.dht = None
        if not loopback_only():
            raise RuntimeError("a Lab is made only from a namespace with loopback alone")
        self.held = dict(held or {})
        stray = set(self.held) - {host for host, _ in builtin_dht_nodes() if is_dotted_quad(host)}
        if stray:
            raise RuntimeError(f"a Lab holds only btfetch's own built-in addresses, not {stray}")
        # Namespace names start with this, unique to the process.
        self.netns_prefix = f"btlab{os.getpid()}"
        self.hub = f"{self.netns_prefix}-hub"
        holder = {node: address for address, node in self.held.items()}
        routers, behind = dict(routers or {}), dict(behind or {})
        link_delays = dict(link_delays or {})
        unknown = (set(routers) | set(link_delays) | set(behind.values())) - set(nodes)
        if unknown or set(behind) & set(nodes) or set(behind.values()) - set(routers):
            raise ValueError(f"a Lab's routers, delays and nodes behind routers must name its "
                             f"nodes: {routers} {link_delays} {behind}")
        every_link = LinkDelay(round_trip_ms / 4)
        self.nodes = {}
        for i, (name, rates) in enumerate(nodes.items()):
            number, delay = FIRST_NODE_NUMBER + i, link_delays.get(name, every_link)
            if name in routers:
                self.nodes[name] = RouterNode(self, name, number, *rates, routers[name], delay)
            else:
                self.nodes[name] = LabNode(self, name, number, *rates,
                                           held_address=holder.get(name), delay=delay)
        for name, router in behind.items():
            router_node = self.nodes[router]
            node = LanNode(self, name, router_node, len(router_node.lan_nodes))
            router_node.lan_nodes.append(node)
            self.nodes[name] = node
        self.jitter_ms = jitter_ms
        self.tcp = USERS_TCP if tcp is None else tcp
        self.names = names
        self.multicast = multicast
        self.round_trips = []  # (from, to, set ms, measured ms), once checked
        self._made = []
        self._processes = []
        self._names_mounted = False
        self._work_dir = None

    def on_bridge(self):
        """The nodes on the lab's bridge, routers among them."""
        return [node for node in self.nodes.values() if not isinstance(node, LanNode)]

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
        if self.names is not None:
            table = ETC_NETNS / netns
            table.mkdir()
            (table / "hosts").write_text("127.0.0.1 localhost\n" + "".join(
                f"{self.nodes[node].address} {name}\n" for name, node in self.names.items()))
            (table / "resolv.conf").write_text(NODE_RESOLV_CONF)
            (table / "nsswitch.conf").write_text(NODE_NSSWITCH_CONF)
        subprocess.run(in_netns(netns, ["sh", "-c",
                                        "for conf in all default; do "
                                        "echo 1 >/proc/sys/net/ipv6/conf/$conf/disable_ipv6; done"]),
                       check=True)
        self._ip(netns, "link", "set", "lo", "up")

    def __enter__(self):
        try:
            if self.names is not None:
                self._mount_name_tables()
            self._work_dir = tempfile.mkdtemp(prefix=f"{self.netns_prefix}-")
            self._add_netns(self.hub)
            self._ip(self.hub, "link", "add", "br0", "type", "bridge")
            self._ip(self.hub, "link", "set", "br0", "up")
            for node in self.on_bridge():
                self._add_node(node)
                self._ip(self.hub, "link", "add", node.hub_port, "type", "veth",
                         "peer", "name", "eth0", "netns", node.netns)
                self._ip(self.hub, "link", "set", node.hub_port, "master", "br0", "up")
                if not self.multicast:
                    subprocess.run(in_netns(self.hub, ["bridge", "link", "set", "dev",
                                                       node.hub_port, "mcast_flood", "off"]),
                                   check=True)
                self._ip(node.netns, "addr", "add", f"{node.address}/{node.prefix_length}",
                         "dev", "eth0")
                self._ip(node.netns, "link", "set", "eth0", "up")
                for route in self._on_link_routes(node):
                    self._ip(node.netns, "route", "add", route, "dev", "eth0")
                shape(node.netns, "eth0", node.up_mbit)
                shape(self.hub, node.hub_port, node.down_mbit)
                if isinstance(node, RouterNode):
                    self._make_lan(node)
            self._start_delay_lines()
            for node in self.nodes.values():
                self.check_sealed(node)
            for node in self.on_bridge():
                if isinstance(node, RouterNode):
                    self._start_router(node)
            self._check_round_trips()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _add_node(self, node):
        self._add_netns(node.netns)
        algorithm = self.tcp.get("net.ipv4.tcp_congestion_control")
        if algorithm:
            check_congestion_control_allowed(algorithm)
        for key, value in self.tcp.items():
            subprocess.run(in_netns(node.netns, ["sysctl", "-qw", f"{key}={value}"]), check=True)

    def _make_lan(self, router):
        """The router's LAN bridge, the nodes behind it, and its firewall."""
        lan = home_router.LAN_BRIDGE
        self._ip(router.netns, "link", "add", lan, "type", "bridge")
        self._ip(router.netns, "addr", "add",
                 f"{home_router.ROUTER_LAN_ADDRESS}/{home_router.LAN_PREFIX_LENGTH}", "dev", lan)
        self._ip(router.netns, "link", "set", lan, "up")
        for node in router.lan_nodes:
            self._add_node(node)
            self._ip(router.netns, "link", "add", node.router_port, "type", "veth",
                     "peer", "name", "eth0", "netns", node.netns)
            self._ip(router.netns, "link", "set", node.router_port, "master", lan, "up")
            self._ip(node.netns, "addr", "add", f"{node.address}/{node.prefix_length}",
                     "dev", "eth0")
            self._ip(node.netns, "link", "set", "eth0", "up")
            self._ip(node.netns, "route", "add", "default", "via",
                     home_router.ROUTER_LAN_ADDRESS, "dev", "eth0")
        subprocess.run(in_netns(router.netns, ["sysctl", "-qw", "net.ipv4.ip_forward=1"]),
                       check=True)
        router.nft(home_router.firewall_rules())

    def _start_router(self, router):
        if not router.router.maps_ports:
            return
        config = Path(self._work_dir) / f"miniupnpd-{router.name}.conf"
        config.write_text(home_router.miniupnpd_config(router.router, router.address))
        self._processes.append(StunServer(router).start())
        self._processes.append(Miniupnpd(router, config,
                                         Path(self._work_dir) / f"miniupnpd-{router.name}.pid",
                                         Path(self._work_dir) / f"miniupnpd-{router.name}.log")
                               .start())

    def _start_delay_lines(self):
        bridge = self.on_bridge()
        for node in bridge:
            classes = delay_classes(node, [other for other in bridge if other is not node],
                                    self.jitter_ms)
            if classes:
                line = DelayLine(node, classes)
                self._processes.append(line)
                line.start()

    def delay_lines(self):
        return [process for process in self._processes if isinstance(process, DelayLine)]

    def _check_round_trips(self):
        """With delay, checks the round trip from every node to one node on
        the bridge that answers unasked (not a router), and from that one to
        another."""
        if not self.delay_lines():
            return
        targets = [node for node in self.on_bridge() if not isinstance(node, RouterNode)]
        if not targets:
            return
        first = targets[0]
        pairs = []
        for node in self.nodes.values():
            if node is first:
                continue
            hop = node.router_node if isinstance(node, LanNode) else node
            pairs.append((node, first, path_round_trip_ms(hop.delay, first.delay)))
        if len(targets) > 1:
            pairs.append((first, targets[1], path_round_trip_ms(first.delay, targets[1].delay)))
        # Jitter may lengthen even the shortest of the tries, on all four
        # legs of the way.
        measured = check_round_trips(pairs, slack_ms=4 * self.jitter_ms)
        self.round_trips = [(a.name, b.name, expected, got)
                            for (a, b, expected), got in zip(pairs, measured)]

    def _on_link_routes(self, node):
        """The routes a node needs besides that of its own address: the
        lab's subnet for a node holding a /32, and every held address that
        is not its own."""
        routes = [LAB_SUBNET] if node.prefix_length == 32 else []
        return routes + [address for address in self.held if address != node.address]

    def check_sealed(self, node):
        """Raises unless node has the links, addresses and routes of its
        kind and no others. A node on the bridge: lo and eth0, its lab
        address, and routes on eth0 to the lab's subnet and to the addresses
        that lab nodes hold. A router: besides, its LAN bridge with the ports
        of the nodes behind it, and the route to its LAN. A node behind a
        router: lo and eth0, its LAN address, the route to the LAN and a
        default route to its router, the only default route in a lab. No
        IPv6 routes anywhere."""
        def out(*args):
            return subprocess.run(["ip", "-n", node.netns, *args], capture_output=True,
                                  text=True, check=True).stdout

        links = sorted(line.split(":")[1].strip().split("@")[0]
                       for line in out("-o", "link", "show").splitlines())
        addresses = sorted(line.split()[3] for line in out("-o", "-4", "addr", "show").splitlines())
        routes = [line for line in out("-4", "route", "show", "table", "all").splitlines()
                  if not line.startswith(("local ", "broadcast "))]
        own = f"{node.address}/{node.prefix_length}"
        want_links, want_addresses = ["eth0", "lo"], ["127.0.0.1/8", own]
        if isinstance(node, LanNode):
            allowed = {f"{home_router.LAN_SUBNET} dev eth0",
                       f"default via {home_router.ROUTER_LAN_ADDRESS} dev eth0"}
        else:
            allowed = ({f"{LAB_SUBNET} dev eth0"}
                       | {f"{address} dev eth0" for address in self.held})
        if isinstance(node, RouterNode):
            lan = home_router.LAN_BRIDGE
            want_links += [lan] + [lan_node.router_port for lan_node in node.lan_nodes]
            want_addresses.append(f"{home_router.ROUTER_LAN_ADDRESS}/"
                                  f"{home_router.LAN_PREFIX_LENGTH}")
            allowed.add(f"{home_router.LAN_SUBNET} dev {lan}")

        def route_key(line):
            words = line.split()
            return " ".join(words[:5] if words[0] == "default" else words[:3])

        if (links != sorted(want_links) or addresses != sorted(want_addresses)
                or any(route_key(line) not in allowed for line in routes)
                or out("-6", "route", "show").strip()):
            raise RuntimeError(f"lab node {node.name} is not sealed: {links} {addresses} {routes}")

    def __exit__(self, *exc):
        for process in reversed(self._processes):
            process.stop()
        self._processes.clear()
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
        if self._work_dir:
            shutil.rmtree(self._work_dir, ignore_errors=True)
            self._work_dir = None


# The plain-TCP probe's port (programs/net_probe.py).
PROBE_PORT = 5001


def tcp_transfer_seconds(receiver, senders, size, timeout=600):
    """Seconds plain TCP takes to bring size bytes from the sender nodes,
    each sending its share at once, to the receiver node. Raises if a
    sender fails or the receiver gets another amount."""
    reader = subprocess.Popen(receiver.command([SYSTEM_PYTHON, NET_PROBE, "tcp-receive", size,
                                                len(senders), PROBE_PORT]),
                              stdout=subprocess.PIPE, text=True)
    try:
        if reader.stdout.readline() != "ready\n":
            raise RuntimeError("the TCP probe's receiver did not start")
        shares = [size // len(senders)] * len(senders)
        shares[0] += size - sum(shares)
        writers = [subprocess.Popen(node.command([SYSTEM_PYTHON, NET_PROBE, "tcp-send",
                                                  receiver.address, share, PROBE_PORT]))
                   for node, share in zip(senders, shares)]
        failed = [node.name for node, writer in zip(senders, writers)
                  if writer.wait(timeout) != 0]
        if failed:
            raise RuntimeError(f"TCP probe: the senders in {failed} failed")
        got, seconds = reader.communicate(timeout=timeout)[0].split()
    finally:
        if reader.poll() is None:
            reader.kill()
            reader.wait()
    if int(got) != size:
        raise RuntimeError(f"TCP probe: {got} of {size} bytes arrived")
    return float(seconds)
