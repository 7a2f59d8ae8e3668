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
BLOCK = 16 * 1024


class DialInClosedAfterEncryptedHandshake(Exception):
    """The seeder's connection into btfetch was closed once the encrypted
    handshake was done, before any BitTorrent handshake came back."""


class HybridMagnetFailedOnOlderEngine(Exception):
    """A hybrid torrent from a magnet ended with 250 on an engine before
    2.0.9, with every byte written so far correct."""


class TransmissionUtpStall(Exception):
    """Progress stood still while a transmission seeder, which has every
    piece, was connected to btfetch over uTP."""


# Now and then a connection from a seeder is closed by btfetch's side right
# after the encrypted handshake, before the BitTorrent one, at any moment of
# the run; not yet explained. With Debian 12's engine that is rare (about one
# attempt in 70) and a second try covers it; with Debian 13's, about one uTP
# attempt in 20 is lost.
UTP_DIAL_IN_ON_NEWER_ENGINE = pytest.mark.xfail(
    ENGINE >= (2, 0, 9), raises=DialInClosedAfterEncryptedHandshake, strict=False,
    reason="this engine version at times closes a uTP connection after the encrypted handshake")

# Debian 12's engine (2.0.8) now and then stops a sound hybrid (v1+v2)
# torrent that came as a magnet, mid-download, with a torrent error
# "v1 and v2 hashes do not describe the same data" (torrent_inconsistent_hashes),
# which btfetch reports as 250. Its successor tightened how it checks that the
# two sets of hashes agree; 2.0.11 has never shown it here.
HYBRID_MAGNET_ON_OLDER_ENGINE = pytest.mark.xfail(
    ENGINE < (2, 0, 9), raises=HybridMagnetFailedOnOlderEngine, strict=False,
    reason="this engine version at times fails a sound hybrid torrent fetched from a magnet")

# A download over uTP from a transmission 3.00 seeder at times stalls
# part-way: transmission's uTP layer acknowledges btfetch's requests, and
# transmission sends no more data, with every packet acknowledged and both
# windows open; left alone, it resumes 85 to 115 s later. Seen with both
# engines. btfetch dials such a seeder again over TCP once the download has
# stood still for 20 s (stalled_peers.hpp); the mark stays for a stall that
# outlasts that.
TRANSMISSION_UTP_STALL = pytest.mark.xfail(
    raises=TransmissionUtpStall, strict=False,
    reason="a transmission seeder may stop sending over uTP part-way")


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


def check_hybrid_magnet(run, out, seed, engine=ENGINE):
    """Raises HybridMagnetFailedOnOlderEngine if the run shows that fault:
    status 250 with the download error line on an engine before 2.0.9, and
    every block written into out either the seed's own or not yet written."""
    if engine >= (2, 0, 9) or run.status != 250 or run.stderr != b"" \
            or run.lines[-1:] != ["Error: 下载出现错误"]:
        return
    for path in sorted(p for p in out.rglob("*") if p.is_file()):
        original = seed / path.relative_to(out)
        if not original.is_file():
            return
        written, expected = path.read_bytes(), original.read_bytes()
        if len(written) > len(expected):
            return
        for at in range(0, len(written), BLOCK):
            block = written[at:at + BLOCK]
            if block != expected[at:at + BLOCK] and block.count(0) != len(block):
                return
    raise HybridMagnetFailedOnOlderEngine(f"250 at {run.lines[-2:-1]}")


def finish_unless_transmission_stalls(running, seeder, btfetch_address, timeout,
                                      still_for=45):
    """Waits for the run like running.finish(timeout). If meanwhile its
    progress stands still below 100 % for still_for seconds while the
    transmission seeder has every piece and is connected to btfetch over uTP,
    ends the run and raises TransmissionUtpStall."""
    deadline = time.monotonic() + timeout
    while running.proc.poll() is None and time.monotonic() < deadline:
        time.sleep(1)
        percents, times = running.percents(), running.line_times
        if not percents or percents[-1] >= 100 or times[-1] < still_for:
            continue
        standing = [p for p, t in zip(percents, times) if t >= times[-1] - still_for]
        if len(set(standing)) == 1 and len(standing) >= still_for - 2 \
                and transmission_serves_over_utp(seeder, btfetch_address):
            running.proc.kill()
            running.finish(timeout=10)
            raise TransmissionUtpStall(f"progress at {percents[-1]} % for {still_for} s")
    return running.finish(timeout=max(1, deadline - time.monotonic()))


def transmission_serves_over_utp(seeder, btfetch_address):
    """Whether the transmission seeder has the whole torrent and a uTP
    connection to btfetch ("T" among the peer's flags)."""
    if "Percent Done: 100%" not in seeder.remote("--torrent", "all", "--info"):
        return False
    for line in seeder.remote("--torrent", "all", "--info-peers").splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0] == btfetch_address and "T" in fields[1]:
            return True
    return False
