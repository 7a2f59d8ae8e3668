#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Two ways a download can wait on the engine's connection policy for
// nothing, and what btfetch does about each.
//
// A uTP connection that goes silent. Some seeders stop sending over uTP
// part-way (docs/known-problems.md): their uTP layer acknowledges btfetch's
// requests, and then only keep-alives come, with both windows open. Over
// TCP the same pair runs to the end. The engine waits on such a connection
// as long as it stays alive, while other peers may be delivering or not. So
// a uTP peer that holds pieces btfetch wants and has left its requests
// unanswered for unanswered_requests_seconds is dropped and dialled again
// over TCP, that one connection alone.
//
// Known peers, none of them delivering. btfetch dials over TCP first, and
// the engine dials a peer again only a minute or more after its last
// connection. A peer that takes uTP alone refuses the TCP dial; a peer
// behind a NAT may be reached only over uTP, through the engine's hole
// punching; and a peer that still holds the connection of a run that was
// killed turns the new one away as a duplicate. In each case the engine
// then sits on its reconnect timers. So when peers are known and, for
// no_connection_seconds, none has been connected or (the first time)
// nothing has arrived, btfetch clears the torrent's peer list, which
// clears those timers, and dials every peer it has heard of again,
// letting the engine dial over uTP from then on, as it does by default.
// Before the download has started it does so again each time no peer has
// been connected for no_connection_seconds; once started, never again.

constexpr int unanswered_requests_seconds = 10;
constexpr int no_connection_seconds = 5;

// What one connection has shown so far, second by second.
struct peer_watch {
    std::int64_t bytes_received = -1;
    int seconds_unanswered = 0;
};

// One second's look at a connection: the payload received from it so far,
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
};

// One second's look at the download's connections. Returns the indices in
// `peers` of the uTP connections to drop and dial again over TCP; each of
// those is then watched afresh.
std::vector<std::size_t> take_stall_second(stall_watch& watch,
                                           std::vector<peer_second> const& peers);

struct redial_watch {
    int seconds_waiting = 0;
    bool outgoing_utp = false;
};

// What to ask of the engine after a second's look at the torrent.
struct redial_step {
    bool dial_known_peers = false;
    // Let the engine dial over uTP from now on (it never goes off again).
    bool allow_outgoing_utp = false;
    bool operator==(redial_step const& other) const
    {
        return dial_known_peers == other.dial_known_peers
            && allow_outgoing_utp == other.allow_outgoing_utp;
    }
};

// One second's look at the torrent: whether it is fetching (its metadata or
// its data; not checking, not finished), whether the download has started,
// how many peers the engine knows of and how many it is connected to.
redial_step take_redial_second(redial_watch& watch, bool fetching, bool started, int peers_known,
                               int peers_connected);
