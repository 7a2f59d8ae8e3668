#include "connections.hpp"

#include <utility>

#include <libtorrent/error_code.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_peer.hpp>

namespace {

bool is_alive(lt::peer_connection_handle const& c)
{
    return c.native_handle() != nullptr && !c.is_disconnecting();
}

bool over_utp(lt::peer_connection_handle const& c)
{
    lt::peer_info info;
    c.get_peer_info(info);
    return bool(info.flags & lt::peer_info::utp_socket);
}

// Drops a uTP connection so that the engine dials the peer again at once,
// over TCP. The peer's entry in the engine's peer list outlives the
// connection, and would have it dialled again over uTP, and only after the
// engine's reconnect time; no public call changes either, so the entry is
// reached through the connection's own object. It stays in the list: the
// engine erases an entry as its connection closes only when it allows
// several connections per address, which btfetch leaves off.
void redial_over_tcp(lt::peer_connection_handle& c)
{
    lt::torrent_peer* const entry = c.native_handle()->peer_info_struct();
    lt::tcp::endpoint const remote = c.remote();
    lt::torrent_handle const torrent = c.associated_torrent();
    c.disconnect(lt::errors::timed_out_no_request, lt::operation_t::bittorrent);
    if (entry != nullptr) {
        entry->supports_utp = false;
        entry->confirmed_supports_utp = false;
        entry->last_connected = 0;
    }
    // A peer that had dialled in is in the list under the port it dialled
    // from; over uTP that is the one it listens on.
    torrent.connect_peer(remote, lt::peer_info::tracker, lt::pex_encryption);
}

struct connection_watch final : lt::torrent_plugin {
    explicit connection_watch(std::shared_ptr<peer_book> book)
        : book(std::move(book))
    {
    }

    std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& c) override
    {
        std::vector<lt::peer_connection_handle> alive;
        for (auto const& kept : connections)
            if (is_alive(kept))
                alive.push_back(kept);
        connections = std::move(alive);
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

    void on_add_peer(lt::tcp::endpoint const& endpoint, lt::peer_source_flags_t source,
                     lt::add_peer_flags_t flags) override
    {
        if (!(flags & filtered))
            book->heard_of(endpoint, source);
    }

    void tick() override
    {
        for (lt::tcp::endpoint const& endpoint : book->take_redials())
            for (auto& c : connections)
                if (is_alive(c) && c.remote() == endpoint && over_utp(c)) {
                    redial_over_tcp(c);
                    break;
                }
    }

    std::shared_ptr<peer_book> book;
    // Every connection of the torrent, the engine's thread alone; those
    // gone are dropped as the next one comes.
    std::vector<lt::peer_connection_handle> connections;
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

void peer_book::heard_of(lt::tcp::endpoint const& endpoint, lt::peer_source_flags_t source)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_known[endpoint] |= source;
}

std::vector<peer_book::known_peer> peer_book::known_peers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<known_peer> peers;
    for (auto const& [endpoint, source] : m_known)
        peers.push_back({endpoint, source});
    return peers;
}

void peer_book::redial_over_tcp(lt::tcp::endpoint const& endpoint)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_redials.push_back(endpoint);
}

std::vector<lt::tcp::endpoint> peer_book::take_redials()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_redials, {});
}

std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)>
connection_extension(std::shared_ptr<peer_book> book)
{
    return [book](lt::torrent_handle const&, lt::client_data_t) {
        return std::make_shared<connection_watch>(book);
    };
}
