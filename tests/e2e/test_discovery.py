"""How btfetch finds its peers, each way alone, in a lab where its built-in
tracker and DHT bootstrap names resolve to lab nodes and every other name
fails at once: a built-in tracker of each kind (UDP, HTTP, HTTPS), the DHT,
peer exchange and local discovery; and a private .torrent, which keeps its
own trackers. Unless a case says otherwise the source is a bare magnet: an
info-hash and nothing else, as users' magnets often are."""

import os

import libtorrent as lt
import pytest

from peers import (Lab, LabCertificates, Seeder, Tracker, assert_downloaded, builtin_trackers,
                   lab_with_dht, lab_with_tracker, magnet_for, make_torrent, tracker_hosts,
                   with_trackers, write_random_file)

pytestmark = pytest.mark.slow

MiB = 1024 * 1024
LINK = (100, 100)
# Trackers that a source names itself, one of each kind. btfetch announces
# to its built-in list in their place, and never contacts them, unless the
# torrent is private.
OWN_TRACKERS = ["http://tracker.example.org:6969/announce",
                "udp://tracker.example.org:6969/announce"]
# Hang guards only: each way finds the seeder within seconds.
FETCH_TIMEOUT = 120


def first_builtin(scheme):
    return next(url for url in builtin_trackers() if url.startswith(f"{scheme}://"))


@pytest.fixture
def content(tmp_path):
    write_random_file(tmp_path / "seed" / "found.bin", 8 * MiB + 3)
    make_torrent(tmp_path / "seed" / "found.bin", tmp_path / "t.torrent")
    return tmp_path


def info_hash(torrent):
    return str(lt.torrent_info(str(torrent)).info_hash())


def fetch(start_btfetch, lab, source, out, **start_args):
    return start_btfetch(source, out, runs_in=lab["btfetch"], **start_args).finish(FETCH_TIMEOUT)


def assert_fetched(run, root, out):
    assert_downloaded(run, out, root / "seed")


def trusting(certificates):
    """btfetch's environment, trusting the lab's authority through OpenSSL's
    standard variable."""
    return {**os.environ, "SSL_CERT_FILE": str(certificates.authority)}


@pytest.mark.parametrize("as_magnet", [True, False], ids=["magnet", "torrent-file"])
@pytest.mark.parametrize("kind", ["udp", "http", "https"])
def test_one_builtin_tracker_alone(start_btfetch, content, tmp_path, kind, as_magnet):
    # The source names trackers of its own, at a name the lab serves too:
    # they must hear nothing, as btfetch replaces a source's trackers.
    entry = first_builtin(kind)
    certificates = LabCertificates(tmp_path / "tls", tracker_hosts([entry])) if kind == "https" \
        else None
    own_torrent = with_trackers(content / "t.torrent", OWN_TRACKERS, tmp_path / "own.torrent")
    source = magnet_for(own_torrent) if as_magnet else own_torrent
    assert not as_magnet or source.count("&tr=") == len(OWN_TRACKERS)
    names = {host: "tracker" for host in tracker_hosts([entry])} | \
        {host: "own" for host in tracker_hosts(OWN_TRACKERS)}
    with Lab({"tracker": LINK, "own": LINK, "seeder": LINK, "btfetch": LINK},
             names=names) as lab, \
            Tracker.standing_in_for([entry], lab["tracker"], certificates=certificates,
                                    log=tmp_path / "builtin.log") as tracker, \
            Tracker.standing_in_for(OWN_TRACKERS, lab["own"], log=tmp_path / "own.log") as own, \
            Seeder(content / "t.torrent", content / "seed", node=lab["seeder"],
                   tracker_url=tracker.url):
        run = fetch(start_btfetch, lab, source, tmp_path / "out",
                    env=trusting(certificates) if certificates else None)
    assert_fetched(run, content, tmp_path / "out")
    contacts = tracker.contacts()
    # Announced, and told the tracker it left before the engine closed.
    for action in ("announce", "stopped"):
        assert (kind, action, info_hash(content / "t.torrent"), lab["btfetch"].address) \
            in contacts, contacts
    assert own.contacts() == []


def test_a_tracker_certificate_from_an_unknown_authority_is_refused(start_btfetch, content,
                                                                    tmp_path):
    # The same HTTPS entry, its certificate signed by an authority btfetch
    # is not told to trust: no announce may get through.
    entry = first_builtin("https")
    certificates = LabCertificates(tmp_path / "tls", tracker_hosts([entry]))
    with lab_with_tracker({"tracker": LINK, "seeder": LINK, "btfetch": LINK},
                          stands_in_for=[entry], certificates=certificates,
                          log=tmp_path / "builtin.log") as lab, \
            Seeder(content / "t.torrent", content / "seed", node=lab["seeder"],
                   tracker_url=lab.tracker.url):
        run = fetch(start_btfetch, lab, magnet_for(content / "t.torrent"), tmp_path / "out")
        contacts = lab.tracker.contacts()
    assert run.status == 249, run
    assert [c for c in contacts if c[0] == "https"] == []


