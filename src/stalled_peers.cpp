#include "stalled_peers.hpp"

bool take_peer_second(peer_watch& watch, std::int64_t bytes_received, bool over_utp,
                      bool has_wanted_pieces, int requests_outstanding)
{
    bool const answered = bytes_received != watch.bytes_received;
    watch.bytes_received = bytes_received;
    // Waiting with nothing asked, or for nothing wanted, is no stall.
    if (answered || requests_outstanding == 0 || !has_wanted_pieces) {
        watch.seconds_unanswered = 0;
        return false;
    }
    ++watch.seconds_unanswered;
    return over_utp && watch.seconds_unanswered >= unanswered_requests_seconds;
}

std::vector<std::size_t> take_stall_second(stall_watch& watch,
                                           std::vector<peer_second> const& peers)
{
    std::map<std::string, peer_watch> seen;
    std::vector<std::size_t> stalled;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        peer_second const& p = peers[i];
        peer_watch& w = seen[p.id] = watch.peers[p.id];
        if (take_peer_second(
                w, p.bytes_received, p.over_utp, p.has_wanted_pieces, p.requests_outstanding)) {
            stalled.push_back(i);
            w = peer_watch{};
        }
    }
    // Connections that are gone are forgotten.
    watch.peers = std::move(seen);
    return stalled;
}

redial_step take_redial_second(redial_watch& watch, bool fetching, bool started, int peers_known,
                               int peers_connected)
{
    // Until outgoing uTP is allowed, connections that bring nothing count
    // as none: a peer that only uTP reaches may be the one with the data.
    bool const waiting = peers_connected == 0 || (!watch.outgoing_utp && !started);
    if (!fetching || peers_known == 0 || !waiting) {
        watch.seconds_waiting = 0;
        return {};
    }
    if (++watch.seconds_waiting < no_connection_seconds)
        return {};
    watch.seconds_waiting = 0;
    if (!watch.outgoing_utp) {
        watch.outgoing_utp = true;
        return {true, true};
    }
    return {!started, false};
}
