"""A local libtorrent seeder for the tests, the demo and the benchmark.

Serves one torrent from a data directory on 127.0.0.1, with DHT, local peer
discovery and port mapping off unless told, and no tracker but the one
--tracker names, so it can only be reached directly or in the ways named. Prints
"ready PORT" once it has checked its data and is seeding, then runs until it is terminated, when it prints "uploaded BYTES", the
payload it sent.

With --dial-when-told it prints "ready 0" at once and waits for a line on
its standard input. Then it starts seeding, trusting its data, dials the
given peer exactly once, prints "dialled" as the connection attempt goes out
and never dials again: a refused attempt is not retried, as some clients
do not retry for many minutes.

With --leech it is a peer still downloading: it serves what it has and
fetches the rest slowly.

With --dht it takes part in the DHT, bootstrapping from the nodes named,
and announces the torrent there every few seconds; with --lsd it announces
it by local peer discovery; with --no-pex it sends no peer exchange.

With --no-hash-checks it takes its data as sound without checking it, and
serves it as it is: a seeder of a torrent whose hashes disagree with each
other.

With --peer-log it writes the engine's log of every peer connection to a
file, one line per event, as the events happen.
"""

import argparse
import signal
import sys
import time

import libtorrent as lt


DHT_ANNOUNCE_SECONDS = 5


def info_only(torrent_path):
    # Only the info dictionary: a seeder with nothing to announce to never
    # learns its own address and so never connects to itself.
    with open(torrent_path, "rb") as f:
        meta = lt.bdecode(f.read())
    return lt.torrent_info({b"info": meta[b"info"]})


