"""A seeder of one single-file torrent, written by hand for the faults
that real clients show now and then.

It takes TCP connections on --address:--port, and with --connect also
dials the downloader over uTP from that same address and port, so a
downloader that dials it back over TCP reaches it there. With
--stall-after it goes silent over uTP part-way, as some seedboxes' uTP
layers do: it keeps the connection alive, acknowledges every packet and
sends keep-alives, but answers no more requests once it has sent that many
bytes of blocks over uTP; over TCP it serves every request. With
--unchoke-after it unchokes each connection only that many seconds after
the connection came, as clients do at their next rechoke, and leaves
requests made before that unanswered.

Speaks the plain peer wire protocol only: no encryption, no extensions.
Prints "ready" once listening, "stalled" when it first leaves a request
unanswered over uTP, and, when terminated, "served UTP_BYTES TCP_BYTES
CONNECTIONS": the block bytes it sent over each, and the connections that
got through the BitTorrent handshake (an encrypted dial, which it cannot
take, is none).

A minimal uTP (BEP 29): no congestion control beyond a fixed window, and
out-of-order packets are dropped for the sender to resend; enough for a
lab link that loses nothing."""

import argparse
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

import libtorrent as lt

PROTOCOL = b"\x13BitTorrent protocol"
UNCHOKE, BITFIELD, REQUEST, PIECE = 1, 5, 6, 7
ST_DATA, ST_FIN, ST_STATE, ST_RESET, ST_SYN = range(5)
HEADER = struct.Struct(">BBHIIIHH")
PAYLOAD = 1200  # bytes of stream per uTP packet
WINDOW = 256 * 1024  # bytes in flight at most
RECEIVE_WINDOW = 1024 * 1024
RESEND_SECONDS = 1.0
KEEP_ALIVE_SECONDS = 10

served = {"utp": 0, "tcp": 0}
connections = 0
unchoke_after = 0.0
lock = threading.Lock()


def message(kind, payload=b""):
    return struct.pack(">IB", 1 + len(payload), kind) + payload


