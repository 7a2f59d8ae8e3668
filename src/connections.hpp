#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/socket.hpp>

// A torrent extension through which btfetch acts on the torrent's
// connections where the engine's own policy would lose a peer. It runs on
// the engine's thread; the monitoring loop talks to it through a
// peer_book.

// A peer behind a NAT that forwards nothing advertises an address nobody
// can dial, and may dial btfetch itself. When it does while btfetch's own
// dial to that address is still unanswered, the engine keeps one of the
// two by comparing listening ports (peer_list::new_connection), and
// btfetch's 6881 being lower than almost every peer's, it closes the
// incoming connection, the one that works. The extension sees a new
// connection before that rule does, and closes btfetch's unanswered dials
// to the same address instead. Two established connections are left to the
// rule, which both ends must agree on.

struct connection_view {
    std::string address;
    bool outgoing;
    bool connecting;
};

// The connections to close as one comes in from `address`: the outgoing
// ones to the same address still connecting.
std::vector<std::size_t> dials_to_close(std::string const& address,
                                        std::vector<connection_view> const& connections);

// What the loop and the extension share, behind a lock.
class peer_book {
public:
    struct known_peer {
        lt::tcp::endpoint endpoint;
        lt::peer_source_flags_t source;
    };

    // The engine's thread: a peer the torrent heard of (a tracker, the DHT,
    // peer exchange, a magnet, the loop's own redial).
    void heard_of(lt::tcp::endpoint const& endpoint, lt::peer_source_flags_t source);
    // Every peer heard of so far.
    std::vector<known_peer> known_peers() const;

    // The loop: drop the uTP connection to `endpoint` and dial it over TCP.
    void redial_over_tcp(lt::tcp::endpoint const& endpoint);
    // The engine's thread: the redials asked for since the last call.
    std::vector<lt::tcp::endpoint> take_redials();

private:
    mutable std::mutex m_mutex;
    std::map<lt::tcp::endpoint, lt::peer_source_flags_t> m_known;
    std::vector<lt::tcp::endpoint> m_redials;
};

// The factory that add_torrent_params::extensions takes.
std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)>
connection_extension(std::shared_ptr<peer_book> book);
