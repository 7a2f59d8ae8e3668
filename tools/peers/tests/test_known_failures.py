"""The known-failure checks excuse their own symptom and nothing else."""

from types import SimpleNamespace

import pytest

from peers.known_failures import (closed_after_encrypted_handshake, stall_outlived_redial,
                                  transmission_connection)


def log(*events):
    return "".join(f"f.bin peer [ 127.0.0.1:6881 ] {event}\n" for event in events)


CONNECTED = "outgoing connection to peer (uTP)"
DH_SENT, DH_RECEIVED = "*** ENCRYPTION [ sent DH key ]", "*** ENCRYPTION [ received DH key ]"
BT_HANDSHAKE = "<== HANDSHAKE [ BitTorrent protocol ]"
CLOSED = "*** CONNECTION_CLOSED [ op: 10 ERROR: (system:104) Connection reset by peer ]"


@pytest.mark.parametrize("events, symptom", [
    ([CONNECTED, DH_SENT, DH_RECEIVED, CLOSED], True),
    # Refused or reset before the encrypted handshake was done.
    ([CONNECTED, CLOSED], False),
    ([CONNECTED, DH_SENT, CLOSED], False),
    # Closed after the BitTorrent handshake: some other fault.
    ([CONNECTED, DH_SENT, DH_RECEIVED, BT_HANDSHAKE, CLOSED], False),
    # Still open.
    ([CONNECTED, DH_SENT, DH_RECEIVED], False),
], ids=["symptom", "refused", "reset-mid-handshake", "after-bittorrent-handshake", "open"])
def test_dial_in_symptom(events, symptom):
    assert closed_after_encrypted_handshake(log(*events)) == symptom


PEERS_HEADER = "Address                                   Flags         Done  Down    Up      Client"


def transmission(percent_done, *peers):
    answers = {"--info": f"  Percent Done: {percent_done}\n",
               "--info-peers": "\n".join([PEERS_HEADER, *peers]) + "\n"}
    return SimpleNamespace(remote=lambda *args: answers[args[-1]])


@pytest.mark.parametrize("seeder, connection", [
    (transmission("100%", "198.18.0.11    TuEI   0.0  0.0  0.0  libtorrent (Rasterbar) 2.0.8"), "utp"),
    (transmission("100%", "198.18.0.11    uEI    0.0  0.0  0.0  libtorrent (Rasterbar) 2.0.8"), "tcp"),
    # Another peer, or a seeder without the whole torrent: none.
    (transmission("100%", "198.18.0.12    TuEI   0.0  0.0  0.0  libtorrent (Rasterbar) 2.0.8"), None),
    (transmission("50%", "198.18.0.11    TuEI   0.0  0.0  0.0  libtorrent (Rasterbar) 2.0.8"), None),
    (transmission("100%"), None),
], ids=["utp", "tcp", "other-peer", "partial", "no-peer"])
def test_transmission_connection(seeder, connection):
    assert transmission_connection(seeder, "198.18.0.11") == connection


def record(*spans):
    """Samples a second apart from spans of (seconds, percent, connection)."""
    samples, second = [], 0
    for length, percent, connection in spans:
        for _ in range(length):
            second += 1
            samples.append((float(second), percent, connection))
    return samples


@pytest.mark.parametrize("samples, symptom", [
    # Still over uTP, dialled again over TCP at 20 s, still standing 25 s on.
    (record((10, 12.5, "utp"), (20, 40.0, "utp"), (25, 40.0, "tcp")), True),
    # No redial: btfetch's own fault, not this one.
    (record((10, 12.5, "utp"), (45, 40.0, "utp")), False),
    # The redial came, but too late for the stall to have outlived it.
    (record((10, 12.5, "utp"), (35, 40.0, "utp"), (10, 40.0, "tcp")), False),
    # Progress after the redial: no stall.
    (record((10, 12.5, "utp"), (20, 40.0, "utp"), (10, 40.0, "tcp"), (15, 60.0, "tcp")), False),
    # Standing still over TCP from the start: not the uTP stall.
    (record((10, 12.5, "tcp"), (45, 40.0, "tcp")), False),
    # Not yet long enough.
    (record((20, 40.0, "utp"), (20, 40.0, "tcp")), False),
    # Standing at 100 %: the run is closing.
    (record((20, 100.0, "utp"), (25, 100.0, "tcp")), False),
], ids=["outlived-redial", "no-redial", "redial-too-late", "moved-after-redial", "tcp-only",
        "too-short", "finished"])
def test_transmission_stall_window(samples, symptom):
    assert stall_outlived_redial(samples, still_for=45, outlived_by=15) == symptom
