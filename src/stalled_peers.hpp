#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Some seeders stop sending over uTP part-way (docs/known-problems.md):
// their uTP layer acknowledges btfetch's requests, and then only
// keep-alives come, with both windows open. Over TCP the same pair runs to
// the end. The engine waits on such a connection as long as it stays
// alive, and with that seeder as the only source the download stands still.
//
// So when the whole download has stood still for unanswered_requests_seconds
// while a uTP peer that holds pieces btfetch wants has left its requests
// unanswered as long, btfetch drops its peers and dials that one again over
// TCP. Engine-wise that takes clearing the torrent's peer list: dropping the
// one connection leaves its entry marked for uTP, and the engine dials it
// over uTP again.

constexpr int unanswered_requests_seconds = 20;

// What one connection has shown so far, second by second.
struct peer_watch {
    std::int64_t bytes_received = -1;
    int seconds_unanswered = 0;
};

// One second's look at a connection: the bytes received from it so far,
// whether it runs over uTP, whether it holds pieces btfetch wants, and how
// many requests to it are outstanding. Returns whether it has left its
// requests unanswered over uTP for unanswered_requests_seconds.
bool take_peer_second(peer_watch& watch, std::int64_t bytes_received, bool over_utp,
                      bool has_wanted_pieces, int requests_outstanding);

// One connection as the monitoring loop sees it in a cycle; `id` tells
// connections apart from cycle to cycle.
struct peer_second {
    std::string id;
    std::int64_t bytes_received;
    bool over_utp;
    bool has_wanted_pieces;
    int requests_outstanding;
};

struct stall_watch {
    std::map<std::string, peer_watch> peers;
    peer_watch download;
};

// One second's look at the download: the payload received so far and its
// connections. Returns the index in `peers` of the connection to dial again
// over TCP, if the download stands still because of it; the watch then
// starts afresh.
std::optional<std::size_t> take_stall_second(stall_watch& watch, std::int64_t payload_received,
                                             std::vector<peer_second> const& peers);
