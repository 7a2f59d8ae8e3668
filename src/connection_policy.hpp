#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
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
// never dials back a peer that dialled in, and gives up on any peer after
// three failed attempts. The first dial comes first_redial_seconds after
// the end, each further one after twice the wait before, up to
// longest_redial_seconds, and, once outgoing uTP is allowed, offering the
// other transport than the dial before, until a connection brings data of
// its own: a stalled uTP peer may turn TCP away while it holds the dead uTP
// connection, and a peer that takes uTP alone refuses TCP. A peer that has
// not answered for give_up_seconds is given up. The engine chooses the
// transport of each dial from its own peer list, where the only public
// lever is to offer uTP (connections.cpp says what that costs).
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
// A peer that has not answered a dial for this long while the torrent was
// fetching is given up: btfetch dials it no more, and the engine's own
// limit on failed attempts (max_failcount) then ends its dials too.
constexpr int give_up_seconds = 600;

enum class transport { tcp, utp };

// Where btfetch stands with one peer it has talked to.
struct redial_plan {
    // A connection to it, or a dial of btfetch's, was alive at the last look.
    bool connected = false;
    transport last = transport::tcp;
    // That connection brought payload of its own.
    bool delivered = false;
    // The wait before the dial after the next end of a connection.
    int wait_seconds = first_redial_seconds;
    // Seconds until the next dial, while there is no connection.
    int seconds_left = 0;
    transport next = transport::tcp;
    // Seconds of fetching since a connection to it last got through its
    // handshake.
    int seconds_unanswered = 0;
};

// What one second showed of the peer's connection, if it has one.
struct peer_connection_look {
    transport over = transport::tcp;
    // It brought payload of its own: what earlier connections to the same
    // peer brought does not count.
    bool delivered = false;
    // It got through the BitTorrent handshake; a dial still unanswered
    // has not.
    bool answered = true;
};

// One second of a peer btfetch has talked to: its connection, if any,
// whether the torrent is fetching, and whether uTP may be offered to it.
// Returns the transport to dial it over now, if it is to be dialled; the
// dial then counts as a connection until a later look finds none. A peer
// given up is never dialled again.
std::optional<transport> take_peer_redial_second(redial_plan& plan,
                                                 std::optional<peer_connection_look> connection,
                                                 bool fetching, bool utp_offered);

bool given_up(redial_plan const& plan);

// Transmission before 4.0 can stop sending over uTP for good part-way and
// then turns away every new connection from the same address while it
// holds the dead one (docs/known-problems.md): btfetch talks to it over
// TCP. `peer_id` is the 20 bytes of the peer's handshake.
bool is_transmission_before_4(std::string const& peer_id);

// Every dial is encrypted, with plaintext offered inside the encrypted
// handshake: peers that require encryption (a common setting where ISPs
// throttle BitTorrent) take it, and so does nearly every other client. A
// peer that speaks plaintext alone closes such a dial before its own
// handshake; btfetch then lets dials go out in plaintext for
// plaintext_window_seconds, or until that peer has answered, and dials it
// once more, at most plaintext_tries times a peer.
constexpr int plaintext_window_seconds = 5;
constexpr int plaintext_tries = 3;

struct plaintext_window {
    int seconds_left = 0;
};

// One second: how many peers turned an encrypted dial away since the last
// look (each given a plaintext dial now), and whether a peer given one has
// answered. Returns whether dials may go out in plaintext this second.
bool take_plaintext_second(plaintext_window& window, int refusals, bool answered);

// A book of peers that holds at most `limit`, forgetting the one heard of
// longest ago to make room; a public swarm names thousands over hours, most
// of them gone for good. Lookups are by key, without a scan.
template <class Key, class Value> class bounded_book {
public:
    explicit bounded_book(std::size_t limit)
        : limit_(limit)
    {
    }

    // Adds `key` with `value`, or leaves an entry already there as it is.
    Value& remember(Key const& key, Value value)
    {
        auto const found = entries_.find(key);
        if (found != entries_.end())
            return found->second.second;
        if (entries_.size() >= limit_ && !order_.empty()) {
            entries_.erase(order_.begin()->second);
            order_.erase(order_.begin());
        }
        order_.emplace(next_, key);
        return entries_.emplace(key, std::make_pair(next_++, std::move(value)))
            .first->second.second;
    }

    Value* find(Key const& key)
    {
        auto const found = entries_.find(key);
        return found == entries_.end() ? nullptr : &found->second.second;
    }

    void forget(Key const& key)
    {
        auto const found = entries_.find(key);
        if (found == entries_.end())
            return;
        order_.erase(found->second.first);
        entries_.erase(found);
    }

    std::size_t size() const { return entries_.size(); }

    // Calls `f(key, value)` for each entry, oldest first.
    template <class F> void for_each(F&& f)
    {
        for (auto const& [age, key] : order_)
            f(key, entries_.at(key).second);
    }

private:
    std::size_t limit_;
    std::uint64_t next_ = 0;
    std::map<Key, std::pair<std::uint64_t, Value>> entries_;
    std::map<std::uint64_t, Key> order_;
};
