"""A small HTTP tracker for the tests and the benchmark.

Answers every announce with the peers that announced the same info-hash
(their source address and the port they gave) plus any --always peers, as a
compact list. btfetch never announces to a torrent's own trackers, so
--always is how the other peers learn where it listens. Prints
"ready PORT" once it listens, then serves until it is terminated.
"""

import argparse
import http.server
import signal
import socket
import sys
import urllib.parse


def compact(host, port):
    return socket.inet_aton(host) + int(port).to_bytes(2, "big")


def bencoded_peers(peers):
    blob = b"".join(peers)
    return b"d8:intervali5e12:min intervali1e5:peers" + str(len(blob)).encode() + b":" + blob + b"e"


def bencoded_failure(reason):
    return b"d14:failure reason" + str(len(reason)).encode() + b":" + reason.encode() + b"e"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--always", action="append", default=[], metavar="HOST:PORT",
                        help="a peer to name in every answer")
    args = parser.parse_args()
    always = [compact(*peer.rsplit(":", 1)) for peer in args.always]
    swarms = {}  # info-hash -> {compact peer}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            # Latin-1 maps each escaped byte of the info-hash to one character.
            query = {key: values[0].encode("latin-1") for key, values in urllib.parse.parse_qs(
                url.query, keep_blank_values=True, encoding="latin-1").items()}
            info_hash = query.get("info_hash", b"")
            port = query.get("port", b"")
            if url.path != "/announce" or len(info_hash) != 20 or not port.isdigit():
                body = bencoded_failure("not an announce")
            else:
                me = compact(self.client_address[0], int(port))
                swarm = swarms.setdefault(info_hash, set())
                if query.get("event") == b"stopped":
                    swarm.discard(me)
                else:
                    swarm.add(me)
                body = bencoded_peers([p for p in swarm if p != me] + always)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer((args.address, args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
