#pragma once

#include <string>
#include <utility>
#include <vector>

#include <libtorrent/settings_pack.hpp>

// Everything btfetch decides about how the engine meets the network; every
// setting not named here keeps the engine's default (port mapping, local
// peer discovery, peer exchange, incoming encryption, incoming uTP and TCP
// alike).

// Errors and status changes only, DHT on, port 6881 on every IPv4
// interface, then up to eight ports above it, then whatever port the system
// hands out, outgoing connections over TCP alone until
// allow_outgoing_utp(), encrypted dials until allow_plaintext_dials(), and
// a short reconnect wait. Besides, on engines
// before 2.0.12, one disk thread and no hashing thread of its own
// (network_policy.cpp says why).
libtorrent::settings_pack engine_settings();

// What lets the engine dial over uTP, as it does by default (every peer
// over uTP first, and over TCP once that fails), or stops it again
// (connection_policy.hpp says when).
libtorrent::settings_pack allow_outgoing_utp(bool allowed);

// Whether the engine's dials may go out in plaintext (its default policy,
// which alternates per peer and starts a peer named by a tracker in
// plaintext) or are all encrypted (connection_policy.hpp says when).
libtorrent::settings_pack allow_plaintext_dials(bool allowed);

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
