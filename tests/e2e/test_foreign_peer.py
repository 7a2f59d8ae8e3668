"""Downloads from aria2, a client that shares no code with btfetch's engine."""

import http.server
import socket
import threading

import pytest

from localpeers import Aria2Seeder, magnet_for, make_torrent, tree_bytes, write_random_file

MiB = 1024 * 1024


class PointingTracker(http.server.ThreadingHTTPServer):
    """An HTTP tracker that answers every announce with one peer: btfetch's
    listening port. btfetch itself never announces here (it replaces a
    torrent's trackers), so this is how aria2 learns where to connect."""

    def __init__(self):
        peer = socket.inet_aton("127.0.0.1") + (6881).to_bytes(2, "big")
        body = b"d8:intervali1e5:peers6:" + peer + b"e"

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}/announce"
        threading.Thread(target=self.serve_forever, daemon=True).start()


@pytest.fixture
def shared(tmp_path):
    top = tmp_path / "seed" / "pack"
    write_random_file(top / "a.bin", 3 * MiB)
    write_random_file(top / "b" / "c.bin", 500_000)
    return tmp_path


def test_magnet_from_aria2(btfetch, shared):
    make_torrent(shared / "seed" / "pack", shared / "t.torrent", v1_only=True)
    with Aria2Seeder(shared / "t.torrent", shared / "seed", port=6990) as aria2:
        run = btfetch(magnet_for(shared / "t.torrent", peers=[aria2.peer]), shared / "out")
    assert (run.status, run.stderr) == (0, b""), run
    assert run.lines[-1].startswith("Progress: 100% ")
    assert tree_bytes(shared / "out") == tree_bytes(shared / "seed")


def test_torrent_file_from_aria2(start_btfetch, shared):
    tracker = PointingTracker()
    try:
        make_torrent(shared / "seed" / "pack", shared / "t.torrent", trackers=[tracker.url],
                     v1_only=True)
        running = start_btfetch(shared / "t.torrent", shared / "out")
        with Aria2Seeder(shared / "t.torrent", shared / "seed", port=6990):
            run = running.finish(timeout=60)
    finally:
        tracker.shutdown()
        tracker.server_close()
    assert (run.status, run.stderr) == (0, b""), run
    assert run.lines[-1].startswith("Progress: 100% ")
    assert tree_bytes(shared / "out") == tree_bytes(shared / "seed")
