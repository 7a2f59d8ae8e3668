#include "connections.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/pex_flags.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "connection_policy.hpp"
#include "liar_policy.hpp"
#include "network_policy.hpp"

namespace {

// How many peers the books hold: about what the engine's own peer list
// keeps for a torrent it is downloading (max_peerlist_size, 3000).
constexpr std::size_t heard_of_limit = 3000;
constexpr std::size_t talked_limit = 1000;
// How often a peer only heard of is dialled again when nothing is
// connected, on top of the engine's own attempts.
constexpr int extra_dials_of_heard_peers = 3;

// What btfetch knows of one connection. The engine owns the connection;
// its peer plugin below keeps this up to date, and marks it gone before
// the connection's handle may no longer be used.
struct connection_record {
    explicit connection_record(lt::peer_connection_handle const& c)
        : handle(c)
        , remote(c.remote())
        , outgoing(c.is_outgoing())
    {
    }
    lt::peer_connection_handle handle;
    lt::tcp::endpoint remote;
    bool outgoing;
    // Known from the first look at it; one that ended before is taken
    // for TCP.
    bool over_utp = false;
    bool gone = false;
    // The peer's BitTorrent handshake has arrived.
    bool answered = false;
    // transmission before 4.0, as its peer id shows.
    bool transmission_before_4 = false;
    // btfetch's dial was made while dials could go out in plaintext.
    bool plaintext_allowed = false;
    // btfetch's dial reached the peer, which closed it before its
    // handshake: a peer that does not speak the encrypted handshake.
    bool tcp_connected = false;
    bool closed_before_handshake = false;
    // The engine closed it because it banned the peer.
    bool banned = false;
    // Payload this connection brought: the engine's own counters start a
    // new connection from what earlier ones to the same peer brought.
    std::int64_t payload = 0;
    // The port its extension handshake says it listens on.
    std::optional<int> listen_port;
};

// Who sent each block, for every connection, web seeds too: a sender left
// out could make a shared piece look like one peer's.
struct block_tap : lt::peer_plugin {
    block_tap(std::shared_ptr<piece_ledger> ledger, lt::address const& sender)
        : ledger(std::move(ledger))
        , sender(sender.to_string())
    {
    }

    bool on_piece(lt::peer_request const& piece, lt::span<char const>) override
    {
        take_block(*ledger, static_cast<int>(piece.piece), sender);
        return false;
    }

    std::shared_ptr<piece_ledger> ledger;
    std::string sender;
};

struct connection_tap final : block_tap {
    connection_tap(std::shared_ptr<connection_record> record, std::shared_ptr<piece_ledger> ledger)
        : block_tap(std::move(ledger), record->remote.address())
        , record(std::move(record))
    {
    }
    ~connection_tap() override { record->gone = true; }

    void on_connected() override { record->tcp_connected = true; }

    void on_disconnect(lt::error_code const& ec) override
    {
        record->gone = true;
        record->closed_before_handshake = record->outgoing && record->tcp_connected
            && !record->answered
            && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
        // Its bans for corrupt pieces, and a banned peer that dials in.
        record->banned = ec == lt::errors::too_many_corrupt_pieces || ec == lt::errors::peer_banned;
    }

    // Called once the whole handshake, the peer id too, has arrived.
    bool on_handshake(lt::span<char const>) override
    {
        record->answered = true;
        lt::peer_id const& id = record->handle.pid();
        record->transmission_before_4 = is_transmission_before_4(std::string(id.begin(), id.end()));
        return true;
    }

    bool on_extension_handshake(lt::bdecode_node const& handshake) override
    {
        std::int64_t const port = handshake.dict_find_int_value("p", 0);
        if (port > 0 && port < 65536)
            record->listen_port = static_cast<int>(port);
        return true;
    }

    bool on_piece(lt::peer_request const& piece, lt::span<char const> data) override
    {
        record->payload += piece.length;
        return block_tap::on_piece(piece, data);
    }

