#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What btfetch decides about the torrent's connections where the engine's
// own policy would lose a peer. Every decision here is a pure function of
// what one second showed; connections.cpp takes those looks on the
// engine's thread and acts on them there.
//
// A connection is never closed to make way for a dial. Only the engine's
// own timeouts, the stall rule below and the rule that keeps a NATed
// peer's dial-in (connections.hpp) close one. A peer that has not yet
// unchoked btfetch is waiting, not stalled: clients unchoke at their next
// rechoke, every 10 s for transmission and 15 s for libtorrent, and
// nothing here looks at a connection that has not been asked for pieces.
//
// A uTP connection that goes silent. Some seeders stop sending over uTP
// part-way (docs/known-problems.md): their uTP layer acknowledges btfetch's
// requests, and then only keep-alives come, with both windows open. Over
// TCP the same pair runs to the end. The engine waits on such a connection
// as long as it stays alive, while other peers may be delivering or not. So
// a uTP peer that holds pieces btfetch wants and has left its requests
// unanswered for unanswered_requests_seconds is dropped, that one
// connection alone, and dialled again like any peer whose connection ended.
//
// Every peer btfetch has talked to, whichever side dialled, is dialled
// again when its connection ends while the torrent is fetching: the engine
// would wait a minute or more, and never dials back a peer that dialled
// in. The first dial comes first_redial_seconds after the end, over TCP,
// each further one after twice the wait before, up to
// longest_redial_seconds, and, once outgoing uTP is allowed, over the
// other transport than the dial before, until a connection brings data:
// a stalled uTP peer may turn TCP away while it holds the dead uTP
// connection, and a peer that takes uTP alone refuses TCP.
//
// Known peers, none of them delivering. btfetch dials over TCP first. A
// peer that takes uTP alone refuses the TCP dial; a peer behind a NAT may
// be reached only over uTP, through the engine's hole punching; and a peer
// that still holds the connection of a run that was killed turns the new
// one away as a duplicate. In each case the engine then sits on its
// reconnect timers. So when peers are known and, for
// no_connection_seconds, none has been connected or (the first time)
// nothing has arrived, btfetch lets the engine dial over uTP from then on,
// as it does by default, and dials again, with the engine's timers reset,
// every peer it has heard of that has no connection. Before the download
// has started it does so again each time no peer has been connected for
// no_connection_seconds; once started, never again.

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
// `peers` of the uTP connections to drop; each of those is then watched
// afresh.
std::vector<std::size_t> take_stall_second(stall_watch& watch,
                                           std::vector<peer_second> const& peers);

struct redial_watch {
    int seconds_waiting = 0;
    bool outgoing_utp = false;
};

// What to ask of the engine after a second's look at the torrent.
struct redial_step {
    // Dial every peer heard of that has no connection.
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
// its data; not checking, not finished, not paused), whether any payload
// has arrived,
// how many peers the engine knows of and how many it is connected to.
redial_step take_redial_second(redial_watch& watch, bool fetching, bool started, int peers_known,
                               int peers_connected);

constexpr int first_redial_seconds = 2;
constexpr int longest_redial_seconds = 60;

enum class transport { tcp, utp };

// Where btfetch stands with one peer it has talked to.
struct redial_plan {
    // A connection to it, or a dial of btfetch's, was alive at the last look.
    bool connected = false;
    transport last = transport::tcp;
    // That connection brought payload.
    bool delivered = false;
    // The wait before the dial after the next end of a connection.
    int wait_seconds = first_redial_seconds;
    // Seconds until the next dial, while there is no connection.
    int seconds_left = 0;
    transport next = transport::tcp;
};

// What one second showed of the peer's connection, if it has one.
struct peer_connection_look {
    transport over = transport::tcp;
    bool delivered = false;
};

// One second of a peer btfetch has talked to: its connection, if any,
// whether the torrent is fetching, and whether outgoing uTP is allowed.
// Returns the transport to dial it over now, if it is to be dialled; the
// dial then counts as a connection until a later look finds none.
std::optional<transport> take_peer_redial_second(redial_plan& plan,
                                                 std::optional<peer_connection_look> connection,
                                                 bool fetching, bool utp_allowed);
