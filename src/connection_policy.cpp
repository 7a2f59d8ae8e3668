/*
 * Turns what the caller saw in one second into a decision. The take_ functions read no clock: they
 * count calls in the watch, plan or window passed in, so their waits are right only when each is
 * called once a second. Stalls, redials and plaintext dials are judged separately, each with state
 * of its own.
 */
#include "connection_policy.hpp"

#include <algorithm>

bool take_peer_second(peer_watch& watch, std::int64_t bytes_received, bool over_utp,
                      bool has_wanted_pieces, int requests_outstanding)
{
    // A new watch holds -1, so the first look counts as answered even at 0 bytes; ten silent looks
    // must follow before a drop.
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
        // w refers to the copy in seen, so the count taken here, or the reset after a stall,
        // survives the move below.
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
    // The first time, uTP is allowed and peers are dialled even if data has arrived; later rounds
    // dial only before the start.
    if (!watch.outgoing_utp) {
        watch.outgoing_utp = true;
        return {true, true};
    }
    return {!started, false};
}

std::optional<transport> take_peer_redial_second(redial_plan& plan,
                                                 std::optional<peer_connection_look> connection,
                                                 bool fetching, bool utp_offered)
{
    if (connection && connection->answered)
        plan.seconds_unanswered = 0;
    else if (fetching && !given_up(plan))
        ++plan.seconds_unanswered;
    if (connection) {
        plan.connected = true;
        plan.last = connection->over;
        plan.delivered = plan.delivered || connection->delivered;
        return std::nullopt;
    }
    // A dial also sets connected, so a failed one comes here too, at the next look without a
    // connection, and schedules its successor.
    if (plan.connected) {
        plan.connected = false;
        if (plan.delivered) {
            plan.wait_seconds = first_redial_seconds;
            plan.next = transport::tcp;
        } else {
            plan.next = plan.last == transport::tcp ? transport::utp : transport::tcp;
        }
        plan.delivered = false;
        plan.seconds_left = plan.wait_seconds;
        // Waits run 2, 4, 8, 16, 32, then 60, until a connection delivers.
        plan.wait_seconds = std::min(2 * plan.wait_seconds, longest_redial_seconds);
        return std::nullopt;
    }
    // The countdown stands still while not fetching. A wait of 2 set at one look dials at the
    // second look after it.
    if (!fetching || given_up(plan) || --plan.seconds_left > 0)
        return std::nullopt;
    plan.seconds_left = 0;
    transport const over = utp_offered ? plan.next : transport::tcp;
    plan.connected = true;
    plan.last = over;
    return over;
}

bool given_up(redial_plan const& plan)
{
    return plan.seconds_unanswered >= give_up_seconds;
}

// The length check keeps the reads at 3 and 7 inside the string.
bool is_transmission_before_4(std::string const& peer_id)
{
    // Azureus style: "-TR3000-" is 3.00, "-TR4050-" 4.0.5.
    return peer_id.size() >= 8 && peer_id.compare(0, 3, "-TR") == 0 && peer_id[3] >= '0'
        && peer_id[3] <= '3' && peer_id[7] == '-';
}

// New refusals win over an answer in the same second. One refusal opens the window for 5 calls,
// this one and four quiet ones: the count goes 5, 4, 3, 2, 1, then 0.
bool take_plaintext_second(plaintext_window& window, int refusals, bool answered)
{
    if (refusals > 0)
        window.seconds_left = plaintext_window_seconds;
    else if (answered)
        window.seconds_left = 0;
    else if (window.seconds_left > 0)
        --window.seconds_left;
    return window.seconds_left > 0;
}
