"""Peers that find btfetch themselves and dial in once, at any moment after it
has started, get their connection accepted. Some clients never retry a
refused attempt (transmission waits 15 minutes), and a .torrent download
has no other way to meet its swarm."""

import time

import pytest

from peers import Seeder, download_problems, magnet_for, make_torrent, write_random_file
from peers.known_failures import (UTP_DIAL_IN_ON_NEWER_ENGINE, check_dial_in,
                                  closed_after_encrypted_handshake)

# When the seeder is told to dial, in seconds after btfetch's first status
# line; the torrent has been submitted by then. The attempt itself goes out
# about a tenth of a second later.
MOMENTS = [0.0, 0.1, 0.25, 0.5, 1.0, 2.0, 3.0]


def marks(transport, moment):
    return (([UTP_DIAL_IN_ON_NEWER_ENGINE] if transport == "utp" else [])
            + ([pytest.mark.slow] if moment >= 2 else []))


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    root = tmp_path_factory.mktemp("dial")
    write_random_file(root / "seed" / "f.bin", 1024 * 1024 + 5)
    make_torrent(root / "seed" / "f.bin", root / "t.torrent")
    return root


@pytest.mark.parametrize("transport, moment", [
    pytest.param(transport, moment, id=f"{transport}-{moment}s", marks=marks(transport, moment))
    for transport in ["tcp", "utp"] for moment in MOMENTS])
@pytest.mark.parametrize("kind", ["torrent-file", "magnet"])
def test_peer_dialling_in_once_is_accepted(start_btfetch, shared, tmp_path, kind, transport,
                                           moment):
    # No peer addresses in the magnet: the seeder's one attempt is the only
    # way to the data, the metadata included.
    source = shared / "t.torrent" if kind == "torrent-file" else magnet_for(shared / "t.torrent")

    def dial_in_once(attempt):
        """Whether the run finished, when the attempt went out, and the
        seeder's log of its connection."""
        save_dir, peer_log = tmp_path / attempt, tmp_path / f"{attempt}.peer-log"
        with Seeder(shared / "t.torrent", shared / "seed", dial_when_told="127.0.0.1:6881",
                    tcp_only=transport == "tcp", utp_only=transport == "utp",
                    peer_log=peer_log) as seeder:
            running = start_btfetch(source, save_dir)
            running.wait_for_line()
            time.sleep(moment)
            dialled = seeder.dial() - running.start - running.line_times[0]
            try:
                run = running.finish(timeout=20)
                finished = not download_problems(run.status, save_dir, shared / "seed",
                                                 run.stderr, run.lines)
            except pytest.fail.Exception:
                # Refused, the seeder is gone for good and the run could
                # only end by the start timeout.
                finished = False
        return finished, dialled, peer_log.read_text()

    # A refusal at some moment of the run fails every try. An attempt lost
    # now and then at any moment, closed right after the encrypted handshake
    # (docs/known-problems.md), gets one more; any other failure fails.
    finished, dialled, peer_log = dial_in_once("first")
    if not finished:
        assert closed_after_encrypted_handshake(peer_log), \
            f"attempt {dialled:.3f} s after the first line:\n{peer_log[-3000:]}"
        finished, dialled, peer_log = dial_in_once("second")
    if not finished:
        check_dial_in(peer_log)
    assert finished, f"attempt {dialled:.3f} s after the first line:\n{peer_log[-3000:]}"
