"""A BitTorrent peer that claims every piece and answers each request with
garbage. It dials a downloader, speaks just enough of the peer wire protocol
to be asked for blocks, and keeps dialling until it is terminated, when it
prints "served BLOCKS", the number of garbage blocks it sent. With --blocks
it hangs up for good once it has sent that many. With --listen it also
takes connections, as a peer named from the start; --after holds its first
dial back that many seconds, and --rate caps what it sends."""

import argparse
import os
import signal
import socket
import struct
import sys
import threading
import time

import libtorrent as lt

PROTOCOL = b"\x13BitTorrent protocol"
CHOKE, UNCHOKE, INTERESTED, BITFIELD, REQUEST, PIECE = 0, 1, 2, 5, 6, 7


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def message(kind, payload=b""):
    return struct.pack(">IB", 1 + len(payload), kind) + payload


served = 0


class Done(Exception):
    pass


lock = threading.Lock()


def serve(sock, info_hash, num_pieces, most, rate):
    global served
    sock.sendall(PROTOCOL + bytes(8) + info_hash + b"-XX0001-" + os.urandom(12))
    theirs = read_exact(sock, 68)
    if theirs[28:48] != info_hash:
        raise ConnectionError("wrong torrent")
    bits = bytearray((num_pieces + 7) // 8)
    for i in range(num_pieces):
        bits[i // 8] |= 0x80 >> (i % 8)
    sock.sendall(message(BITFIELD, bytes(bits)) + message(UNCHOKE))
    while True:
        (length,) = struct.unpack(">I", read_exact(sock, 4))
        if length == 0:
            continue
        body = read_exact(sock, length)
        if body[0] == REQUEST:
            with lock:
                if most is not None and served >= most:
                    raise Done()
                served += 1
            index, begin, size = struct.unpack(">III", body[1:13])
            sock.sendall(message(PIECE, struct.pack(">II", index, begin) + os.urandom(size)))
            if rate:
                time.sleep(size / rate)


def serve_quietly(sock, *args):
    with sock:
        try:
            serve(sock, *args)
        except (OSError, Done):
            pass


def take_connections(listener, *args):
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve_quietly, args=(sock,) + args, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--connect", help="HOST:PORT of the downloader")
    parser.add_argument("--after", type=float, default=0, help="seconds before the first dial")
    parser.add_argument("--listen", type=int, metavar="PORT", help="take connections on this port")
    parser.add_argument("--rate", type=int, default=0, help="bytes per second at most, 0 for any")
    parser.add_argument("--address", default="127.0.0.2",
                        help="address to dial from: peers are banned by address")
    parser.add_argument("--blocks", type=int, help="garbage blocks to send at most")
    args = parser.parse_args()
    info = lt.torrent_info(args.torrent)
    info_hash = info.info_hashes().v1.to_bytes()
    serving = (info_hash, info.num_pieces(), args.blocks, args.rate)

    def report_and_exit(*_):
        print(f"served {served}", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report_and_exit)
    if args.listen is not None:
        listener = socket.create_server((args.address, args.listen))
        threading.Thread(target=take_connections, args=(listener,) + serving, daemon=True).start()
    print("ready", flush=True)
    time.sleep(args.after)
    while args.connect:
        host, port = args.connect.rsplit(":", 1)
        try:
            with socket.create_connection((host, int(port)), timeout=30,
                                          source_address=(args.address, 0)) as sock:
                serve(sock, *serving)
        except OSError:
            pass
        except Done:
            break
        time.sleep(0.5)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
