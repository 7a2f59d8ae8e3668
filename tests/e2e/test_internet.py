"""btfetch on a lab that looks like the internet users have: links with
round-trip delay, and home routers with NAT, a firewall and port mapping.
Its built-in tracker names resolve to the lab's tracker, every other name
fails at once."""

import time

import libtorrent as lt
import pytest

from peers import (HomeRouter, Seeder, assert_downloaded, builtin_trackers, lab_seeder,
                   lab_with_dht, lab_with_tracker, magnet_for, make_torrent, write_random_file)

pytestmark = pytest.mark.slow

MiB = 1024 * 1024
LINK = (100, 100)
ENTRY = next(url for url in builtin_trackers() if url.startswith("udp://"))
# btfetch's listening port (its first choice).
BTFETCH_PORT = 6881
# Hang guards only.
FETCH_TIMEOUT = 150

NO_PORT_MAPPING = HomeRouter(upnp=False, natpmp=False)
PORT_MAPPING = {"upnp": HomeRouter(upnp=True, natpmp=False),
                "natpmp": HomeRouter(upnp=False, natpmp=True)}


@pytest.fixture
def content(tmp_path):
    write_random_file(tmp_path / "seed" / "net.bin", 8 * MiB + 5)
    make_torrent(tmp_path / "seed" / "net.bin", tmp_path / "t.torrent")
    return tmp_path


def internet(root, nodes, **lab_args):
    """A Lab of nodes with "tracker", standing in for btfetch's first UDP
    tracker; yields the lab."""
    return lab_with_tracker({"tracker": LINK} | nodes, stands_in_for=[ENTRY],
                            log=root / "tracker.log", **lab_args)


def announced_from(lab, address):
    """Whether the lab's tracker has had an announce from address."""
    return any(contact[1] == "announce" and contact[3] == address
               for contact in lab.tracker.contacts())


def btfetch_mappings(lab):
    """The (protocol, port) mappings the home router holds for btfetch's port."""
    return {(protocol, port) for protocol, port, address, lan_port in lab["home"].port_mappings()
            if address == lab["btfetch"].address and lan_port == BTFETCH_PORT}


@pytest.mark.parametrize("mapping", PORT_MAPPING)
def test_behind_a_router_that_maps_its_port_a_seeder_behind_nat_dials_in(
        start_btfetch, content, mapping):
    # The only seeder sits behind a router of its own that forwards nothing,
    # and joins once btfetch has announced: the download can come only over
    # a connection the seeder dials to btfetch's mapped port, which it learns
    # from the tracker. The router holds btfetch's mapping while it runs,
    # and not after.
    mapped = {(protocol, BTFETCH_PORT) for protocol in ("tcp", "udp")}
    with internet(content, {"home": LINK, "far": LINK},
                  routers={"home": PORT_MAPPING[mapping], "far": NO_PORT_MAPPING},
                  behind={"btfetch": "home", "seeder": "far"}) as lab:
        home = lab["home"]
        running = start_btfetch(content / "t.torrent", content / "out", runs_in=lab["btfetch"])
        running.wait_until(lambda: btfetch_mappings(lab) == mapped,
                           "btfetch's port mapped for TCP and UDP", timeout=30)
        held_while_running = btfetch_mappings(lab)
        running.wait_until(lambda: announced_from(lab, home.address), "btfetch's announce",
                           timeout=30)
        with Seeder(content / "t.torrent", content / "seed", node=lab["seeder"],
                    tracker_url=ENTRY):
            run = running.finish(timeout=FETCH_TIMEOUT)
        left_after_exit = home.port_mappings()
        forwarded_by_far = lab["far"].port_mappings()
    assert_downloaded(run, content / "out", content / "seed")
    assert held_while_running == mapped
    assert left_after_exit == set()
    assert forwarded_by_far == set()


