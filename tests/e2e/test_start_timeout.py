"""A torrent that never starts ends after a minute."""

import re

TIMEOUT_LINE = "Error: 超时未开始下载"


def test_magnet_without_peers_times_out(btfetch, tmp_path):
    # No seeder runs here: nobody can supply this torrent's metadata.
    run = btfetch("magnet:?xt=urn:btih:" + "5" * 40, tmp_path / "out", timeout=90)
    assert run.status == 249
    assert run.stderr == b""
    *status, last = run.lines
    assert last == TIMEOUT_LINE
    assert all(re.fullmatch(r"Progress: 0% Speed: \d+ KB/s", line) for line in status), status
    # The first cycle more than 60 whole seconds after the start still prints
    # and sleeps: 61 or 62 status lines, the run just over a minute.
    assert 60 <= len(status) <= 63, len(status)
    assert 60.0 < run.seconds < 66.0, run.seconds
