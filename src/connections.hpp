#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/extensions.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/socket.hpp>

// A torrent extension through which btfetch acts on the torrent's
// connections where the engine's own policy would lose a peer. It runs on
// the engine's thread alone; the monitoring loop never talks to it.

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

// The factory that add_torrent_params::extensions takes. The extension
// carries out connection_policy.hpp on the engine's thread, from the
// engine's own view of the torrent's connections and peer list, once a
// second in its tick: `session` is where it allows outgoing uTP, `named`
// the peers the source itself names (a magnet's x.pe), which the engine
// adds before it attaches extensions.
std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)>
connection_extension(lt::session_handle session, std::vector<lt::tcp::endpoint> named);
