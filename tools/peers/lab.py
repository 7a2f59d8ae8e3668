"""The lab: a switched private network of namespaces with rate-limited
links, for peers that need machines of their own, and the plain-TCP floor
of a transfer across it."""

import json
import os
import subprocess
from pathlib import Path

from .builtin_lists import builtin_dht_nodes, is_dotted_quad
from .isolation import in_mount_namespace_of_its_own, loopback_only
from .processes import PROGRAMS, SYSTEM_PYTHON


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


class LabNode:
    """One namespace of a Lab: lo, and eth0 on the lab's bridge."""

    def __init__(self, lab, name, number, down_mbit, up_mbit, held_address=None):
        self.lab, self.name = lab, name
        self.netns = f"{lab.netns_prefix}-{name}"
        # A node that holds a public address has it alone, as a /32.
        self.address = held_address or lab_address(number)
        self.prefix_length = 32 if held_address else LAB_PREFIX_LENGTH
        self.hub_port = f"p{number}"
        self.down_mbit, self.up_mbit = down_mbit, up_mbit

    def command(self, args):
        """args, to run inside this node; refuses if the node is not sealed."""
        self.lab.check_sealed(self)
        return ["ip", "netns", "exec", self.netns, *map(str, args)]

    def nft(self, rules):
        """Loads nftables rules (a script for `nft -f`) into this node alone."""
        subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"], input=rules,
                       text=True, check=True)

    def drop_at_random(self, percent):
        """Drops that share of the packets that reach this node over its lab
        link, each packet on its own chance: a lossy link. (This kernel has
        no netem, so loss is all a link can have besides its rate.) They are
        dropped on arrival, as a network loses them, unknown to the sender;
        dropped on the way out, they would fail the sender's call."""
        self.nft(f"""table inet lab_loss {{
  chain in {{
    type filter hook prerouting priority -300; policy accept;
    iifname "eth0" numgen random mod 10000 < {round(percent * 100)} drop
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
        out = subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-j", "list", "counters",
                              "table", "inet", "lab_count"],
                             capture_output=True, text=True, check=True).stdout
        counters = {item["counter"]["name"]: item["counter"]["bytes"]
                    for item in json.loads(out)["nftables"] if "counter" in item}
        return counters["from_it"], counters["from_others"]

    def listens_on(self, port):
        out = subprocess.run(["ip", "netns", "exec", self.netns, "ss", "-Hltn"],
                             capture_output=True, text=True, check=True).stdout
        return any(line.split()[3].endswith(f":{port}") for line in out.splitlines())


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
    subprocess.run(["ip", "netns", "exec", netns, "tc", "qdisc", "add", "dev", dev, "root", "tbf",
                    "rate", f"{mbit}mbit", "burst", str(burst), "latency", QUEUE_LATENCY],
                   check=True)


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
    other public address is ever held."""

    def __init__(self, nodes, names=None, held=None, multicast=False):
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
        self.nodes = {name: LabNode(self, name, FIRST_NODE_NUMBER + i, *rates,
                                    held_address=holder.get(name))
                      for i, (name, rates) in enumerate(nodes.items())}
        self.names = names
        self.multicast = multicast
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
        if self.names is not None:
            table = ETC_NETNS / netns
            table.mkdir()
            (table / "hosts").write_text("127.0.0.1 localhost\n" + "".join(
                f"{self.nodes[node].address} {name}\n" for name, node in self.names.items()))
            (table / "resolv.conf").write_text(NODE_RESOLV_CONF)
            (table / "nsswitch.conf").write_text(NODE_NSSWITCH_CONF)
        subprocess.run(["ip", "netns", "exec", netns, "sh", "-c",
                        "for conf in all default; do "
                        "echo 1 >/proc/sys/net/ipv6/conf/$conf/disable_ipv6; done"], check=True)
        self._ip(netns, "link", "set", "lo", "up")

    def __enter__(self):
        try:
            if self.names is not None:
                self._mount_name_tables()
            self._add_netns(self.hub)
            self._ip(self.hub, "link", "add", "br0", "type", "bridge")
            self._ip(self.hub, "link", "set", "br0", "up")
            for node in self.nodes.values():
                self._add_netns(node.netns)
                self._ip(self.hub, "link", "add", node.hub_port, "type", "veth",
                         "peer", "name", "eth0", "netns", node.netns)
                self._ip(self.hub, "link", "set", node.hub_port, "master", "br0", "up")
                if not self.multicast:
                    subprocess.run(["ip", "netns", "exec", self.hub, "bridge", "link", "set",
                                    "dev", node.hub_port, "mcast_flood", "off"], check=True)
                self._ip(node.netns, "addr", "add", f"{node.address}/{node.prefix_length}",
                         "dev", "eth0")
                self._ip(node.netns, "link", "set", "eth0", "up")
                for route in self._on_link_routes(node):
                    self._ip(node.netns, "route", "add", route, "dev", "eth0")
                shape(node.netns, "eth0", node.up_mbit)
                shape(self.hub, node.hub_port, node.down_mbit)
            for node in self.nodes.values():
                self.check_sealed(node)
        except BaseException:
            self.__exit__()
            raise
        return self

    def _on_link_routes(self, node):
        """The routes a node needs besides that of its own address: the
        lab's subnet for a node holding a /32, and every held address that
        is not its own."""
        routes = [LAB_SUBNET] if node.prefix_length == 32 else []
        return routes + [address for address in self.held if address != node.address]

    def check_sealed(self, node):
        """Raises unless node has lo and eth0 alone, IPv4 addresses on lo and
        its lab address alone, and no routes but on eth0 to the lab's subnet
        and to the addresses that lab nodes hold."""
        def out(*args):
            return subprocess.run(["ip", "-n", node.netns, *args], capture_output=True,
                                  text=True, check=True).stdout

        links = sorted(line.split(":")[1].strip().split("@")[0]
                       for line in out("-o", "link", "show").splitlines())
        addresses = sorted(line.split()[3] for line in out("-o", "-4", "addr", "show").splitlines())
        routes = [line for line in out("-4", "route", "show", "table", "all").splitlines()
                  if not line.startswith(("local ", "broadcast "))]
        allowed = {f"{LAB_SUBNET} dev eth0"} | {f"{address} dev eth0" for address in self.held}
        if (links != ["eth0", "lo"]
                or addresses != sorted(["127.0.0.1/8", f"{node.address}/{node.prefix_length}"])
                or any(" ".join(line.split()[:3]) not in allowed for line in routes)
                or out("-6", "route", "show").strip()):
            raise RuntimeError(f"lab node {node.name} is not sealed: {links} {addresses} {routes}")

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


# The plain-TCP probe's port (programs/net_probe.py).
PROBE_PORT = 5001
NET_PROBE = str(PROGRAMS / "net_probe.py")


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
