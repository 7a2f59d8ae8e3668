"""A small tracker for the tests and the benchmark.

Speaks HTTP on --port and on every --also-http port, HTTPS on every --https
port (with --cert and --key), and the UDP tracker protocol (BEP 15) on every
--udp port, all with one swarm table. Any path that ends in /announce is an
announce, so that a private tracker's URL with a passkey in it works. Answers
every announce with the peers that announced the same info-hash (their
source address and the port they gave) plus any --always peers, as a
compact list; over UDP, with the counts of complete and incomplete peers
among them, as real trackers give them (--always peers count as
incomplete), since clients such as transmission take those counts to mark
the peers named as seeds, and a seed has nothing to send a seed. btfetch
never announces to a torrent's own trackers, so --always is how the other
peers learn where it listens. Prints
"ready PORT" (the --port one) once everything listens, then serves until
it is terminated. With --log, it writes a line for every request that
reaches it, as it arrives: "PROTOCOL ACTION INFO-HASH ADDRESS", the action
"stopped" for an announce of that event, the info-hash in hex or "-" where
there is none, and the sender's address. With --completions, it writes
"ADDRESS SECONDS" for every announce of the event "completed", the time on
the monotonic clock, which every namespace shares: when the peer's engine
finished.
"""

import argparse
import http.server
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

# BEP 15: the constant of a connect request, and the actions.
UDP_PROTOCOL_ID = 0x41727101980
CONNECT, ANNOUNCE, SCRAPE, ERROR = 0, 1, 2, 3
UDP_EVENT_COMPLETED = 1
UDP_EVENT_STOPPED = 3
ANNOUNCE_INTERVAL = 5  # seconds: short, so that peers come to know each other quickly


def compact(host, port):
    return socket.inet_aton(host) + int(port).to_bytes(2, "big")


def bencoded_peers(peers):
    blob = b"".join(peers)
    return (b"d8:intervali%de12:min intervali1e5:peers" % ANNOUNCE_INTERVAL
            + str(len(blob)).encode() + b":" + blob + b"e")


def bencoded_failure(reason):
    return b"d14:failure reason" + str(len(reason)).encode() + b":" + reason.encode() + b"e"


class Swarms:
    """info-hash -> the compact peers that announced it, for every server;
    and the log of contacts."""

    def __init__(self, always, log=None, completions=None):
        self.always = always
        self.lock = threading.Lock()
        self.swarms = {}
        self.log = log
        self.completions = completions

    def completed(self, address):
        """Notes, on the monotonic clock that every namespace shares, an
        announce of the event "completed": the peer's engine has finished."""
        if self.completions:
            with self.lock:
                self.completions.write(f"{address} {time.monotonic():.6f}\n")

    def contact(self, protocol, action, info_hash, address):
        if self.log:
            with self.lock:
                self.log.write(f"{protocol} {action} {info_hash.hex() if info_hash else '-'} "
                               f"{address}\n")

    def announce(self, info_hash, peer, stopped, complete=False):
        """Records or drops peer, complete or not; returns the peers to name
        to it and how many of them are complete."""
        with self.lock:
            swarm = self.swarms.setdefault(info_hash, {})
            if stopped:
                swarm.pop(peer, None)
            else:
                swarm[peer] = complete
            others = [p for p in swarm if p != peer]
            return others + self.always, sum(swarm[p] for p in others)


def http_server(address, port, swarms, tls=None):
    protocol = "https" if tls else "http"

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            # Latin-1 maps each escaped byte of the info-hash to one character.
            query = {key: values[0].encode("latin-1") for key, values in urllib.parse.parse_qs(
                url.query, keep_blank_values=True, encoding="latin-1").items()}
            info_hash = query.get("info_hash", b"")
            port = query.get("port", b"")
            action = url.path.rsplit("/", 1)[-1] or "-"
            if query.get("event") == b"stopped":
                action = "stopped"
            swarms.contact(protocol, action, info_hash or None, self.client_address[0])
            if query.get("event") == b"completed":
                swarms.completed(self.client_address[0])
            if not url.path.endswith("/announce") or len(info_hash) != 20 or not port.isdigit():
                body = bencoded_failure("not an announce")
            else:
                peers, _ = swarms.announce(
                    info_hash, compact(self.client_address[0], int(port)),
                    query.get("event") == b"stopped", query.get("left") == b"0")
                body = bencoded_peers(peers)
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((address, port), Handler)
    if tls:
        # The handshake happens in the request's own thread, not in accept().
        server.socket = tls.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    return server