def test_a_seeder_behind_nat_that_dials_in_while_btfetch_dials_its_address_is_kept(
        start_btfetch, content):
    # The seeder sits behind a router that forwards nothing and advertises
    # port 6882, above btfetch's. btfetch learns that address from the
    # tracker and dials it, in vain; the seeder meanwhile dials btfetch's
    # mapped port. The seeder's connection is the only way to the data.
    with internet(content, {"home": LINK, "far": LINK},
                  routers={"home": PORT_MAPPING["upnp"], "far": NO_PORT_MAPPING},
                  behind={"btfetch": "home", "seeder": "far"}) as lab:
        home, far, seeder_node = lab["home"], lab["far"], lab["seeder"]
        # Its dials are held back until btfetch has its address and is
        # dialling it.
        seeder_node.nft(f"""table inet gate {{
  chain out {{
    type filter hook output priority 0; policy accept;
    ip daddr {home.address} drop
  }}
}}
""")
        with Seeder(content / "t.torrent", content / "seed", node=seeder_node, port=6882,
                    tracker_url=ENTRY, connect=f"{home.address}:{BTFETCH_PORT}",
                    peer_log=content / "seeder.log"):
            running = start_btfetch(content / "t.torrent", content / "out", runs_in=lab["btfetch"])
            running.wait_until(lambda: announced_from(lab, far.address), "the seeder's announce",
                               timeout=30)
            running.wait_until(lambda: announced_from(lab, home.address), "btfetch's announce",
                               timeout=30)
            running.wait_until(lambda: btfetch_mappings(lab), "btfetch's port mapped",
                               timeout=30)
            time.sleep(1)
            opened = time.monotonic()
            seeder_node.nft("delete table inet gate\n")
            run = running.finish(timeout=FETCH_TIMEOUT)
    assert_downloaded(run, content / "out", content / "seed")
    # The seeder's first connection that got through is the one kept, and it
    # carried the download. (Closed, the seeder would have come in again
    # once btfetch gave up its dial.) The seeder dials again whenever it has
    # no peer, so a connection may follow once btfetch has everything and
    # before it has exited; it carries nothing.
    connections = (content / "seeder.log").read_text().split(">>> COMPLETED")[1:]
    pieces_sent = [c.count("==> PIECE") for c in connections]
    assert pieces_sent[:1] > [0] and not any(pieces_sent[1:]), \
        f"pieces the seeder sent over each connection that got through: {pieces_sent}"
    assert running.start + run.output_closed - opened < 10, run.lines


def test_two_peers_behind_nat_that_forwards_nothing_meet_through_a_third(start_btfetch,
                                                                        content):
    # btfetch and the only seeder each sit behind a router that maps no
    # port, and learn each other's address from the tracker; both reach a
    # third peer, which has nothing of the torrent and fetches slowly. Only
    # UDP gets through both NATs: dials from each side's listening port
    # that cross (the seeder dials btfetch's address too), or the engine's
    # hole punching (ut_holepunch), in which the third peer has both dial
    # at once. Over TCP neither gets through. The seeder learns btfetch's
    # listening port from the third peer's first peer exchange, which names
    # only peers through their handshakes; the next comes a minute later.
    with internet(content, {"home": LINK, "far": LINK, "introducer": LINK},
                  routers={"home": NO_PORT_MAPPING, "far": NO_PORT_MAPPING},
                  behind={"btfetch": "home", "seeder": "far"}) as lab, \
            Seeder(content / "t.torrent", content / "nothing", node=lab["introducer"],
                   tracker_url=ENTRY, leech=1000), \
            Seeder(content / "t.torrent", content / "seed", node=lab["seeder"],
                   tracker_url=ENTRY):
        lab["btfetch"].count_transports_from(lab["far"].address)
        run = start_btfetch(content / "t.torrent", content / "out",
                            runs_in=lab["btfetch"]).finish(timeout=FETCH_TIMEOUT)
        _, over_udp = lab["btfetch"].transport_arrivals()
    assert_downloaded(run, content / "out", content / "seed")
    assert over_udp > 8 * MiB


