"""A STUN server (RFC 5389) that answers binding requests only, for the
lab's home routers: miniupnpd maps ports only once it knows its public
address, and it refuses the lab's addresses, which lie in a reserved range,
unless a STUN server confirms them.

    stun_server.py ADDRESS PORT

Prints "ready" once it listens on UDP ADDRESS:PORT; answers every binding
request with the address and port it came from."""

import socket
import struct
import sys

MAGIC_COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
MAPPED_ADDRESS = 0x0001
XOR_MAPPED_ADDRESS = 0x0020
IPV4 = 0x01


def answer(request, sender):
    if len(request) < 20:
        return None
    kind, _, cookie = struct.unpack("!HHI", request[:8])
    if kind != BINDING_REQUEST or cookie != MAGIC_COOKIE:
        return None
    transaction = request[8:20]
    address, port = sender
    raw = struct.unpack("!I", socket.inet_aton(address))[0]
    mapped = struct.pack("!HHBBH4s", MAPPED_ADDRESS, 8, 0, IPV4, port, socket.inet_aton(address))
    xored = struct.pack("!HHBBHI", XOR_MAPPED_ADDRESS, 8, 0, IPV4, port ^ (MAGIC_COOKIE >> 16),
                        raw ^ MAGIC_COOKIE)
    attributes = mapped + xored
    return struct.pack("!HHI", BINDING_SUCCESS, len(attributes), MAGIC_COOKIE) + transaction + attributes


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((sys.argv[1], int(sys.argv[2])))
    print("ready", flush=True)
    while True:
        request, sender = server.recvfrom(2048)
        reply = answer(request, sender)
        if reply:
            server.sendto(reply, sender)


if __name__ == "__main__":
    main()
