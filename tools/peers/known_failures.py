"""Faults of the engine, by version, or of the peers it meets, that a test
may meet now and then (docs/known-problems.md).

Each fault has an exception of its own and a check that raises it only when
the test sees that fault's own symptom. A case marked with a fault's mark is
reported as a known failure when its check raised, and as passing
unexpectedly when the fault did not occur; any other failure of the case
fails the test as usual."""

import re
import time

import libtorrent as lt
import pytest

ENGINE = tuple(map(int, lt.__version__.split(".")[:3]))


class DialInClosedAfterEncryptedHandshake(Exception):
    """The seeder's connection into btfetch was closed once the encrypted
    handshake was done, before any BitTorrent handshake came back."""


class TransmissionUtpStall(Exception):
    """Progress stood still while a transmission seeder, which has every
    piece, had btfetch connected over uTP, and stayed still after btfetch
    had dialled it again over TCP."""


# A connection that a seeder dials in is now and then closed after the
# encrypted handshake (docs/known-problems.md); more often with Debian 13's
# engine, where a second try does not always cover it.
UTP_DIAL_IN_ON_NEWER_ENGINE = pytest.mark.xfail(
    ENGINE >= (2, 0, 9), raises=DialInClosedAfterEncryptedHandshake, strict=False,
    reason="this engine version at times closes a uTP connection after the encrypted handshake")

# A transmission seeder may stop sending over uTP part-way
# (docs/known-problems.md). btfetch ends that by dialling it again over TCP
# after 10 s; what stays a known failure is a stall that outlives the
# redial. A stall with no redial is btfetch's own fault and fails the test.
TRANSMISSION_UTP_STALL = pytest.mark.xfail(
    raises=TransmissionUtpStall, strict=False,
    reason="a transmission seeder that stopped sending over uTP stayed silent over TCP")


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


def stall_outlived_redial(samples, still_for, outlived_by):
    """Whether a once-a-second record of a run shows the known stall.

    samples are (seconds, percent, connection): btfetch's latest percentage
    and how the seeder had it connected ("utp", "tcp" or None). True when
    the percentage has stood still below 100 for the last still_for
    seconds, btfetch was over uTP when that began, and it was seen over TCP
    within that time, outlived_by seconds or more before its end."""
    if not samples or samples[-1][0] - samples[0][0] < still_for:
        return False
    end = samples[-1][0]
    window = [s for s in samples if s[0] > end - still_for]
    if len({percent for _, percent, _ in window}) != 1 or window[-1][1] >= 100:
        return False
    if window[0][2] != "utp":
        return False
    over_tcp = [seconds for seconds, _, connection in window if connection == "tcp"]
    return bool(over_tcp) and over_tcp[0] <= end - outlived_by


def finish_unless_transmission_stalls(running, seeder, btfetch_address, timeout,
                                      still_for=45, outlived_by=15):
    """Waits for the run like running.finish(timeout), noting each second
    its progress and how the transmission seeder has btfetch connected. If
    that shows the known stall (stall_outlived_redial), ends the run and
    raises TransmissionUtpStall."""
    deadline = time.monotonic() + timeout
    samples = []
    while running.proc.poll() is None and time.monotonic() < deadline:
        time.sleep(1)
        samples.append((time.monotonic() - running.start, running.percent(),
                        transmission_connection(seeder, btfetch_address)))
        if stall_outlived_redial(samples, still_for, outlived_by):
            running.proc.kill()
            running.finish(timeout=10)
            raise TransmissionUtpStall(
                f"progress at {samples[-1][1]} % for {still_for} s, over TCP since "
                f"{next(t for t, _, c in samples if c == 'tcp'):.0f} s")
    return running.finish(timeout=max(1, deadline - time.monotonic()))


def transmission_connection(seeder, btfetch_address):
    """How the transmission seeder, once it has the whole torrent, has btfetch
    connected: "utp" ("T" among the peer's flags), "tcp", or None."""
    if "Percent Done: 100%" not in seeder.remote("--torrent", "all", "--info"):
        return None
    for line in seeder.remote("--torrent", "all", "--info-peers").splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0] == btfetch_address:
            return "utp" if "T" in fields[1] else "tcp"
    return None
