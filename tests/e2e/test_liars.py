"""A peer that answers every request with garbage, among honest seeders:
btfetch finishes with the right bytes and keeps every honest seeder. The
engine alone bans honest seeders that shared a spoiled piece with the liar
(liar_policy.hpp says why), and with every seeder banned a run would wait
for ever."""

import contextlib

import pytest

from peers import CorruptPeer, Lab, Seeder, assert_downloaded, magnet_for, make_torrent, \
    write_random_file

pytestmark = pytest.mark.slow

MiB = 1024 * 1024
HONEST_LINK = (20, 20)
LIAR_LINK = (100, 100)
LIAR_PORT = 6999
# A slow liar: 32 KiB/s.
SLOW = 32 * 1024
# Hang guard only.
FETCH_TIMEOUT = 180

# name: (honest seeders, piece size, the liar named in the magnet (else it
# dials btfetch 3 s in), the liar's rate cap or 0)
CASES = {
    "late-liar-2-seeders-1MiB": (2, MiB, False, 0),
    "named-liar-2-seeders-256KiB": (2, 256 * 1024, True, 0),
    "slow-named-liar-2-seeders-256KiB": (2, 256 * 1024, True, SLOW),
    "late-liar-4-seeders-1MiB": (4, MiB, False, 0),
}


@pytest.mark.parametrize("case", CASES)
def test_a_liar_among_honest_seeders_takes_none_of_them_down(start_btfetch, tmp_path, case):
    honest, piece_size, named, rate = CASES[case]
    write_random_file(tmp_path / "seed" / "big.bin", 64 * MiB + 7)
    make_torrent(tmp_path / "seed" / "big.bin", tmp_path / "t.torrent", piece_size=piece_size)
    nodes = {f"seeder{i}": HONEST_LINK for i in range(honest)}
    with Lab(nodes | {"liar": LIAR_LINK, "btfetch": (100, 100)}, names={}) as lab, \
            contextlib.ExitStack() as running:
        seeders = [running.enter_context(Seeder(tmp_path / "t.torrent", tmp_path / "seed",
                                                node=lab[name]))
                   for name in nodes]
        liar = running.enter_context(CorruptPeer(
            tmp_path / "t.torrent", node=lab["liar"], rate=rate,
            listen=LIAR_PORT if named else None,
            connect=None if named else f"{lab['btfetch'].address}:6881",
            after=0 if named else 3))
        peers = [s.peer for s in seeders] + ([liar.peer] if named else [])
        run = start_btfetch(magnet_for(tmp_path / "t.torrent", peers=peers), tmp_path / "out",
                            runs_in=lab["btfetch"]).finish(timeout=FETCH_TIMEOUT)
        running.close()
    assert_downloaded(run, tmp_path / "out", tmp_path / "seed")
    assert liar.served > 0
    # Every honest seeder delivered its share, after the liar's garbage too:
    # none of them was lost.
    total = 64 * MiB
    for seeder in seeders:
        assert seeder.uploaded > total // (3 * honest), [s.uploaded for s in seeders]
