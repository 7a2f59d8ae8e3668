"""The project's one peer model: everything the tests, the demo and the
benchmark run btfetch against. The programs it starts as peers are in
programs/.

    btfetch_output   btfetch's output as tests read it, and the check that a download succeeded
    isolation        which namespace this process is in, checked before any peer starts
    content          random content, torrents of every kind, magnet URIs, trees to compare
    processes        a peer as a process of its own, here or in a lab node
    local_peers      libtorrent and Python peers: a seeder, a peer that sends garbage,
                     a seeder that goes silent over uTP
    foreign_seeders  aria2, transmission and rtorrent seeders; a seeder for a lab node
    builtin_lists    the trackers and DHT bootstrap nodes built into btfetch and its engine
    trackers         the tracker, standing in for any tracker URLs
    certificates     a certificate authority of the lab's own, for trackers over HTTPS
    lab              the lab network of namespaces, and its probes (programs/net_probe.py)
    delay            the lab's round trips: the delay line (programs/delay_line.cpp) and its probe
    home_router      home routers in the lab: NAT, a firewall, port mapping by miniupnpd
    crowd            a lab for a flash crowd that meets through btfetch's built-in tracker names
    dht              a cold DHT of engine nodes in a lab
    name_server      a name server that never answers
"""

from .btfetch_output import (STATUS_LINE, assert_downloaded, assert_finished, download_problems,
                             error_line, first_progress, percents, reached_100)
from .builtin_lists import builtin_dht_nodes, builtin_trackers, engine_dht_nodes
from .certificates import LabCertificates
from .content import (TORRENT_KINDS, magnet_for, make_torrent, pad_file_count, tree_bytes,
                      with_tracker, with_trackers, write_random_file)
from .foreign_seeders import (LAB_SEEDER_PORT, Aria2Seeder, CtorrentSeeder, RtorrentSeeder,
                              TransmissionSeeder,
                              aria2_command, lab_seeder)
from .isolation import in_mount_namespace_of_its_own, loopback_only
from .dht import DHT_NODE_COUNT, DhtNode, LabDht, dht_bootstrap_nodes, lab_with_dht
from .delay import LinkDelay
from .home_router import HomeRouter
from .lab import ETC_NETNS, USERS_TCP, Lab, LabNode, tcp_transfer_seconds
from .crowd import Crowd, served_builtin_trackers
from .local_peers import CorruptPeer, Seeder, HandmadeSeeder
from .name_server import SilentNameServer
from .processes import NET_PROBE, PROGRAMS, REPO, SYSTEM_PYTHON, PeerProcess
from .trackers import Tracker, lab_with_tracker, tracker_hosts

__all__ = [
    "STATUS_LINE", "assert_downloaded", "assert_finished", "download_problems", "error_line",
    "first_progress",
    "percents", "reached_100",
    "builtin_dht_nodes", "builtin_trackers", "engine_dht_nodes",
    "LabCertificates",
    "TORRENT_KINDS", "magnet_for", "make_torrent", "pad_file_count", "tree_bytes", "with_tracker",
    "with_trackers", "write_random_file",
    "LAB_SEEDER_PORT", "Aria2Seeder", "CtorrentSeeder", "RtorrentSeeder", "TransmissionSeeder", "aria2_command",
    "lab_seeder",
    "in_mount_namespace_of_its_own", "loopback_only",
    "DHT_NODE_COUNT", "DhtNode", "LabDht", "dht_bootstrap_nodes", "lab_with_dht",
    "LinkDelay", "HomeRouter",
    "ETC_NETNS", "NET_PROBE", "USERS_TCP", "Lab", "LabNode", "tcp_transfer_seconds",
    "Crowd", "served_builtin_trackers",
    "CorruptPeer", "Seeder", "HandmadeSeeder",
    "SilentNameServer",
    "PROGRAMS", "REPO", "SYSTEM_PYTHON", "PeerProcess",
    "Tracker", "lab_with_tracker", "tracker_hosts",
]
