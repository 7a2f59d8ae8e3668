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

std::optional<std::size_t> take_stall_second(stall_watch& watch, std::int64_t payload_received,
                                             std::vector<peer_second> const& peers)
{
    // The download counts as one peer that is always asked and always wanted.
    bool const standing_still = take_peer_second(watch.download, payload_received, true, true, 1);
    std::map<std::string, peer_watch> seen;
    std::optional<std::size_t> stalled;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        peer_second const& p = peers[i];
        peer_watch& w = seen[p.id] = watch.peers[p.id];
        if (take_peer_second(
                w, p.bytes_received, p.over_utp, p.has_wanted_pieces, p.requests_outstanding)
            && !stalled)
            stalled = i;
    }
    // Connections that are gone are forgotten.
    watch.peers = std::move(seen);
    if (!standing_still || !stalled)
        return std::nullopt;
    watch = stall_watch{};
    return stalled;
}
