"""Peers that require the encrypted handshake, and peers that speak
plaintext alone: btfetch dials encrypted first, offering plaintext inside
the encrypted handshake, and a peer that closes that dial is dialled again
in plaintext."""

import contextlib

import pytest

from peers import (CtorrentSeeder, Seeder, Tracker, assert_downloaded, magnet_for, make_torrent,
                   write_random_file)

MiB = 1024 * 1024
SEEDER = "127.0.0.3:7002"


@pytest.fixture
def content(tmp_path):
    write_random_file(tmp_path / "seed" / "e.bin", 4 * MiB + 3)
    make_torrent(tmp_path / "seed" / "e.bin", tmp_path / "t.torrent")
    return tmp_path


@pytest.fixture
def source_naming(content):
    """A function of how btfetch hears of the seeder ("magnet": a magnet's
    x.pe; "tracker": a private .torrent whose tracker names it, as btfetch
    keeps a private torrent's trackers) that gives the source."""
    with contextlib.ExitStack() as stack:
        def source(way):
            if way == "magnet":
                return magnet_for(content / "t.torrent", peers=[SEEDER])
            tracker = stack.enter_context(Tracker(always=[SEEDER], port=0))
            make_torrent(content / "seed" / "e.bin", content / "private.torrent",
                         trackers=[tracker.url], private=True)
            return content / "private.torrent"
        yield source


def dials_before_the_download(peer_log_text):
    """How many connections came in to a libtorrent seeder up to and with
    the first one that got through the BitTorrent handshake."""
    dials = 0
    for line in peer_log_text.splitlines():
        if "<<< INCOMING_CONNECTION" in line:
            dials += 1
        if "<== HANDSHAKE [ connection ready ]" in line:
            return dials
    pytest.fail(f"no connection got through its handshake: {peer_log_text[-2000:]}")


# A seeder that requires encryption both ways closes a plaintext dial at
# once, and the engine alone would dial it again only after its reconnect
# wait: it must take btfetch's first dial. One that speaks plaintext alone
# closes the encrypted dial before its handshake, and is dialled once more
# in plaintext.
@pytest.mark.parametrize("encryption, most_dials", [("forced", 1), ("disabled", 2)],
                         ids=["requires-encryption", "plaintext-alone"])
@pytest.mark.parametrize("way", ["magnet", "tracker"])
def test_a_libtorrent_seeder_takes_the_first_dial_or_the_plaintext_one(
        btfetch, content, source_naming, way, encryption, most_dials):
    source = source_naming(way)
    torrent = content / ("t.torrent" if way == "magnet" else "private.torrent")
    log = content / "seeder.log"
    with Seeder(torrent, content / "seed", address="127.0.0.3", port=7002,
                encryption=encryption, peer_log=log):
        run = btfetch(source, content / "out", timeout=60)
    assert_downloaded(run, content / "out", content / "seed")
    assert dials_before_the_download(log.read_text()) <= most_dials


# ctorrent has no extension protocol, so no metadata for a magnet either.
def test_ctorrent_which_speaks_no_encryption_at_all(btfetch, content, source_naming):
    source = source_naming("tracker")
    with CtorrentSeeder(source, content / "seed", 7002, address="127.0.0.3"):
        run = btfetch(source, content / "out", timeout=60)
    assert_downloaded(run, content / "out", content / "seed")
