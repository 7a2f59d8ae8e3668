#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/extensions.hpp>
#include <libtorrent/socket.hpp>

// The extensions through which btfetch acts on the torrent's connections
// where the engine's own policy would lose a peer (connection_policy.hpp).
// They run on the engine's thread alone, on its public plugin interface;
// the monitoring loop never talks to them.

// A peer behind a NAT that forwards nothing advertises an address nobody
// can dial, and may dial btfetch itself. When it does while btfetch's own
// dial to that address is still unanswered, the engine keeps one of the
// two by comparing listening ports, and btfetch's 6881 being lower than
// almost every peer's, it closes the incoming connection, the one that
// works. The extension sees a new connection before that rule does, and
// closes btfetch's unanswered dials to the same address instead. Two
// established connections are left to the rule, which both ends must agree
// on.

struct connection_view {
    std::string address;
    bool outgoing;
    bool connecting;
};

// The connections to close as one comes in from `address`: the outgoing
// ones to the same address still connecting.
std::vector<std::size_t> dials_to_close(std::string const& address,
                                        std::vector<connection_view> const& connections);

// The two halves of btfetch's connection policy: a session extension,
// whose tick runs the policy once a second whether or not the torrent is
// busy, and the torrent extension that add_torrent_params::extensions
// takes, which sees the torrent's connections and the peers it hears of.
// `named` are the peers the source itself names (a magnet's x.pe), which
// the engine adds before it attaches extensions.
struct connection_extensions {
    std::shared_ptr<lt::plugin> session;
    std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)>
        torrent;
};

connection_extensions make_connection_extensions(std::vector<lt::tcp::endpoint> named);
