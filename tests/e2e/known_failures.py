"""Faults of the engine, by version, or of the peers it meets, that a test
may meet now and then.

A case marked with one of these is reported as a known failure when the
fault occurs (or as passing unexpectedly when it does not), never skipped."""

import libtorrent as lt
import pytest

ENGINE = tuple(map(int, lt.__version__.split(".")[:3]))

# Now and then a connection from a seeder is closed by btfetch's side right
# after the encrypted handshake, before the BitTorrent one, at any moment of
# the run; not yet explained. With Debian 12's engine that is rare (about one
# attempt in 70) and a second try covers it; with Debian 13's, about one uTP
# attempt in 20 is lost.
UTP_DIAL_IN_ON_NEWER_ENGINE = pytest.mark.xfail(
    ENGINE >= (2, 0, 9),
    reason="this engine version at times closes a uTP connection after the encrypted handshake",
    strict=False)

# Debian 12's engine (2.0.8) now and then stops a sound hybrid (v1+v2)
# torrent that came as a magnet, mid-download, with a torrent error
# "v1 and v2 hashes do not describe the same data" (torrent_inconsistent_hashes),
# which btfetch reports as 250. Its successor tightened how it checks that the
# two sets of hashes agree; 2.0.11 has never shown it here.
HYBRID_MAGNET_ON_OLDER_ENGINE = pytest.mark.xfail(
    ENGINE < (2, 0, 9),
    reason="this engine version at times fails a sound hybrid torrent fetched from a magnet",
    strict=False)

# A download over uTP from a transmission 3.00 seeder at times stalls
# part-way: transmission's uTP layer acknowledges btfetch's requests, and
# transmission sends no more data, with every packet acknowledged and both
# windows open. The download resumes about 85 s later, past some tests'
# time limits. Seen with both engines.
TRANSMISSION_UTP_STALL = pytest.mark.xfail(
    reason="a transmission seeder may stop sending over uTP part-way", strict=False)
