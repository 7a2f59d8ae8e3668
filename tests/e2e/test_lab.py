"""btfetch among peers of other implementations on a private switched
network with rate-limited links (peers.Lab)."""

import contextlib
import time

import libtorrent as lt
import pytest

from peers import (CorruptPeer, Lab, Seeder, assert_downloaded, builtin_trackers, lab_seeder,
                   lab_with_tracker, magnet_for, make_torrent, with_tracker, write_random_file)

# Every test here builds a lab network; most take half a minute.
pytestmark = pytest.mark.slow

MiB = 1024 * 1024


@pytest.fixture
def shared(tmp_path):
    content = write_random_file(tmp_path / "seed" / "lab.bin", 16 * MiB + 7)
    make_torrent(content, tmp_path / "t.torrent")
    return tmp_path


def lab_and_tracker(nodes, points_at_btfetch=False):
    """A Lab of nodes plus "tracker" and "btfetch", and its tracker, started;
    yields the lab. The tracker names btfetch to every seeder only if told,
    as btfetch never announces."""
    return lab_with_tracker(
        {"tracker": (100, 100)} | nodes | {"btfetch": (100, 100)},
        always=(lambda lab: [f"{lab['btfetch'].address}:6881"]) if points_at_btfetch else ())


def fetch_in_lab(start_btfetch, lab, root, peers, timeout=120):
    """Runs btfetch in the lab's node "btfetch" on a magnet naming peers."""
    source = magnet_for(root / "t.torrent", peers=peers)
    return start_btfetch(source, root / "out", runs_in=lab["btfetch"]).finish(timeout=timeout)


def assert_complete(run, root):
    assert_downloaded(run, root / "out", root / "seed")


IMPLEMENTATIONS = ["libtorrent", "aria2", "transmission-tcp",
                   pytest.param("transmission", id="transmission-utp"), "rtorrent"]


@pytest.mark.parametrize("seeder_kind", IMPLEMENTATIONS)
def test_magnet_whose_metadata_comes_from_the_one_seeder(start_btfetch, shared, seeder_kind):
    # The seeder learns of no one: btfetch has to dial it.
    with lab_and_tracker({"seeder": (100, 50)}) as lab, \
            lab_seeder(seeder_kind, shared / "t.torrent", shared / "seed", lab["seeder"],
                       lab.tracker.url) as seeder:
        source = magnet_for(shared / "t.torrent", peers=[seeder.peer])
        running = start_btfetch(source, shared / "out", runs_in=lab["btfetch"])
        run = running.finish(timeout=90)
    assert_complete(run, shared)


@pytest.mark.parametrize("seeder_kind", IMPLEMENTATIONS)
def test_torrent_file_from_a_seeder_that_finds_btfetch_through_the_tracker(
        start_btfetch, shared, seeder_kind):
    # btfetch names no peer and announces nowhere: the seeder must dial in.
    # It joins once btfetch listens, since rtorrent asks its tracker for
    # peers only every ten minutes or more.
    with lab_and_tracker({"seeder": (100, 50)}, points_at_btfetch=True) as lab:
        source = with_tracker(shared / "t.torrent", lab.tracker.url, shared / "tracked.torrent")
        running = start_btfetch(source, shared / "out", runs_in=lab["btfetch"])
        running.wait_for_line()
        with lab_seeder(seeder_kind, shared / "t.torrent", shared / "seed", lab["seeder"],
                        lab.tracker.url):
            run = running.finish(timeout=90)
    assert_complete(run, shared)


# transmission lets a peer that dialled in download at its next rechoke,
# 10 s on; its connection until then brings nothing, and it waits long
# before it dials a peer again. btfetch, which hears of it no other way,
# must keep that connection, and dial the seeder back should it end. The
# test above does the same with a .torrent file.
@pytest.mark.parametrize("seeder_kind", ["transmission", "transmission-tcp"],
                         ids=["transmission-utp", "transmission-tcp"])
def test_magnet_from_a_transmission_seeder_that_finds_btfetch_first(start_btfetch, shared,
                                                                    seeder_kind):
    with lab_and_tracker({"seeder": (100, 50)}, points_at_btfetch=True) as lab:
        source = magnet_for(shared / "t.torrent")
        running = start_btfetch(source, shared / "out", runs_in=lab["btfetch"])
        running.wait_for_line()
        with lab_seeder(seeder_kind, shared / "t.torrent", shared / "seed", lab["seeder"],
                        lab.tracker.url):
            run = running.finish(timeout=90)
    assert_complete(run, shared)


@pytest.mark.parametrize("seeder_kind", ["transmission", "transmission-tcp"],
                         ids=["transmission-utp", "transmission-tcp"])
def test_torrent_file_from_a_seeder_on_a_builtin_tracker(start_btfetch, shared, seeder_kind):
    # A seedbox that has long announced to a tracker that is also on
    # btfetch's built-in list: the tracker names it to btfetch, which dials
    # it at once, and names btfetch to it at its next announce. Whichever
    # connection the pair keeps, the download must go through. transmission
    # neither dials nor serves a peer that a tracker's counts make out to be
    # a seed, so the lab tracker's counts must be right.
    entry = next(url for url in builtin_trackers() if url.startswith("udp://"))
    with lab_with_tracker({"tracker": (100, 100), "seeder": (100, 50), "btfetch": (100, 100)},
                          stands_in_for=[entry], log=shared / "tracker.log") as lab, \
            lab_seeder(seeder_kind, shared / "t.torrent", shared / "seed", lab["seeder"],
                       entry):
        tracker = lab.tracker
        info_hash = str(lt.torrent_info(str(shared / "t.torrent")).info_hash())
        wait_for_announce(tracker, info_hash, lab["seeder"].address)
        running = start_btfetch(shared / "t.torrent", shared / "out", runs_in=lab["btfetch"])
        run = running.finish(timeout=120)
    assert_complete(run, shared)
    assert ("udp", "announce", info_hash, lab["btfetch"].address) in tracker.contacts()


