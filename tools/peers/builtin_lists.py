"""The trackers and DHT bootstrap nodes built into btfetch, read from its own
source, and the bootstrap node built into the engine, read from the engine."""

import re

from .processes import REPO

POLICY_SOURCE = REPO / "src" / "network_policy.cpp"


def definition_of(name, source):
    """The initialiser of the definition of `name` in C++ source text,
    comments left out; a declaration, or a mention in a comment, does not
    count. Raises unless there is exactly one."""
    source = re.sub(r'("(?:\\.|[^"\\])*")|//[^\n]*|/\*.*?\*/',
                    lambda m: m.group(1) or "", source, flags=re.S)
    found = re.findall(r"^std::vector<[^\n]*> const " + name + r" = \{(.*?)^\};", source,
                       flags=re.S | re.M)
    if len(found) != 1:
        raise RuntimeError(f"{len(found)} definitions of {name}, not one")
    return found[0]


def trackers_in(source):
    return re.findall(r'"([a-z]+://[^"]+)"', definition_of("G_TRACKERS", source))


def dht_nodes_in(source):
    return [(host, int(port)) for host, port in
            re.findall(r'\{"([^"]+)", (\d+)\}', definition_of("G_BOOTSTRAP_NODES", source))]


def builtin_trackers():
    """The tracker URLs built into btfetch."""
    return trackers_in(POLICY_SOURCE.read_text())


def builtin_dht_nodes():
    """The DHT bootstrap nodes built into btfetch, as (host, port)."""
    return dht_nodes_in(POLICY_SOURCE.read_text())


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
