#include "connections.hpp"

#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/pex_flags.hpp>
#include <libtorrent/torrent.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_peer.hpp>
#include <libtorrent/version.hpp>

#include "connection_policy.hpp"
#include "network_policy.hpp"

namespace {

// The engine has no public call that resets a peer's reconnect timer or
// chooses the transport of the next dial to it: both are fields of the
// peer's entry in the torrent's peer list, which btfetch reaches through
// the engine's own objects. Their layout is that of the headers btfetch
// was built with, so entries are touched only when the engine running is
// that release; with any other, dials go through the public call alone and
// wait on the engine's timers.
bool entries_reachable()
{
    static bool const same = std::strcmp(lt::version(), LIBTORRENT_VERSION) == 0;
    return same;
}

// The torrent keeps its peer list in a private base class; a pointer to
// that protected member, formed in a class derived from the base, reads it.
struct peer_list_reader : lt::torrent_hot_members {
    static lt::peer_list* of(lt::torrent& t)
    {
        // The one cast that may convert to a private base.
        auto& hot = (lt::torrent_hot_members&)t;
        return (hot.*(&peer_list_reader::m_peer_list)).get();
    }
};

std::optional<lt::address> address_of(lt::torrent_peer const& entry)
{
    if (entry.is_i2p_addr)
        return std::nullopt;
    if (entry.is_v6_addr)
        return lt::address_v6(static_cast<lt::ipv6_peer const&>(entry).addr);
    return static_cast<lt::ipv4_peer const&>(entry).addr;
}

lt::torrent_peer* entry_for(lt::torrent& t, lt::address const& address)
{
    lt::peer_list* const list = entries_reachable() ? peer_list_reader::of(t) : nullptr;
    if (list == nullptr)
        return nullptr;
    for (lt::torrent_peer* entry : *list)
        if (address_of(*entry) == address)
            return entry;
    return nullptr;
}

bool is_alive(lt::peer_connection_handle const& c)
{
    return c.native_handle() != nullptr && !c.is_disconnecting();
}

bool is_fetching(lt::torrent const& t)
{
    auto const state = t.state();
    return (state == lt::torrent_status::downloading_metadata
            || state == lt::torrent_status::downloading)
        && !t.is_torrent_paused() && !t.has_error();
}

// One live connection as one second shows it.
struct connection_look {
    lt::peer_connection_handle handle;
    lt::peer_info info;
    bool over_utp = false;
    // Where the peer listens, if known: where btfetch dialled it; for a
    // peer that dialled in, the port it dialled from over uTP (its
    // listening socket), over TCP the one its extension handshake named.
    std::optional<lt::tcp::endpoint> listening;
};

connection_look look_at(lt::peer_connection_handle const& c)
{
    connection_look look{c, {}, false, std::nullopt};
    c.get_peer_info(look.info);
    look.over_utp = bool(look.info.flags & lt::peer_info::utp_socket);
    lt::torrent_peer const* const entry =
        entries_reachable() ? c.native_handle()->peer_info_struct() : nullptr;
    if (c.is_outgoing() || look.over_utp)
        look.listening = c.remote();
    else if (entry != nullptr && entry->connectable)
        look.listening = lt::tcp::endpoint(c.remote().address(), entry->port);
    return look;
}

peer_second stall_look(connection_look const& look)
{
    lt::peer_info const& p = look.info;
    return {p.ip.address().to_string() + " " + std::to_string(p.ip.port())
                + (look.over_utp ? " utp" : " tcp"),
            p.total_download,
            look.over_utp,
            bool(p.flags & lt::peer_info::interesting),
            p.download_queue_length};
}

// A peer btfetch has talked to.
struct talked_peer {
    lt::tcp::endpoint listening;
    redial_plan plan;
};

struct connection_watch final : lt::torrent_plugin {
    connection_watch(lt::torrent* torrent, lt::torrent_handle handle, lt::session_handle session,
                     std::vector<lt::tcp::endpoint> const& named)
        : torrent(torrent)
        , handle(std::move(handle))
        , session(std::move(session))
    {
        for (lt::tcp::endpoint const& endpoint : named)
            heard_of[endpoint.address()] = endpoint;
    }

    std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& c) override
    {
        forget_closed();
        if (!c.is_outgoing()) {
            std::vector<connection_view> views;
            for (auto const& kept : connections)
                views.push_back({kept.remote().address().to_string(),
                                 kept.is_outgoing(),
                                 kept.is_connecting()});
            for (std::size_t i : dials_to_close(c.remote().address().to_string(), views))
                connections[i].disconnect(lt::errors::duplicate_peer_id, lt::operation_t::connect);
        }
        connections.push_back(c);
        return nullptr;
    }

    void on_add_peer(lt::tcp::endpoint const& endpoint, lt::peer_source_flags_t,
                     lt::add_peer_flags_t flags) override
    {
        if (!(flags & filtered))
            heard_of[endpoint.address()] = endpoint;
    }

