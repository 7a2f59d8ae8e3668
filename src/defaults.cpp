/*
 * Holds the built-in announce URLs and DHT routers, and chooses between the built-in announce list
 * and a torrent's own by its private flag.
 */
#include "defaults.hpp"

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
    // The lists are not merged: a public torrent naming three trackers comes out with the ten in
    // G_TRACKERS alone.
    return G_TRACKERS;
}
