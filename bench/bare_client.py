"""The floor for any client on btfetch's engine: the same engine settings,
no status output and no polling. Waits for the finish alert, closes the
session (which flushes queued writes) and exits at once. With --stay it
prints "finished" then and seeds on until it is stopped, as a peer that
stays in the swarm. Like btfetch, it clears the paused flag that the
engine's parse sets, so that the torrent starts at once instead of at the
engine queue's next pass.

Usage: bare_client.py MAGNET SAVE_DIR [--stay]"""

import sys

import libtorrent as lt


def main():
    magnet, save_dir = sys.argv[1], sys.argv[2]
    stay = "--stay" in sys.argv[3:]
    ses = lt.session({
        "alert_mask": lt.alert_category.error | lt.alert_category.status,
        "enable_dht": True,
        "listen_interfaces": "0.0.0.0:6881",
        "max_retry_port_bind": 8,
        "listen_system_port_fallback": True,
    })
    params = lt.parse_magnet_uri(magnet)
    params.save_path = save_dir
    params.flags &= ~lt.torrent_flags.paused
    ses.add_torrent(params)
    while True:
        ses.wait_for_alert(1000)
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.torrent_finished_alert):
                print("finished", flush=True)
                if stay:
                    continue
                del ses
                return 0
            if isinstance(alert, (lt.torrent_error_alert, lt.file_error_alert)):
                print(alert.message(), file=sys.stderr)
                return 1


if __name__ == "__main__":
    sys.exit(main())