# What a seeder takes: whether btfetch's dials reach it over uTP, and the
# transport that carries the download.
SEEDER_TRANSPORTS = {"tcp-and-utp": (False, "tcp"), "tcp-only": (False, "tcp"),
                     "utp-only": (True, "udp")}


@pytest.mark.parametrize("seeder_takes", SEEDER_TRANSPORTS)
def test_btfetch_dials_over_tcp_first_and_over_utp_a_seeder_that_takes_nothing_else(
        start_btfetch, content, seeder_takes):
    over_utp, carried_by = SEEDER_TRANSPORTS[seeder_takes]
    with internet(content, {"seeder": LINK, "btfetch": LINK}) as lab:
        seeder_node, btfetch_node = lab["seeder"], lab["btfetch"]
        seeder_node.count_transports_from(btfetch_node.address)
        btfetch_node.count_transports_from(seeder_node.address)
        with Seeder(content / "t.torrent", content / "seed", node=seeder_node, tracker_url=ENTRY,
                    tcp_only=seeder_takes == "tcp-only", utp_only=seeder_takes == "utp-only"):
            run = start_btfetch(content / "t.torrent", content / "out",
                                runs_in=btfetch_node).finish(timeout=FETCH_TIMEOUT)
        dialled_tcp, dialled_utp = seeder_node.transport_arrivals()[0], seeder_node.utp_arrivals()
        received_tcp, received_udp = btfetch_node.transport_arrivals()
    assert_downloaded(run, content / "out", content / "seed")
    assert dialled_tcp > 0
    assert (dialled_utp > 0) == over_utp, (dialled_tcp, dialled_utp)
    received = {"tcp": received_tcp, "udp": received_udp}
    assert received[carried_by] > 8 * MiB, received


@pytest.mark.parametrize("transport", ["utp", "tcp"])
def test_behind_a_router_with_no_port_mapping_btfetch_dials_out(start_btfetch, content,
                                                                transport):
    with internet(content, {"home": LINK, "seeder": LINK}, routers={"home": NO_PORT_MAPPING},
                  behind={"btfetch": "home"}) as lab, \
            Seeder(content / "t.torrent", content / "seed", node=lab["seeder"], tracker_url=ENTRY,
                   utp_only=transport == "utp", tcp_only=transport == "tcp"):
        run = start_btfetch(content / "t.torrent", content / "out",
                            runs_in=lab["btfetch"]).finish(timeout=FETCH_TIMEOUT)
    assert_downloaded(run, content / "out", content / "seed")


@pytest.mark.parametrize("seeder_kind", ["libtorrent", "aria2"],
                         ids=["libtorrent-utp-and-tcp", "aria2-tcp"])
def test_a_seeder_100_ms_away(start_btfetch, content, seeder_kind):
    # libtorrent takes both transports; aria2 TCP alone.
    with internet(content, {"seeder": LINK, "btfetch": LINK}, round_trip_ms=100) as lab, \
            lab_seeder(seeder_kind, content / "t.torrent", content / "seed", lab["seeder"],
                       lab.tracker.url) as seeder:
        source = magnet_for(content / "t.torrent", peers=[seeder.peer])
        run = start_btfetch(source, content / "out",
                            runs_in=lab["btfetch"]).finish(timeout=FETCH_TIMEOUT)
    assert_downloaded(run, content / "out", content / "seed")


def test_a_bare_magnet_through_a_cold_dht_50_ms_apart(start_btfetch, content):
    torrent = content / "t.torrent"
    with lab_with_dht({"seeder": LINK, "btfetch": LINK}, content, round_trip_ms=50) as lab, \
            Seeder(torrent, content / "seed", node=lab["seeder"], dht=lab.dht.bootstrap):
        lab.dht.wait_for_announce(str(lt.torrent_info(str(torrent)).info_hash()))
        run = start_btfetch(magnet_for(torrent), content / "out",
                            runs_in=lab["btfetch"]).finish(timeout=FETCH_TIMEOUT)
    assert_downloaded(run, content / "out", content / "seed")
