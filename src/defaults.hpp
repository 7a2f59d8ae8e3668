#pragma once

#include <string>
#include <utility>
#include <vector>

// Announce URLs that replace whatever trackers a torrent source names.
extern std::vector<std::string> const G_TRACKERS;

// The trackers a torrent announces to: G_TRACKERS in place of its own,
// unless it is private. A private torrent keeps its own and gets none of
// the built-in ones: the engine gives it no DHT, peer exchange or local
// discovery, so its own trackers are the only way to its swarm, and its
// info-hash is meant to stay off public trackers.
std::vector<std::string> trackers_to_announce_to(bool is_private, std::vector<std::string> own);

// DHT routers added on top of the engine's own bootstrap list.
extern std::vector<std::pair<std::string, int>> const G_BOOTSTRAP_NODES;
