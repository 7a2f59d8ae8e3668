"""The trackers and DHT bootstrap nodes built into btfetch, read from its own
source, and the bootstrap node built into the engine, read from the engine."""

import re

from .processes import REPO

POLICY_SOURCE = REPO / "src" / "network_policy.cpp"


def _block(name):
    """The initialiser of the definition of `name`, comments left out; the
    declaration in the header and any mention in a comment do not count."""
    source = re.sub(r'("(?:\\.|[^"\\])*")|//[^\n]*|/\*.*?\*/',
                    lambda m: m.group(1) or "", POLICY_SOURCE.read_text(), flags=re.S)
    found = re.findall(r"^std::vector<[^\n]*> const " + name + r" = \{(.*?)^\};", source,
                       flags=re.S | re.M)
    if len(found) != 1:
        raise RuntimeError(f"{POLICY_SOURCE}: {len(found)} definitions of {name}, not one")
    return found[0]


def builtin_trackers():
    """The tracker URLs built into btfetch."""
    return re.findall(r'"([a-z]+://[^"]+)"', _block("G_TRACKERS"))


def builtin_dht_nodes():
    """The DHT bootstrap nodes built into btfetch, as (host, port)."""
    return [(host, int(port))
            for host, port in re.findall(r'\{"([^"]+)", (\d+)\}', _block("G_BOOTSTRAP_NODES"))]


def engine_dht_nodes():
    """The engine's own default DHT bootstrap nodes, as (host, port); btfetch
    leaves that setting as it is. Asks the engine that Python's bindings
    load, the same version as btfetch's on each Debian release."""
    import libtorrent

    text = libtorrent.default_settings()["dht_bootstrap_nodes"]
    return [(host, int(port)) for host, port in
            (entry.strip().rsplit(":", 1) for entry in text.split(",") if entry.strip())]


def is_dotted_quad(host):
    return re.fullmatch(r"\d+\.\d+\.\d+\.\d+", host) is not None
