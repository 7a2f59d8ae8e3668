"""The project's one peer model: everything the tests, the demo and the
benchmark run btfetch against.

    isolation        which namespace this process is in, checked before any peer starts
    content          random content, torrents of every kind, magnet URIs, trees to compare
    processes        a peer as a process of its own, here or in a lab node
    local_peers      libtorrent and Python peers: a seeder, a peer that sends garbage
    foreign_seeders  aria2, transmission and rtorrent seeders; a seeder for a lab node
    trackers         the tracker (tracker.py) and btfetch's own tracker list
    lab              the lab network of namespaces, and its plain-TCP probe
    name_server      a name server that never answers
"""

from .content import (TORRENT_KINDS, magnet_for, make_torrent, pad_file_count, tree_bytes,
                      with_tracker, write_random_file)
from .foreign_seeders import (LAB_SEEDER_PORT, Aria2Seeder, RtorrentSeeder, TransmissionSeeder,
                              aria2_command, lab_seeder)
from .isolation import in_mount_namespace_of_its_own, loopback_only
from .lab import ETC_NETNS, Lab, LabNode, tcp_transfer_seconds
from .local_peers import CorruptPeer, Seeder
from .name_server import SilentNameServer
from .processes import SYSTEM_PYTHON, TOOLS, PeerProcess
from .trackers import Tracker, builtin_trackers, served_tracker_ports

__all__ = [
    "TORRENT_KINDS", "magnet_for", "make_torrent", "pad_file_count", "tree_bytes", "with_tracker",
    "write_random_file",
    "LAB_SEEDER_PORT", "Aria2Seeder", "RtorrentSeeder", "TransmissionSeeder", "aria2_command",
    "lab_seeder",
    "in_mount_namespace_of_its_own", "loopback_only",
    "ETC_NETNS", "Lab", "LabNode", "tcp_transfer_seconds",
    "CorruptPeer", "Seeder",
    "SilentNameServer",
    "SYSTEM_PYTHON", "TOOLS", "PeerProcess",
    "Tracker", "builtin_trackers", "served_tracker_ports",
]
