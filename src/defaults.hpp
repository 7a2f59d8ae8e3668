#pragma once

#include <string>
#include <utility>
#include <vector>

// Announce URLs that replace whatever trackers a torrent source names.
extern std::vector<std::string> const G_TRACKERS;

// DHT routers added on top of the engine's own bootstrap list.
extern std::vector<std::pair<std::string, int>> const G_BOOTSTRAP_NODES;
