"""A cold DHT in a lab: engine nodes at the addresses and names of every DHT
bootstrap node that btfetch's engine contacts, and more beside them, each
node in a /24 of its own, all starting together."""

import contextlib
import time

from .builtin_lists import builtin_dht_nodes, engine_dht_nodes, is_dotted_quad
from .lab import Lab
from .processes import PROGRAMS, SYSTEM_PYTHON, PeerProcess

# Enough nodes for a search to have several steps to take, as in the real
# DHT, and more than the eight that an announce is stored at.
DHT_NODE_COUNT = 16
# The port of the nodes that stand in for no bootstrap entry.
DHT_PORT = 6881


def dht_bootstrap_nodes():
    """Every DHT bootstrap node btfetch's engine contacts, as (host, port):
    btfetch's own list, then the engine's default."""
    return builtin_dht_nodes() + engine_dht_nodes()


class DhtNode(PeerProcess):
    """The engine with its DHT alone (dht_node.py), in a lab node."""

    def __init__(self, node, port, bootstrap, log, others=()):
        args = [SYSTEM_PYTHON, str(PROGRAMS / "dht_node.py"), "--address", node.address,
                "--port", str(port), "--log", str(log)]
        for host, bootstrap_port in bootstrap:
            args += ["--bootstrap", f"{host}:{bootstrap_port}"]
        for address, other_port in others:
            args += ["--node", f"{address}:{other_port}"]
        super().__init__(args, node)
        self.name = node.name
        self.log = log


class LabDht:
    """The nodes of a lab DHT, for lab_with_dht() to add to a lab and start
    there. bootstrap is what every node, and every seeder that takes part,
    bootstraps from, as btfetch does."""

    def __init__(self, count=DHT_NODE_COUNT, rates=(100, 100), log_dir=None):
        self.bootstrap = dht_bootstrap_nodes()
        if count < len(self.bootstrap):
            raise ValueError(f"a lab DHT needs at least {len(self.bootstrap)} nodes")
        self.node_names = [f"dht{i}" for i in range(1, count + 1)]
        self.rates = rates
        self.log_dir = log_dir
        # The first nodes stand for the bootstrap entries, in order.
        self.ports = {name: port for name, (_, port) in zip(self.node_names, self.bootstrap)}
        self.processes = []
        self._stack = None

    def nodes(self):
        return {name: self.rates for name in self.node_names}

    def names(self):
        return {host: name for name, (host, _) in zip(self.node_names, self.bootstrap)
                if not is_dotted_quad(host)}

    def held(self):
        return {host: name for name, (host, _) in zip(self.node_names, self.bootstrap)
                if is_dotted_quad(host)}

    def start(self, lab):
        """Starts every node in lab; returns self, a context manager that
        stops them."""
        self._stack = contextlib.ExitStack()
        endpoints = {name: (lab[name].address, self.ports.get(name, DHT_PORT))
                     for name in self.node_names}
        try:
            # As in a DHT that has run for a while, the nodes know each
            # other: each of the others those started before it, and the
            # bootstrap nodes, started last, all of those. btfetch and the
            # seeders know the bootstrap list alone.
            routers = self.node_names[:len(self.bootstrap)]
            others = self.node_names[len(self.bootstrap):]
            for i, name in enumerate(others + routers):
                known = others[:i] if name in others else others
                self.processes.append(self._stack.enter_context(DhtNode(
                    lab[name], endpoints[name][1], self.bootstrap, self.log_dir / f"{name}.log",
                    others=[endpoints[other] for other in known])))
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if self._stack:
            self._stack.close()
            self._stack = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def announced(self, info_hash):
        """How many nodes have been told of a peer for the info-hash (hex)."""
        return sum(1 for process in self.processes if process.log.exists()
                   and f"announce {info_hash} " in process.log.read_text())

    def wait_for_announce(self, info_hash, nodes=1, timeout=60):
        """Waits until at least nodes nodes have been told of a peer for the
        info-hash: until a seeder that takes part can be found."""
        deadline = time.monotonic() + timeout
        while self.announced(info_hash) < nodes:
            if time.monotonic() > deadline:
                raise RuntimeError(f"no announce of {info_hash} reached {nodes} DHT nodes "
                                   f"within {timeout} s")
            time.sleep(0.2)


@contextlib.contextmanager
def lab_with_dht(nodes, log_dir, **lab_args):
    """A Lab of nodes and the nodes of a LabDht (logs in log_dir), which
    hold the bootstrap names and addresses btfetch's engine contacts, with
    every DHT node started; yields the lab, the DHT as lab.dht. The other
    arguments are the Lab's."""
    dht = LabDht(log_dir=log_dir)
    with Lab(dht.nodes() | nodes, names=dht.names(), held=dht.held(), **lab_args) as lab, \
            dht.start(lab):
        lab.dht = dht
        try:
            yield lab
        finally:
            lab.dht = None
