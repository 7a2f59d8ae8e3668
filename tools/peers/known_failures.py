"""Faults of the engine, by version, or of the peers it meets, that a test
may meet now and then (docs/known-problems.md).

Each fault has an exception of its own and a check that raises it only when
the test sees that fault's own symptom. A case marked with a fault's mark is
reported as a known failure when its check raised, and as passing
unexpectedly when the fault did not occur; any other failure of the case
fails the test as usual."""

import re

import libtorrent as lt
import pytest

ENGINE = tuple(map(int, lt.__version__.split(".")[:3]))


class DialInClosedAfterEncryptedHandshake(Exception):
    """The seeder's connection into btfetch was closed once the encrypted
    handshake was done, before any BitTorrent handshake came back."""


# A connection that a seeder dials in is now and then closed after the
# encrypted handshake (docs/known-problems.md); more often with Debian 13's
# engine, where a second try does not always cover it.
UTP_DIAL_IN_ON_NEWER_ENGINE = pytest.mark.xfail(
    ENGINE >= (2, 0, 9), raises=DialInClosedAfterEncryptedHandshake, strict=False,
    reason="this engine version at times closes a uTP connection after the encrypted handshake")


def closed_after_encrypted_handshake(peer_log_text):
    """Whether a seeder's peer log shows its connection closed once the
    encrypted handshake was done, with no BitTorrent handshake back."""
    encrypted = "ENCRYPTION [ received DH key ]" in peer_log_text
    bittorrent = "<== HANDSHAKE [ BitTorrent protocol ]" in peer_log_text
    closed = re.search(r"CONNECTION_CLOSED|disconnecting \(", peer_log_text)
    return bool(encrypted and closed and not bittorrent)


def check_dial_in(peer_log_text):
    """Raises DialInClosedAfterEncryptedHandshake if the seeder's peer log
    shows that symptom."""
    if closed_after_encrypted_handshake(peer_log_text):
        raise DialInClosedAfterEncryptedHandshake(peer_log_text[-2000:])
