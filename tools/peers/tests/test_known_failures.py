"""The known-failure checks excuse their own symptom and nothing else."""

import pytest

from peers.known_failures import closed_after_encrypted_handshake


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
