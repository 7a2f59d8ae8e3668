#include "network_policy.hpp"

#include <libtorrent/alert.hpp>
#include <libtorrent/version.hpp>

namespace lt = libtorrent;

// The listen settings must be there when the session starts: applied later,
// the first bind uses the engine's own retry count, and the sockets are
// reopened while peers may be dialling in.
lt::settings_pack engine_settings()
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::alert_mask,
                 static_cast<int>(lt::alert_category::error | lt::alert_category::status));
    pack.set_bool(lt::settings_pack::enable_dht, true);
    pack.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:6881");
    pack.set_int(lt::settings_pack::max_retry_port_bind, 6889 - 6881);
    pack.set_bool(lt::settings_pack::listen_system_port_fallback, true);
    // The engine takes every new peer for a uTP peer and dials it over uTP
    // first. A peer that takes TCP alone (many seedbox clients) is then
    // reached only once that attempt has timed out, about 4 s a peer, and
    // one uTP connection carries at most 1 MiB a round trip (its receive
    // buffer is fixed): far peers are slow over it. Peers may still dial in
    // over uTP.
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    // Encrypted first, with plaintext offered inside: the engine would dial a
    // peer a tracker or a magnet names in plaintext first, which a peer that
    // requires encryption closes, and dial it again only after its
    // reconnect wait.
    pack.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_forced);
    // The engine waits (failed attempts + 1) times this many seconds before
    // it dials a peer again, a minute by default. btfetch's own redials
    // (connection_policy.hpp) each give the engine one attempt back and
    // count on it being taken within a few seconds; the number of attempts
    // at a peer that never answers is still the engine's max_failcount.
    pack.set_int(lt::settings_pack::min_reconnect_time, 1);
#if LIBTORRENT_VERSION_NUM < 20012
    // Before 2.0.12 the engine can count a v2 piece as had twice when a
    // peer's hashes for its file arrive while the piece has passed its check
    // but a block of it is still being written: a sound hybrid magnet then
    // crashes the engine (2.0.9 to 2.0.11) or stops with a false
    // inconsistent-hashes error (2.0.8). The check can pass first because
    // another disk thread runs it, reading the blocks from memory. One disk
    // thread, and no hashing thread of its own, runs a piece's writes and
    // its check in the order they were queued.
    pack.set_int(lt::settings_pack::aio_threads, 1);
    pack.set_int(lt::settings_pack::hashing_threads, 0);
#endif
    // The engine maps each file it writes into memory, and a mapping keeps
    // every page it has touched counted in the process's resident size until
    // the file is closed: a 16 GiB download grew to 8 GB, as top, systemd and
    // a container's memory limit see it. Closing the file least recently
    // used once a second (the engine's own timer, at its shortest) unmaps
    // it; its dirty pages stay in the page cache for the kernel to write
    // back, as after write(2), and the next write maps it again. The peak
    // then follows a second of the download rate, not the content's size,
    // at no cost in time (bench/results/big-content-*).
    pack.set_int(lt::settings_pack::close_file_interval, 1);
    return pack;
}

lt::settings_pack allow_outgoing_utp(bool allowed)
{
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, allowed);
    return pack;
}

lt::settings_pack allow_plaintext_dials(bool allowed)
{
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::out_enc_policy,
                 allowed ? lt::settings_pack::pe_enabled : lt::settings_pack::pe_forced);
    return pack;
}

std::vector<std::string> const G_TRACKERS = {
    "udp://tracker.opentrackr.org:1337/announce",
    "udp://open.stealth.si:80/announce",
    "udp://open.demonii.com:1337/announce",
    "udp://exodus.desync.com:6969/announce",
    "http://tracker.openbittorrent.com:80/announce",
    "udp://tracker.torrent.eu.org:6969/announce",
    "http://open.acgnxtracker.com:6961/announce",
    "udp://tracker.pirateparty.gr:2710/announce",
    "https://tracker.tamersunion.org:443/announce",
    "udp://tracker.dler.org:6969/announce",
};

std::vector<std::pair<std::string, int>> const G_BOOTSTRAP_NODES = {
    {"67.215.246.10", 6881},
    {"router.bittorrent.com", 6881},
    {"router.utorrent.com", 6881},
    {"dht.transmissionbt.com", 6881},
    {"dht.aelitis.com", 6881},
};

std::vector<std::string> trackers_to_announce_to(bool is_private, std::vector<std::string> own)
{
    if (is_private)
        return own;
    return G_TRACKERS;
}