    std::shared_ptr<connection_record> record;
};

// A peer btfetch has talked to.
struct talked_peer {
    explicit talked_peer(lt::tcp::endpoint listening)
        : listening(listening)
    {
    }
    lt::tcp::endpoint listening;
    redial_plan plan;
    // A client that btfetch never offers uTP to.
    bool tcp_only = false;
};

struct heard_peer {
    explicit heard_peer(lt::tcp::endpoint endpoint)
        : endpoint(endpoint)
    {
    }
    lt::tcp::endpoint endpoint;
    int extra_dials_left = extra_dials_of_heard_peers;
};

bool is_fetching(lt::torrent_status const& status)
{
    return (status.state == lt::torrent_status::downloading_metadata
            || status.state == lt::torrent_status::downloading)
        && !(status.flags & lt::torrent_flags::paused) && !status.errc;
}

class connection_watch final : public std::enable_shared_from_this<connection_watch> {
public:
    explicit connection_watch(std::vector<lt::tcp::endpoint> const& named)
    {
        for (lt::tcp::endpoint const& endpoint : named)
            heard_of.remember(endpoint.address(), heard_peer{endpoint});
    }

    void attach(lt::torrent_handle const& torrent) { handle = torrent; }
    void added(lt::session_handle const& s) { session = s; }

    std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& c)
    {
        // Web seeds are the engine's own concern, but for the record of
        // who sent what.
        if (c.type() != lt::connection_type::bittorrent)
            return std::make_shared<block_tap>(ledger, c.remote().address());
        if (!c.is_outgoing()) {
            auto const alive = live_connections();
            std::vector<connection_view> views;
            for (auto const& kept : alive)
                views.push_back({kept->remote.address().to_string(),
                                 kept->outgoing,
                                 kept->handle.is_connecting()});
            for (std::size_t i : dials_to_close(c.remote().address().to_string(), views))
                alive[i]->handle.disconnect(lt::errors::duplicate_peer_id,
                                            lt::operation_t::connect);
        }
        auto record = std::make_shared<connection_record>(c);
        record->plaintext_allowed = plaintext_allowed;
        connections.push_back(record);
        return std::make_shared<connection_tap>(record, ledger);
    }

    void on_piece_pass(lt::piece_index_t piece)
    {
        take_piece_passed(*ledger, static_cast<int>(piece));
    }

    // Called before the engine hands out its own penalties for the piece.
    void on_piece_failed(lt::piece_index_t piece)
    {
        if (take_failure(bans, take_piece_failed(*ledger, static_cast<int>(piece))))
            liars_changed = true;
    }

    void on_add_peer(lt::tcp::endpoint const& endpoint, lt::add_peer_flags_t flags)
    {
        if (!(flags & lt::torrent_plugin::filtered))
            heard_of.remember(endpoint.address(), heard_peer{endpoint});
    }

