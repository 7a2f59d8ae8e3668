"""A DHT node for the lab: the engine with its DHT alone, no torrent, no
peer connections, no local discovery or port mapping.

Listens on --address:--port and bootstraps from every --bootstrap node, by
name or address, through the node's name table, and from every --node as an
ordinary node, as a node of a long-running DHT knows others. Prints "ready PORT" once
its DHT runs, and from then on keeps what it hears: with --log, a line
"announce INFO-HASH HOST:PORT" for every peer announced to it. When
terminated, prints "nodes N", the size of its routing table.
"""

import argparse
import signal
import sys
import time

import libtorrent as lt


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--bootstrap", action="append", default=[], metavar="HOST:PORT")
    parser.add_argument("--node", action="append", default=[], metavar="HOST:PORT")
    parser.add_argument("--log", help="file to write the announces it receives to")
    args = parser.parse_args()
    log = open(args.log, "a", buffering=1) if args.log else None

    ses = lt.session({
        "listen_interfaces": f"{args.address}:{args.port}",
        "outgoing_interfaces": args.address,
        "enable_dht": True,
        "dht_bootstrap_nodes": ",".join(args.bootstrap),
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_tcp": False,
        "enable_outgoing_tcp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "alert_mask": lt.alert.category_t.dht_notification | lt.alert.category_t.stats_notification,
    }, flags=0)
    nodes = [0]

    def report_and_exit(*_):
        ses.post_dht_stats()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            if any(isinstance(a, lt.dht_stats_alert) and take(a) for a in ses.pop_alerts()):
                break
            time.sleep(0.05)
        print(f"nodes {nodes[0]}", flush=True)
        sys.exit(0)

    def take(alert):
        if isinstance(alert, lt.dht_announce_alert) and log:
            log.write(f"announce {alert.info_hash} {alert.ip}:{alert.port}\n")
        if isinstance(alert, lt.dht_stats_alert):
            nodes[0] = sum(bucket["num_nodes"] for bucket in alert.routing_table)
            return True
        return False

    while not ses.is_dht_running():
        time.sleep(0.05)
    for node in args.node:
        host, port = node.rsplit(":", 1)
        ses.add_dht_node((host, int(port)))
    print(f"ready {args.port}", flush=True)
    signal.signal(signal.SIGTERM, report_and_exit)
    while True:
        for alert in ses.pop_alerts():
            take(alert)
        time.sleep(0.05)


if __name__ == "__main__":
    main()