def endpoint(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torrent", required=True)
    parser.add_argument("--data", required=True, help="directory holding the content")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="the port to listen on, 0 for any")
    parser.add_argument("--upload-limit", type=int, default=0, help="bytes per second, 0 for none")
    parser.add_argument("--connect", help="HOST:PORT to keep dialling until a peer is connected")
    parser.add_argument("--tracker", help="an announce URL to learn peers from")
    parser.add_argument("--dial-when-told", metavar="HOST:PORT",
                        help="dial once when a line arrives on standard input")
    transport = parser.add_mutually_exclusive_group()
    parser.add_argument("--partial", action="store_true",
                        help="the data may lack pieces: serve the sound ones, fetch nothing")
    parser.add_argument("--leech", type=int, metavar="BYTES_PER_SECOND",
                        help="the data may lack pieces: serve the sound ones, and fetch the "
                             "rest at this rate, as a peer that is still downloading")
    transport.add_argument("--tcp-only", action="store_true")
    transport.add_argument("--utp-only", action="store_true")
    parser.add_argument("--peer-log", help="file to write the peer connections' log to")
    parser.add_argument("--encryption", choices=["forced", "disabled"],
                        help="require the encrypted handshake both ways, or speak plaintext alone")
    parser.add_argument("--dht", action="append", default=[], metavar="HOST:PORT",
                        help="take part in the DHT, bootstrapping from this node")
    parser.add_argument("--lsd", action="store_true", help="announce by local peer discovery")
    parser.add_argument("--no-pex", action="store_true", help="send no peer exchange")
    parser.add_argument("--no-hash-checks", action="store_true",
                        help="take the data as sound without checking it")
    args = parser.parse_args()
    peer_log = open(args.peer_log, "w", buffering=1) if args.peer_log else None
    peer_log_alerts = lt.alert.category_t.peer_log_notification | \
        lt.alert.category_t.connect_notification

    def taken(alerts):
        if peer_log:
            for a in alerts:
                if isinstance(a, (lt.peer_log_alert, lt.peer_connect_alert,
                                  lt.peer_disconnected_alert)):
                    peer_log.write(a.message() + "\n")
        return alerts

    settings = {
        "listen_interfaces": f"{args.address}:{args.port}",
        "outgoing_interfaces": args.address,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "alert_mask": 0,
    }
    if args.dht:
        # A seeder that has been in a swarm for a while is in the DHT already;
        # in a lab that has just started, announcing every few seconds stands
        # in for that.
        settings.update(enable_dht=True, dht_bootstrap_nodes=",".join(args.dht),
                        dht_announce_interval=DHT_ANNOUNCE_SECONDS)
    if args.lsd:
        settings["enable_lsd"] = True
    if args.no_hash_checks:
        settings["disable_hash_checks"] = True
    if args.tcp_only:
        settings["enable_incoming_utp"] = False
        settings["enable_outgoing_utp"] = False
    if args.utp_only:
        settings["enable_incoming_tcp"] = False
        settings["enable_outgoing_tcp"] = False
    if args.encryption:
        policy = {"forced": lt.enc_policy.forced, "disabled": lt.enc_policy.disabled}[args.encryption]
        settings.update(in_enc_policy=policy, out_enc_policy=policy)
    if peer_log:
        # Every read and write is an event: room for a second of them.
        settings.update(alert_mask=peer_log_alerts, alert_queue_size=100_000)
    params = {"ti": info_only(args.torrent), "save_path": args.data}
    if args.tracker:
        params["trackers"] = [args.tracker]
    if args.dial_when_told:
        print("ready 0", flush=True)
        sys.stdin.readline()
        # The engine dials on its first tick after the start, about a tick
        # interval later; nothing to check first, as the data is trusted.
        settings.update(max_failcount=1, min_reconnect_time=24 * 3600, tick_interval=20)
        settings["alert_mask"] |= lt.alert.category_t.connect_notification
        params["flags"] = lt.torrent_flags.seed_mode

    if args.no_pex:
        ses = lt.session(settings, flags=0)
        for extension in ("ut_metadata", "smart_ban"):
            ses.add_extension(extension)
    else:
        ses = lt.session(settings)
    if args.upload_limit:
        # Loopback peers are exempt from the global limit; throttle their class.
        ses.apply_settings({"upload_rate_limit": args.upload_limit})
        ses.set_peer_class(lt.session.local_peer_class_id, {"upload_limit": args.upload_limit,
                                                            "download_limit": 0, "label": "local"})
    handle = ses.add_torrent(params)

    if args.dial_when_told:
        handle.connect_peer(endpoint(args.dial_when_told))
        while not any(isinstance(a, lt.peer_connect_alert) for a in taken(ses.pop_alerts())):
            time.sleep(0.002)
        # The engine would dial again a second after a refusal, whatever its
        # reconnect settings say: no more outgoing connections at all.
        ses.apply_settings({"connection_speed": 0})
        print("dialled", flush=True)
    else:
        if args.partial:
            handle.set_flags(lt.torrent_flags.upload_mode)

        if args.leech:
            # The torrent's own limit, as users set one: a session-wide limit
            # would also hold back handshakes before they name the torrent.
            handle.set_download_limit(args.leech)

        def ready(status):
            if args.leech:  # checked; it may have nothing yet
                return status.state == lt.torrent_status.downloading
            if args.partial:  # checked, and found some pieces
                return status.state == lt.torrent_status.downloading and status.num_pieces > 0
            return status.is_seeding

        while not ready(handle.status()):
            if handle.status().errc.value() != 0:
                sys.exit(f"seeder: {handle.status().errc.message()}")
            time.sleep(0.05)
        print(f"ready {ses.listen_port()}", flush=True)

    def report_and_exit(*_):
        print(f"uploaded {handle.status().total_payload_upload}", flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, report_and_exit)
    dial = endpoint(args.connect) if args.connect else None
    while True:
        if dial and handle.status().num_peers == 0:
            handle.connect_peer(dial)
        for _ in range(10):
            taken(ses.pop_alerts())
            time.sleep(0.05)


if __name__ == "__main__":
    main()