    // The session's tick, every half second or so; the policy's second
    // runs once the tick is over, outside the engine's own loops, where
    // the engine's public calls may be made at once.
    void tick()
    {
        auto const now = std::chrono::steady_clock::now();
        if (now < next_second)
            return;
        next_second = now + std::chrono::seconds(1);
        later([watch = weak_from_this()] {
            if (auto const w = watch.lock())
                w->second();
        });
    }

private:
    void second()
    {
        if (!handle.is_valid())
            return;
        lt::torrent_status const status = handle.status({});
        bool const fetching = is_fetching(status);
        // Calls below may close connections at once; the list is walked
        // as it was.
        auto const looked = live_connections();

        std::vector<peer_second> seconds;
        for (auto const& record : looked) {
            lt::peer_info info;
            record->handle.get_peer_info(info);
            record->over_utp = bool(info.flags & lt::peer_info::utp_socket);
            seconds.push_back({info.ip.address().to_string() + " " + std::to_string(info.ip.port())
                                   + (record->over_utp ? " utp" : " tcp"),
                               record->payload,
                               record->over_utp,
                               bool(info.flags & lt::peer_info::interesting),
                               info.download_queue_length});
        }
        if (status.state == lt::torrent_status::downloading)
            for (std::size_t const i : take_stall_second(stalls, seconds))
                looked[i]->handle.disconnect(lt::errors::timed_out_no_request,
                                             lt::operation_t::bittorrent);

        // Every connection since the last look counts, also one that has
        // ended since: a seeder may deliver and leave within a second.
        std::map<lt::address, peer_connection_look> seen;
        std::set<lt::address> connected;
        std::vector<lt::tcp::endpoint> refused_encryption;
        bool plaintext_answered = false;
        std::map<lt::address, std::optional<lt::tcp::endpoint>> banned;
        for (auto const& record : connections) {
            lt::address const address = record->remote.address();
            if (record->banned) {
                std::optional<lt::tcp::endpoint>& dial_at = banned[address];
                if (record->outgoing)
                    dial_at = record->remote;
            }
            if (record->closed_before_handshake && !record->plaintext_allowed) {
                int& tries = plaintext_dials.remember(address, 0);
                if (tries < plaintext_tries) {
                    ++tries;
                    refused_encryption.push_back(record->remote);
                }
            }
            plaintext_answered = plaintext_answered
                || (record->answered && record->plaintext_allowed
                    && plaintext_dials.find(address) != nullptr);
            payload_arrived = payload_arrived || record->payload > 0;
            if (record->answered) {
                std::optional<lt::tcp::endpoint> listening;
                // Over uTP a peer dials from the socket it listens on.
                if (record->outgoing || record->over_utp)
                    listening = record->remote;
                else if (record->listen_port)
                    listening = lt::tcp::endpoint(address, *record->listen_port);
                if (listening) {
                    talked_peer& peer = talked.remember(address, talked_peer{*listening});
                    peer.listening = *listening;
                    peer.tcp_only = peer.tcp_only || record->transmission_before_4;
                }
            }
            if (!record->gone)
                connected.insert(address);
            else if (!record->answered)
                // A dial that failed is no connection the plan counts.
                continue;
            peer_connection_look& look = seen[address];
            look.over = record->over_utp ? transport::utp : transport::tcp;
            look.delivered = look.delivered || record->payload > 0;
            look.answered = look.answered || record->answered;
        }
        forget_closed();
        readmit(banned);

        bool const plaintext = take_plaintext_second(
            plaintext_time, static_cast<int>(refused_encryption.size()), plaintext_answered);
        if (plaintext != plaintext_allowed) {
            plaintext_allowed = plaintext;
            session.apply_settings(allow_plaintext_dials(plaintext));
        }
        for (lt::tcp::endpoint const& endpoint : refused_encryption)
            dial(endpoint, transport::tcp);

        redial_step const step = take_redial_second(fallback,
                                                    fetching,
                                                    payload_arrived,
                                                    status.list_peers,
                                                    static_cast<int>(connected.size()));
        if (step.dial_known_peers)
            heard_of.for_each([&](lt::address const& address, heard_peer& peer) {
                if (seen.count(address) == 0 && talked.find(address) == nullptr
                    && peer.extra_dials_left > 0) {
                    --peer.extra_dials_left;
                    dial(peer.endpoint, transport::utp);
                }
            });

        std::vector<lt::address> gone;
        talked.for_each([&](lt::address const& address, talked_peer& peer) {
            auto const found = seen.find(address);
            std::optional<peer_connection_look> const connection = found == seen.end()
                ? std::nullopt
                : std::optional<peer_connection_look>(found->second);
            std::optional<transport> const over =
                take_peer_redial_second(peer.plan, connection, fetching, !peer.tcp_only);
            if (given_up(peer.plan)) {
                gone.push_back(address);
                return;
            }
            if (over)
                dial(peer.listening, *over);
        });
        for (lt::address const& address : gone)
            talked.forget(address);

        if (step.allow_outgoing_utp)
            session.apply_settings(allow_outgoing_utp(true));
    }

