"""Small probes of a lab network, each run inside a node.

    net_probe.py tcp-receive BYTES SENDERS PORT
        takes one connection from each of SENDERS senders on PORT, prints
        "ready" once listening and, when BYTES have arrived or every sender
        has closed, "RECEIVED SECONDS": the bytes that came and the seconds
        from the first connection to the last byte
    net_probe.py tcp-send HOST BYTES PORT
        sends BYTES to HOST:PORT at once over one connection
    net_probe.py reach OWN_ADDRESS HOST...
        checks that a connection to a listener of its own on OWN_ADDRESS
        works, then for each HOST prints "HOST ERRNO", the result of a TCP
        connection attempt to its port 9 (0 when it connected)
    net_probe.py round-trip TRIES HOST...
        for each HOST prints "HOST SECONDS", the shortest of TRIES TCP
        connection attempts to its port 9 from the SYN to the answer (a
        refusal is an answer too)
    net_probe.py multicast-listen ADDRESS GROUP PORT SECONDS
        joins GROUP on the interface of ADDRESS and prints each datagram
        that reaches PORT until SECONDS pass without one
    net_probe.py multicast-send ADDRESS GROUP PORT UNICAST_HOST
        sends "multicast" to GROUP:PORT from the interface of ADDRESS, and
        "unicast" to UNICAST_HOST:PORT, three times each"""

import errno
import selectors
import socket
import struct
import sys
import time


def tcp_receive(expected, senders, port):
    server = socket.create_server(("0.0.0.0", port), backlog=senders)
    print("ready", flush=True)
    got, start, conns = 0, None, []
    for _ in range(senders):
        conns.append(server.accept()[0])
        start = start or time.monotonic()
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c, selectors.EVENT_READ)
    while got < expected and sel.get_map():
        for key, _ in sel.select():
            data = key.fileobj.recv(1 << 20)
            if not data:
                sel.unregister(key.fileobj)
            got += len(data)
    print(got, time.monotonic() - start, flush=True)


def tcp_send(host, size, port):
    c = socket.create_connection((host, port))
    left, block = size, bytes(1 << 20)
    while left:
        left -= c.send(block[:min(left, len(block))])
    c.close()


def reach(own_address, hosts):
    own = socket.create_server(("0.0.0.0", 0))
    socket.create_connection((own_address, own.getsockname()[1]), timeout=2).close()
    for host in hosts:
        c = socket.socket()
        c.settimeout(2)
        print(host, c.connect_ex((host, 9)), flush=True)


def round_trip(tries, hosts):
    for host in hosts:
        best = None
        for _ in range(tries):
            c = socket.socket()
            c.settimeout(5)
            start = time.monotonic()
            result = c.connect_ex((host, 9))
            took = time.monotonic() - start
            c.close()
            if result in (0, errno.ECONNREFUSED):
                best = took if best is None else min(best, took)
        print(host, "unreachable" if best is None else f"{best:.6f}", flush=True)


def multicast_listen(address, group, port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    # With no default route, a multicast socket must name its interface, as
    # the engine's local peer discovery does.
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton(address)))
    s.settimeout(seconds)
    try:
        while True:
            print(s.recvfrom(100)[0].decode(), flush=True)
    except socket.timeout:
        pass


def multicast_send(address, group, port, unicast_host):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    for _ in range(3):
        s.sendto(b"multicast", (group, port))
        s.sendto(b"unicast", (unicast_host, port))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "tcp-receive":
        tcp_receive(int(args[0]), int(args[1]), int(args[2]))
    elif command == "tcp-send":
        tcp_send(args[0], int(args[1]), int(args[2]))
    elif command == "reach":
        reach(args[0], args[1:])
    elif command == "round-trip":
        round_trip(int(args[0]), args[1:])
    elif command == "multicast-listen":
        multicast_listen(args[0], args[1], int(args[2]), float(args[3]))
    elif command == "multicast-send":
        multicast_send(args[0], args[1], int(args[2]), args[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