class Torrent:
    def __init__(self, torrent_path, data_dir):
        info = lt.torrent_info(torrent_path)
        if info.num_files() != 1:
            sys.exit("handmade_seeder: single-file torrents only")
        self.info_hash = info.info_hashes().v1.to_bytes()
        self.piece_length = info.piece_length()
        self.path = os.path.join(data_dir, info.files().file_path(0))
        bits = bytearray((info.num_pieces() + 7) // 8)
        for i in range(info.num_pieces()):
            bits[i // 8] |= 0x80 >> (i % 8)
        self.bitfield = bytes(bits)

    def block(self, index, begin, size):
        with open(self.path, "rb") as f:
            f.seek(index * self.piece_length + begin)
            return f.read(size)

    def greeting(self):
        """The handshake and bitfield, and the unchoke unless it is to
        wait."""
        hello = (PROTOCOL + bytes(8) + self.info_hash + b"-XS0001-" + os.urandom(12)
                 + message(BITFIELD, self.bitfield))
        return hello if unchoke_after else hello + message(UNCHOKE)


class Wire:
    """The peer wire protocol over a byte stream: takes what arrives,
    returns what to send back."""

    def __init__(self, torrent, transport, answers_until):
        self.torrent = torrent
        self.transport = transport
        self.answers_until = answers_until  # block bytes to send at most
        self.buffer = b""
        self.shook_hands = False
        self.stalled = False
        self.came_at = time.monotonic()
        self.unchoked = not unchoke_after

    def unchoke_when_due(self):
        """The unchoke, once it is due and not yet sent."""
        if self.unchoked or time.monotonic() - self.came_at < unchoke_after:
            return b""
        self.unchoked = True
        return message(UNCHOKE)

    def take(self, data):
        self.buffer += data
        out = b""
        if not self.shook_hands:
            if len(self.buffer) < 68:
                return out
            if not self.buffer.startswith(PROTOCOL) or self.buffer[28:48] != self.torrent.info_hash:
                raise ConnectionError("not a handshake for this torrent")
            self.buffer = self.buffer[68:]
            self.shook_hands = True
            count_connection()
        while len(self.buffer) >= 4:
            (length,) = struct.unpack(">I", self.buffer[:4])
            if len(self.buffer) < 4 + length:
                break
            body, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
            if length and body[0] == REQUEST and self.unchoked:
                out += self.answer(*struct.unpack(">III", body[1:13]))
        return out

    def answer(self, index, begin, size):
        with lock:
            if served[self.transport] + size > self.answers_until:
                if not self.stalled:
                    self.stalled = True
                    print("stalled", flush=True)
                return b""
            served[self.transport] += size
        return message(PIECE, struct.pack(">II", index, begin)
                       + self.torrent.block(index, begin, size))


def micros():
    return int(time.monotonic() * 1e6) & 0xFFFFFFFF


class UtpConnection:
    """The dialling side of one uTP connection."""

    def __init__(self, sock, peer, wire):
        self.sock, self.peer, self.wire = sock, peer, wire
        self.recv_id = int.from_bytes(os.urandom(2), "big") & 0xFFFE
        self.send_id = self.recv_id + 1
        self.seq = 1
        self.ack = None  # the last in-order sequence number received
        self.their_delay = 0
        self.unacked = []  # [seq, payload, sent_at]
        self.pending = b""  # stream bytes not yet packed
        self.closed = False
        self.last_sent = 0.0

    def header(self, kind, conn_id, seq):
        return HEADER.pack(kind << 4 | 1, 0, conn_id, micros(), self.their_delay,
                           RECEIVE_WINDOW, seq & 0xFFFF, (self.ack or 0) & 0xFFFF)

    def send_syn(self):
        self.unacked = [[self.seq, None, time.monotonic()]]
        self.send(self.seq, None)

    def send(self, seq, payload):
        """Sends a packet, its header made now: a resent one must carry the
        latest acknowledgement, since the other side drops a packet whose
        acknowledgement lags far behind what it has had acknowledged."""
        if payload is None:
            self.sock.sendto(self.header(ST_SYN, self.recv_id, seq), self.peer)
        else:
            self.sock.sendto(self.header(ST_DATA, self.send_id, seq) + payload, self.peer)

    def send_state(self):
        # An acknowledgement carries the next sequence number, unused.
        self.sock.sendto(self.header(ST_STATE, self.send_id, self.seq + 1), self.peer)

    def queue(self, data):
        self.pending += data

    def flush(self):
        in_flight = sum(len(p or b"") for _, p, _ in self.unacked)
        while self.pending and self.ack is not None and in_flight < WINDOW:
            chunk, self.pending = self.pending[:PAYLOAD], self.pending[PAYLOAD:]
            self.seq = (self.seq + 1) & 0xFFFF
            self.unacked.append([self.seq, chunk, time.monotonic()])
            self.send(self.seq, chunk)
            in_flight += len(chunk)
            self.last_sent = time.monotonic()

    def resend(self):
        now = time.monotonic()
        if self.unacked and now - self.unacked[0][2] > RESEND_SECONDS:
            for entry in self.unacked:
                self.send(entry[0], entry[1])
                entry[2] = now

    def take(self, packet):
        if len(packet) < HEADER.size:
            return
        type_ver, extension, conn_id, ts, _, _, seq, ack = HEADER.unpack_from(packet)
        kind = type_ver >> 4
        if conn_id != self.recv_id:
            return
        self.their_delay = (micros() - ts) & 0xFFFFFFFF
        at = HEADER.size
        while extension and at + 2 <= len(packet):  # skip extensions (SACK)
            extension, size = packet[at], packet[at + 1]
            at += 2 + size
        payload = packet[at:]
        if kind == ST_RESET or kind == ST_FIN:
            self.closed = True
            return
        if self.ack is None:
            if kind != ST_STATE:
                return
            self.ack = (seq - 1) & 0xFFFF  # its first data packet carries this seq
            self.queue(self.wire.torrent.greeting())
        # Everything up to ack has arrived at the other side.
        self.unacked = [e for e in self.unacked if ((ack - e[0]) & 0xFFFF) >= 0x8000]
        if kind == ST_DATA:
            if seq == (self.ack + 1) & 0xFFFF:
                self.ack = seq
                self.queue(self.wire.take(payload))
            self.send_state()


def count_connection():
    global connections
    with lock:
        connections += 1


def serve_tcp(conn, torrent):
    wire = Wire(torrent, "tcp", float("inf"))
    try:
        with conn:
            conn.sendall(torrent.greeting())
            while True:
                readable, _, _ = select.select([conn], [], [], 0.1)
                out = wire.unchoke_when_due()
                if readable:
                    data = conn.recv(65536)
                    if not data:
                        return
                    out += wire.take(data)
                if out:
                    conn.sendall(out)
    except (OSError, ConnectionError):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--data", required=True, help="directory holding the content")
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--connect", help="HOST:PORT to dial over uTP")
    parser.add_argument("--stall-after", type=float, default=float("inf"),
                        help="block bytes to send over uTP before going silent")
    parser.add_argument("--unchoke-after", type=float, default=0,
                        help="seconds from a connection's start to its unchoke")
    args = parser.parse_args()
    global unchoke_after, connections
    unchoke_after = args.unchoke_after
    torrent = Torrent(args.torrent, args.data)

    def report_and_exit(*_):
        print(f"served {served['utp']} {served['tcp']} {connections}", flush=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, report_and_exit)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.address, args.port))
    listener = socket.create_server((args.address, args.port))

    def accept_forever():
        while True:
            threading.Thread(target=serve_tcp, args=(listener.accept()[0], torrent),
                             daemon=True).start()

    threading.Thread(target=accept_forever, daemon=True).start()
    print("ready", flush=True)
    if not args.connect:
        while True:
            signal.pause()

    host, port = args.connect.rsplit(":", 1)
    conn = UtpConnection(udp, (host, int(port)), Wire(torrent, "utp", args.stall_after))
    conn.send_syn()
    while not conn.closed:
        readable, _, _ = select.select([udp], [], [], 0.05)
        if readable:
            packet, sender = udp.recvfrom(65536)
            if sender == conn.peer:
                conn.take(packet)
        conn.resend()
        if conn.ack is not None:
            conn.queue(conn.wire.unchoke_when_due())
            if time.monotonic() - conn.last_sent > KEEP_ALIVE_SECONDS:
                conn.queue(bytes(4))
        conn.flush()
    # The downloader closed the uTP connection; TCP goes on being served.
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