    // Lets the peers the engine banned without btfetch's evidence back in,
    // and keeps every liar out. The engine's bans have no public undoing,
    // but a peer that an IP filter blocks leaves the engine's peer list
    // with its ban, and is a new peer once the filter lets it through.
    void readmit(std::map<lt::address, std::optional<lt::tcp::endpoint>> const& banned)
    {
        std::vector<std::pair<lt::address, std::optional<lt::tcp::endpoint>>> back;
        for (auto const& [address, dialled_at] : banned) {
            if (!take_engine_ban(bans, address.to_string()))
                continue;
            std::optional<lt::tcp::endpoint> dial_at = dialled_at;
            if (talked_peer const* peer = talked.find(address))
                dial_at = peer->listening;
            back.emplace_back(address, dial_at);
        }
        if (back.empty() && !liars_changed)
            return;
        liars_changed = false;
        lt::ip_filter keep_out;
        for (std::string const& liar : bans.liars) {
            lt::address const address = lt::make_address(liar);
            keep_out.add_rule(address, address, lt::ip_filter::blocked);
        }
        if (!back.empty()) {
            lt::ip_filter forget = keep_out;
            for (auto const& peer : back)
                forget.add_rule(peer.first, peer.first, lt::ip_filter::blocked);
            session.set_ip_filter(forget);
        }
        session.set_ip_filter(keep_out);
        for (auto const& peer : back)
            if (peer.second)
                dial(*peer.second, transport::tcp);
    }

    // Gives the engine one more attempt at the peer and makes it a dial
    // candidate; the engine dials it once its own reconnect wait
    // (min_reconnect_time) is over. Offering uTP has the engine try uTP
    // first and TCP at once if that fails; otherwise it dials as its peer
    // list says, which is TCP unless the peer was last reached over uTP.
    // The encryption hint makes a peer the engine did not know yet start
    // encrypted while dials may go out in plaintext.
    void dial(lt::tcp::endpoint const& endpoint, transport over)
    {
        lt::pex_flags_t const flags =
            over == transport::utp ? lt::pex_encryption | lt::pex_utp : lt::pex_encryption;
        handle.connect_peer(endpoint, lt::peer_info::tracker, flags);
    }

    // Runs a call on the engine's thread once the current handler is over.
    // A handle whose torrent or session has gone by then throws, which must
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

    std::vector<std::shared_ptr<connection_record>> live_connections() const
    {
        std::vector<std::shared_ptr<connection_record>> alive;
        for (auto const& kept : connections)
            if (!kept->gone)
                alive.push_back(kept);
        return alive;
    }

    void forget_closed() { connections = live_connections(); }

    lt::torrent_handle handle;
    lt::session_handle session;
    std::chrono::steady_clock::time_point next_second{};
    std::vector<std::shared_ptr<connection_record>> connections;
    bounded_book<lt::address, heard_peer> heard_of{heard_of_limit};
    bounded_book<lt::address, talked_peer> talked{talked_limit};
    stall_watch stalls;
    redial_watch fallback;
    bool payload_arrived = false;
    bounded_book<lt::address, int> plaintext_dials{talked_limit};
    plaintext_window plaintext_time;
    bool plaintext_allowed = false;
    std::shared_ptr<piece_ledger> ledger = std::make_shared<piece_ledger>();
    ban_book bans;
    bool liars_changed = false;
};

struct torrent_tap final : lt::torrent_plugin {
    explicit torrent_tap(std::shared_ptr<connection_watch> watch)
        : watch(std::move(watch))
    {
    }

    std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& c) override
    {
        return watch->new_connection(c);
    }

    void on_add_peer(lt::tcp::endpoint const& endpoint, lt::peer_source_flags_t,
                     lt::add_peer_flags_t flags) override
    {
        watch->on_add_peer(endpoint, flags);
    }

    void on_piece_pass(lt::piece_index_t piece) override { watch->on_piece_pass(piece); }
    void on_piece_failed(lt::piece_index_t piece) override { watch->on_piece_failed(piece); }

    std::shared_ptr<connection_watch> watch;
};

struct session_tap final : lt::plugin {
    explicit session_tap(std::shared_ptr<connection_watch> watch)
        : watch(std::move(watch))
    {
    }

    lt::feature_flags_t implemented_features() override { return tick_feature; }
    void added(lt::session_handle const& session) override { watch->added(session); }
    void on_tick() override { watch->tick(); }

    std::shared_ptr<connection_watch> watch;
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

connection_extensions make_connection_extensions(std::vector<lt::tcp::endpoint> named)
{
    auto const watch = std::make_shared<connection_watch>(named);
    return {std::make_shared<session_tap>(watch),
            [watch](lt::torrent_handle const& handle, lt::client_data_t) {
                watch->attach(handle);
                return std::make_shared<torrent_tap>(watch);
            }};
}