def wait_for_announce(tracker, info_hash, address, timeout=30):
    deadline = time.monotonic() + timeout
    while ("udp", "announce", info_hash, address) not in tracker.contacts():
        assert time.monotonic() < deadline, f"no announce from {address}: {tracker.contacts()}"
        time.sleep(0.1)


@pytest.fixture
def several_files(tmp_path):
    """A torrent of several files in tmp_path/seed/set, 256 KiB pieces."""
    top = tmp_path / "seed" / "set"
    for i, size in enumerate([9 * MiB, 5 * MiB + 3, 3 * MiB, 1]):
        write_random_file(top / f"{i}.bin", size)
    make_torrent(top, tmp_path / "t.torrent", piece_size=256 * 1024)
    return tmp_path


SWARMS = {
    "mixed": ["libtorrent", "aria2", "transmission-tcp", "rtorrent"],
    # Peers that speak TCP alone, which an engine dialling over uTP first
    # reaches only once each attempt has timed out.
    "tcp-only": ["aria2", "rtorrent", "transmission-tcp"],
}


@pytest.mark.parametrize("swarm, with_corrupt_peer", [
    ("mixed", False), ("mixed", True), ("tcp-only", False)],
    ids=["mixed", "mixed-with-corrupt-peer", "tcp-only"])
def test_swarm_of_several_implementations(start_btfetch, several_files, swarm, with_corrupt_peer):
    root = several_files
    total = sum(p.stat().st_size for p in (root / "seed" / "set").iterdir())
    nodes = {kind: (100, 20) for kind in SWARMS[swarm]} | {"liar": (100, 20)}
    with lab_and_tracker(nodes) as lab, contextlib.ExitStack() as running:
        seeders = {kind: running.enter_context(lab_seeder(kind, root / "t.torrent", root / "seed",
                                                          lab[kind], lab.tracker.url))
                   for kind in SWARMS[swarm]}
        if with_corrupt_peer:
            # Three garbage blocks spoil three pieces at most, each shared
            # with honest seeders (test_liars.py has liars without a limit).
            liar = running.enter_context(CorruptPeer(
                root / "t.torrent", connect=f"{lab['btfetch'].address}:6881", node=lab["liar"],
                blocks=3))
        run = fetch_in_lab(start_btfetch, lab, root, [s.peer for s in seeders.values()])
    assert_complete(run, root)
    # 20 Mbit/s seeders: none can have sent it all alone.
    assert 0 < seeders["rtorrent"].uploaded < total
    if "libtorrent" in seeders:
        assert 0 < seeders["libtorrent"].uploaded < total
    if with_corrupt_peer:
        assert liar.served > 0


def test_seeders_leaving_and_coming_back(start_btfetch, several_files):
    # TCP, so that a seeder's old connection ends with its process.
    root = several_files
    nodes = {"a": (100, 20), "b": (100, 20), "btfetch": (100, 100)}
    with Lab(nodes) as lab:
        def seeder(name):
            return Seeder(root / "t.torrent", root / "seed", node=lab[name], tcp_only=True,
                          connect=f"{lab['btfetch'].address}:6881")

        running = start_btfetch(root / "t.torrent", root / "out", runs_in=lab["btfetch"])
        with seeder("a"):
            running.wait_for_percent(above=20)
            with seeder("b"):
                running.wait_for_percent(above=40)
            # a, then a and b, then a alone; then b alone, then both to the end
            running.wait_for_percent(above=55)
        with seeder("b"):
            running.wait_for_percent(above=70)
            with seeder("a"):
                run = running.finish(timeout=90)
    assert_complete(run, root)


def test_partial_seeders_together_hold_it_all(start_btfetch, several_files):
    # Seeder i lacks every third piece, starting at piece i: none has the
    # whole, any two have it all.
    root = several_files
    info = lt.torrent_info(str(root / "t.torrent"))
    files, piece = info.files(), info.piece_length()
    whole = b"".join((root / "seed" / files.file_path(f)).read_bytes()
                     for f in range(files.num_files()))
    for i in range(3):
        holed = bytearray(whole)
        for p in range(i, info.num_pieces(), 3):
            end = min((p + 1) * piece, len(holed))
            holed[p * piece:end] = bytes(end - p * piece)
        for f in range(files.num_files()):
            path = root / f"part{i}" / files.file_path(f)
            path.parent.mkdir(parents=True, exist_ok=True)
            start = files.file_offset(f)
            path.write_bytes(holed[start:start + files.file_size(f)])
    nodes = {f"part{i}": (100, 20) for i in range(3)} | {"btfetch": (100, 100)}
    with Lab(nodes) as lab, contextlib.ExitStack() as running:
        seeders = [running.enter_context(Seeder(root / "t.torrent", root / f"part{i}",
                                                node=lab[f"part{i}"], partial=True))
                   for i in range(3)]
        run = fetch_in_lab(start_btfetch, lab, root, [s.peer for s in seeders])
    assert_complete(run, root)
    assert all(seeder.uploaded > 0 for seeder in seeders)