def udp_answer(packet, source, swarms, connection_id):
    """The answer to one BEP 15 datagram, or None for one to ignore."""
    if len(packet) < 16:
        return None
    first, action, transaction = struct.unpack_from(">QII", packet)
    stopped = action == ANNOUNCE and len(packet) >= 84 \
        and struct.unpack_from(">I", packet, 80)[0] == UDP_EVENT_STOPPED
    swarms.contact("udp", "stopped" if stopped else {
        CONNECT: "connect", ANNOUNCE: "announce", SCRAPE: "scrape"}.get(action, str(action)),
        packet[16:36] if action == ANNOUNCE and len(packet) >= 36 else None, source[0])
    if action == CONNECT:
        if first != UDP_PROTOCOL_ID:
            return None
        return struct.pack(">IIQ", CONNECT, transaction, connection_id)
    if first != connection_id:
        return struct.pack(">II", ERROR, transaction) + b"unknown connection id"
    if action == ANNOUNCE and len(packet) >= 98:
        info_hash = packet[16:36]
        left, = struct.unpack_from(">Q", packet, 64)
        event, = struct.unpack_from(">I", packet, 80)
        port, = struct.unpack_from(">H", packet, 96)
        if event == UDP_EVENT_COMPLETED:
            swarms.completed(source[0])
        peers, seeders = swarms.announce(info_hash, compact(source[0], port),
                                         event == UDP_EVENT_STOPPED, left == 0)
        return struct.pack(">IIIII", ANNOUNCE, transaction, ANNOUNCE_INTERVAL,
                           len(peers) - seeders, seeders) + b"".join(peers)
    if action == SCRAPE:
        hashes = (len(packet) - 16) // 20
        return struct.pack(">II", SCRAPE, transaction) + bytes(12 * hashes)
    return struct.pack(">II", ERROR, transaction) + b"not understood"


def serve_udp(sock, swarms):
    # One connection id for everyone: this tracker only runs in test labs.
    connection_id = int.from_bytes(os.urandom(8), "big")
    while True:
        packet, source = sock.recvfrom(2048)
        answer = udp_answer(packet, source, swarms, connection_id)
        if answer is not None:
            sock.sendto(answer, source)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="the HTTP port to print")
    parser.add_argument("--also-http", type=int, action="append", default=[], metavar="PORT")
    parser.add_argument("--udp", type=int, action="append", default=[], metavar="PORT")
    parser.add_argument("--https", type=int, action="append", default=[], metavar="PORT")
    parser.add_argument("--cert", help="the HTTPS ports' certificate chain (PEM)")
    parser.add_argument("--key", help="its private key (PEM)")
    parser.add_argument("--log", help="file to write every contact to")
    parser.add_argument("--completions", help="file to write each 'completed' announce to, "
                                              "as ADDRESS MONOTONIC_SECONDS")
    parser.add_argument("--always", action="append", default=[], metavar="HOST:PORT",
                        help="a peer to name in every answer")
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1) if args.log else None
    completions = open(args.completions, "a", buffering=1) if args.completions else None
    swarms = Swarms([compact(*peer.rsplit(":", 1)) for peer in args.always], log, completions)

    servers = [http_server(args.address, port, swarms) for port in [args.port, *args.also_http]]
    if args.https:
        if not (args.cert and args.key):
            parser.error("--https needs --cert and --key")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
        servers += [http_server(args.address, port, swarms, tls) for port in args.https]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    for port in args.udp:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.address, port))
        threading.Thread(target=serve_udp, args=(sock, swarms), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", servers[0].server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