    void tick() override
    {
        forget_closed();
        bool const fetching = is_fetching(*torrent);
        std::vector<connection_look> looks;
        for (auto const& c : connections)
            looks.push_back(look_at(c));

        std::vector<peer_second> seconds;
        for (connection_look const& look : looks) {
            seconds.push_back(stall_look(look));
            payload_arrived = payload_arrived || look.info.total_download > 0;
        }
        std::vector<bool> dropped(looks.size(), false);
        if (torrent->state() == lt::torrent_status::downloading)
            for (std::size_t const i : take_stall_second(stalls, seconds)) {
                looks[i].handle.disconnect(lt::errors::timed_out_no_request,
                                           lt::operation_t::bittorrent);
                dropped[i] = true;
            }

        std::map<lt::address, peer_connection_look> connected;
        for (std::size_t i = 0; i < looks.size(); ++i) {
            connection_look const& look = looks[i];
            lt::address const address = look.info.ip.address();
            // A dial still unanswered is no sign of a peer btfetch has
            // talked to, but counts as its connection.
            bool const talking = !(look.info.flags & lt::peer_info::connecting)
                && !(look.info.flags & lt::peer_info::handshake);
            if (talking && look.listening)
                talked[address].listening = *look.listening;
            if (!dropped[i])
                connected[address] = {look.over_utp ? transport::utp : transport::tcp,
                                      look.info.total_download > 0};
        }

        redial_step const step = take_redial_second(fallback,
                                                    fetching,
                                                    payload_arrived,
                                                    torrent->num_known_peers(),
                                                    static_cast<int>(connected.size()));
        if (step.allow_outgoing_utp) {
            utp_allowed = true;
            later([s = session]() mutable { s.apply_settings(allow_outgoing_utp()); });
        }
        if (step.dial_known_peers)
            for (auto const& [address, endpoint] : heard_of)
                if (connected.count(address) == 0 && talked.count(address) == 0)
                    dial(endpoint, utp_allowed ? transport::utp : transport::tcp);

        for (auto& [address, peer] : talked) {
            auto const found = connected.find(address);
            std::optional<transport> const over = take_peer_redial_second(
                peer.plan,
                found == connected.end() ? std::nullopt
                                         : std::optional<peer_connection_look>(found->second),
                fetching,
                utp_allowed);
            if (over)
                dial(peer.listening, *over);
        }
    }

    // Resets the engine's timers for the peer and has it dialled over
    // `over`; a peer the engine has banned, or has a connection to, is
    // left alone.
    void dial(lt::tcp::endpoint const& endpoint, transport over)
    {
        lt::torrent_peer* const entry = entry_for(*torrent, endpoint.address());
        if (entry != nullptr) {
            if (entry->banned || entry->connection != nullptr)
                return;
            entry->last_connected = 0;
            entry->supports_utp = over == transport::utp;
            entry->confirmed_supports_utp = false;
        }
        // The public call updates the entry's port and makes it a dial
        // candidate with the engine's own bookkeeping, and gives back one of
        // its failed attempts, as for a peer a tracker names again.
        lt::torrent_handle const h = handle;
        lt::pex_flags_t const flags =
            over == transport::utp ? lt::pex_encryption | lt::pex_utp : lt::pex_encryption;
        later([h, endpoint, flags] { h.connect_peer(endpoint, lt::peer_info::tracker, flags); });
    }

    // Runs a call of the engine's public interface on its thread once the
    // tick is over: called from within the tick, such a call would run at
    // once, in the middle of the engine's own loop over its torrents. A
    // handle whose torrent or session has gone by then throws, which must
    // not reach the engine's thread.
    void later(std::function<void()> call)
    {
        boost::asio::post(session.get_context(), [call = std::move(call)] {
            try {
                call();
            } catch (std::exception const&) {
            }
        });
    }

    void forget_closed()
    {
        std::vector<lt::peer_connection_handle> alive;
        for (auto const& kept : connections)
            if (is_alive(kept))
                alive.push_back(kept);
        connections = std::move(alive);
    }

    // The engine's thread owns the torrent, which owns this extension.
    lt::torrent* const torrent;
    lt::torrent_handle const handle;
    lt::session_handle session;
    // Every connection of the torrent; those gone are dropped at each look.
    std::vector<lt::peer_connection_handle> connections;
    std::map<lt::address, lt::tcp::endpoint> heard_of;
    std::map<lt::address, talked_peer> talked;
    stall_watch stalls;
    redial_watch fallback;
    bool utp_allowed = false;
    bool payload_arrived = false;
};

} // namespace

std::vector<std::size_t> dials_to_close(std::string const& address,
                                        std::vector<connection_view> const& connections)
{
    std::vector<std::size_t> close;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        connection_view const& c = connections[i];
        if (c.outgoing && c.connecting && c.address == address)
            close.push_back(i);
    }
    return close;
}

std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)>
connection_extension(lt::session_handle session, std::vector<lt::tcp::endpoint> named)
{
    return [session, named](lt::torrent_handle const& handle, lt::client_data_t) {
        return std::make_shared<connection_watch>(
            handle.native_handle().get(), handle, session, named);
    };
}