@pytest.mark.parametrize("as_magnet", [True, False], ids=["magnet", "torrent-file"])
def test_the_dht_alone(start_btfetch, content, tmp_path, as_magnet):
    # A seeder in the DHT, and btfetch with no other way to it, starting
    # with an empty routing table as on a user's first run.
    torrent = content / "t.torrent"
    with lab_with_dht({"seeder": LINK, "btfetch": LINK}, tmp_path) as lab, \
            Seeder(torrent, content / "seed", node=lab["seeder"], dht=lab.dht.bootstrap):
        lab.dht.wait_for_announce(info_hash(torrent))
        run = fetch(start_btfetch, lab, magnet_for(torrent) if as_magnet else torrent,
                    tmp_path / "out")
    assert_fetched(run, content, tmp_path / "out")


def holed_copy(root, dest, keep):
    """A copy of the single-file content at dest whose pieces are zero but
    where keep(piece index) holds."""
    info = lt.torrent_info(str(root / "t.torrent"))
    piece, name = info.piece_length(), info.files().file_path(0)
    data = bytearray((root / "seed" / name).read_bytes())
    for p in range(info.num_pieces()):
        if not keep(p):
            end = min((p + 1) * piece, len(data))
            data[p * piece:end] = bytes(end - p * piece)
    (dest / name).parent.mkdir(parents=True, exist_ok=True)
    (dest / name).write_bytes(data)
    return dest


# A peer still downloading, slowly both ways: btfetch still wants its
# pieces when its first peer-exchange message goes out.
LEECHER_RATE = 64 * 1024


def test_peer_exchange_alone(start_btfetch, content, tmp_path):
    # The magnet names a peer that has half the content and is downloading
    # the rest from the one seeder. The seeder sends no peer exchange and
    # dials no one, so btfetch can only learn of it from the other peer's
    # messages.
    torrent = content / "t.torrent"
    half = holed_copy(content, tmp_path / "half", keep=lambda p: p % 2 == 0)
    with Lab({"seeder": LINK, "leecher": LINK, "btfetch": LINK}, names={}) as lab, \
            Seeder(torrent, content / "seed", node=lab["seeder"], no_pex=True) as seeder:
        with Seeder(torrent, half, node=lab["leecher"], leech=LEECHER_RATE,
                    upload_limit=LEECHER_RATE, connect=seeder.peer) as leecher:
            run = fetch(start_btfetch, lab, magnet_for(torrent, peers=[leecher.peer]),
                        tmp_path / "out")
    assert_fetched(run, content, tmp_path / "out")
    # More than the leecher can have taken from it at its rate.
    assert seeder.uploaded > (content / "seed" / "found.bin").stat().st_size // 4


def test_local_discovery_alone(start_btfetch, content, tmp_path):
    torrent = content / "t.torrent"
    with Lab({"seeder": LINK, "btfetch": LINK}, names={}, multicast=True) as lab, \
            Seeder(torrent, content / "seed", node=lab["seeder"], lsd=True):
        run = fetch(start_btfetch, lab, magnet_for(torrent), tmp_path / "out")
    assert_fetched(run, content, tmp_path / "out")


def test_a_private_torrent_keeps_its_own_tracker_and_stays_off_the_builtin_ones(
        start_btfetch, tmp_path):
    # A private tracker's URL carries the member's passkey. Every built-in
    # tracker is served, HTTPS included and trusted, so that any announce
    # to them would be seen.
    passkey = "5f0c3a9e1b7d4c2a8e6f0b1d3c5a7e9f"
    private_url = f"http://private.example.net:6969/{passkey}/announce"
    write_random_file(tmp_path / "seed" / "members.bin", 4 * MiB + 5)
    torrent = tmp_path / "private.torrent"
    make_torrent(tmp_path / "seed" / "members.bin", torrent, trackers=[private_url], private=True)
    builtin = builtin_trackers()
    certificates = LabCertificates(tmp_path / "tls", tracker_hosts(builtin))
    names = {host: "builtin" for host in tracker_hosts(builtin)} | \
        {host: "private" for host in tracker_hosts([private_url])}
    with Lab({"builtin": LINK, "private": LINK, "seeder": LINK, "btfetch": LINK},
             names=names) as lab, \
            Tracker.standing_in_for(builtin, lab["builtin"], certificates=certificates,
                                    log=tmp_path / "builtin.log") as stand_in, \
            Tracker.standing_in_for([private_url], lab["private"],
                                    log=tmp_path / "private.log") as private:
        seeder_url = private_url.replace("private.example.net", lab["private"].address)
        with Seeder(torrent, tmp_path / "seed", node=lab["seeder"], tracker_url=seeder_url):
            run = fetch(start_btfetch, lab, torrent, tmp_path / "out",
                        env=trusting(certificates))
    assert_fetched(run, tmp_path, tmp_path / "out")
    assert ("http", "announce", info_hash(torrent), lab["btfetch"].address) in private.contacts()
    assert stand_in.contacts() == []
