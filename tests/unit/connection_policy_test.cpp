#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "connection_policy.hpp"

namespace {

struct second {
    std::int64_t bytes_received;
    bool over_utp = true;
    bool has_wanted_pieces = true;
    int requests_outstanding = 8;
};

struct stall_case {
    std::string name;
    std::vector<second> seconds;
    // The second (from 0) at which the peer is to be redialled; -1: never.
    int redial_at;
};

// n seconds of a connection that has received `bytes` in all, as `like`.
std::vector<second> still(int n, std::int64_t bytes, second like = {0})
{
    like.bytes_received = bytes;
    return std::vector<second>(n, like);
}

// One run of seconds after another.
template <class Second>
std::vector<Second> operator+(std::vector<Second> a, std::vector<Second> const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int first_redial(std::vector<second> const& seconds)
{
    peer_watch watch;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        second const& s = seconds[i];
        if (take_peer_second(
                watch, s.bytes_received, s.over_utp, s.has_wanted_pieces, s.requests_outstanding))
            return static_cast<int>(i);
    }
    return -1;
}

class StalledPeer : public testing::TestWithParam<stall_case> { };

TEST_P(StalledPeer, IsRedialledOverTcpOnlyWhenItsRequestsGoUnanswered)
{
    EXPECT_EQ(first_redial(GetParam().seconds), GetParam().redial_at);
}

second const over_tcp{0, false};
second const choked{0, true, true, 0};
second const nothing_wanted{0, true, false};

// The first look at a connection only learns its count; each still second
// after it counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, StalledPeer,
    testing::Values(
        stall_case{"utp_silent_for_the_limit",
                   still(1 + unanswered_requests_seconds, 5000),
                   unanswered_requests_seconds},
        stall_case{"utp_silent_one_second_short", still(unanswered_requests_seconds, 5000), -1},
        stall_case{"silent_from_the_first_byte",
                   still(1 + unanswered_requests_seconds, 0),
                   unanswered_requests_seconds},
        stall_case{"a_byte_restarts_the_count",
                   still(unanswered_requests_seconds / 2, 5000)
                       + still(1 + unanswered_requests_seconds, 5001),
                   unanswered_requests_seconds / 2 + unanswered_requests_seconds},
        stall_case{"steady_trickle",
                   [] {
                       std::vector<second> s;
                       for (int i = 0; i < 100; ++i)
                           s.push_back({i * 100});
                       return s;
                   }(),
                   -1},
        stall_case{"tcp_never", still(100, 5000, over_tcp), -1},
        stall_case{"nothing_asked_is_no_stall", still(100, 5000, choked), -1},
        stall_case{"nothing_wanted_is_no_stall", still(100, 5000, nothing_wanted), -1},
        // Seconds choked do not count towards a later stall.
        stall_case{"choked_seconds_do_not_count",
                   still(15, 5000, choked) + still(unanswered_requests_seconds - 1, 5000),
                   -1},
        stall_case{"choked_then_silent",
                   still(15, 5000, choked) + still(unanswered_requests_seconds, 5000),
                   15 + unanswered_requests_seconds - 1}),
    [](testing::TestParamInfo<stall_case> const& info) { return info.param.name; });

// The second (from 0) of each redial, and the index of the peer it names.
std::vector<std::pair<int, std::size_t>>
redials(std::vector<std::vector<peer_second>> const& seconds)
{
    stall_watch watch;
    std::vector<std::pair<int, std::size_t>> found;
    for (std::size_t i = 0; i < seconds.size(); ++i)
        for (std::size_t const peer : take_stall_second(watch, seconds[i]))
            found.emplace_back(static_cast<int>(i), peer);
    return found;
}

using redial_list = std::vector<std::pair<int, std::size_t>>;

peer_second const silent_utp_seed{"10.0.0.2 6990 utp", 5000, true, true, 8};
peer_second const silent_tcp_seed{"10.0.0.3 6881 tcp", 7000, false, true, 8};

std::vector<std::vector<peer_second>> repeat(int n, std::vector<peer_second> const& peers)
{
    return std::vector<std::vector<peer_second>>(n, peers);
}

TEST(DownloadStall, RedialsTheSilentUtpPeerWhenNothingArrives)
{
    EXPECT_EQ(redials(repeat(1 + unanswered_requests_seconds, {silent_tcp_seed, silent_utp_seed})),
              (redial_list{{unanswered_requests_seconds, 1}}));
}

TEST(DownloadStall, RedialsTheSilentUtpPeerWhileOthersDeliver)
{
    std::vector<std::vector<peer_second>> seconds;
    for (int i = 0; i <= unanswered_requests_seconds; ++i) {
        peer_second delivering{"10.0.0.4 6881 tcp", 1000 * i, false, true, 8};
        seconds.push_back({delivering, silent_utp_seed});
    }
    EXPECT_EQ(redials(seconds), (redial_list{{unanswered_requests_seconds, 1}}));
}

TEST(DownloadStall, RedialsEachSilentUtpPeer)
{
    peer_second other = silent_utp_seed;
    other.id = "10.0.0.5 6881 utp";
    EXPECT_EQ(redials(repeat(1 + unanswered_requests_seconds, {silent_utp_seed, other})),
              (redial_list{{unanswered_requests_seconds, 0}, {unanswered_requests_seconds, 1}}));
}

TEST(DownloadStall, LeavesSilentTcpPeersToTheEngine)
{
    EXPECT_EQ(redials(repeat(100, {silent_tcp_seed})), redial_list{});
}

TEST(DownloadStall, AConnectionMadeAgainStartsAfresh)
{
    // The uTP peer goes away for a second half-way; its new connection has
    // its own count.
    auto seconds = repeat(5, {silent_utp_seed});
    seconds.push_back({});
    auto after = repeat(1 + unanswered_requests_seconds, {silent_utp_seed});
    seconds.insert(seconds.end(), after.begin(), after.end());
    EXPECT_EQ(redials(seconds), (redial_list{{6 + unanswered_requests_seconds, 0}}));
}

TEST(DownloadStall, WatchesAPeerAfreshAfterItsRedial)
{
    // A connection still listed after its redial (the engine drops it on its
    // next pass) needs as long again, and its first look only learns the
    // count.
    EXPECT_EQ(
        redials(repeat(2 + 2 * unanswered_requests_seconds, {silent_utp_seed})),
        (redial_list{{unanswered_requests_seconds, 0}, {1 + 2 * unanswered_requests_seconds, 0}}));
}

struct redial_case {
    std::string name;
    // Each second: fetching, started, peers known, peers connected.
    std::vector<std::tuple<bool, bool, int, int>> seconds;
    // The seconds (from 0) that dial the known peers, and the one that
    // allows outgoing uTP (-1: none).
    std::vector<int> dials;
    int utp_allowed_at;
};

std::vector<std::tuple<bool, bool, int, int>> for_seconds(int n, bool fetching, bool started,
                                                          int known, int connected)
{
    return std::vector<std::tuple<bool, bool, int, int>>(n, {fetching, started, known, connected});
}

class KnownPeers : public testing::TestWithParam<redial_case> { };

TEST_P(KnownPeers, AreDialledAgainWhenNoneIsConnected)
{
    redial_watch watch;
    std::vector<int> dials;
    int utp_allowed_at = -1;
    auto const& seconds = GetParam().seconds;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        auto const [fetching, started, known, connected] = seconds[i];
        redial_step const step = take_redial_second(watch, fetching, started, known, connected);
        if (step.dial_known_peers)
            dials.push_back(static_cast<int>(i));
        if (step.allow_outgoing_utp) {
            EXPECT_EQ(utp_allowed_at, -1) << "outgoing uTP allowed twice";
            utp_allowed_at = static_cast<int>(i);
        }
    }
    EXPECT_EQ(dials, GetParam().dials);
    EXPECT_EQ(utp_allowed_at, GetParam().utp_allowed_at);
}

constexpr int N = no_connection_seconds;

INSTANTIATE_TEST_SUITE_P(
    Cases, KnownPeers,
    testing::Values(
        // A peer that refuses TCP, or turns a rerun away: dialled again, over
        // uTP too, and again every N seconds while nothing has arrived.
        redial_case{"none_connected_before_the_start",
                    for_seconds(3 * N, true, false, 1, 0),
                    {N - 1, 2 * N - 1, 3 * N - 1},
                    N - 1},
        redial_case{"one_second_short", for_seconds(N - 1, true, false, 1, 0), {}, -1},
        redial_case{"a_delivering_connection_restarts_the_count",
                    for_seconds(N - 1, true, false, 1, 0) + for_seconds(1, true, true, 1, 1)
                        + for_seconds(N - 1, true, true, 1, 0),
                    {},
                    -1},
        // Connected, and nothing arrives: once, for the peers only uTP
        // reaches; with uTP allowed, connections are left alone.
        redial_case{
            "connected_but_nothing_arrives", for_seconds(100, true, false, 3, 1), {N - 1}, N - 1},
        redial_case{"connected_and_delivering", for_seconds(100, true, true, 3, 1), {}, -1},
        redial_case{"no_peer_known_nothing_to_dial", for_seconds(100, true, false, 0, 0), {}, -1},
        redial_case{
            "checking_or_finished_is_not_fetching", for_seconds(100, false, false, 1, 0), {}, -1},
        // Once started, the swarm gone: one redial, with uTP, then the
        // engine's own timers.
        redial_case{"after_the_start_once", for_seconds(4 * N, true, true, 2, 0), {N - 1}, N - 1},
        redial_case{"uTP_allowed_before_the_start_stays",
                    for_seconds(N, true, false, 1, 0) + for_seconds(1, true, true, 1, 1)
                        + for_seconds(3 * N, true, true, 1, 0),
                    {N - 1},
                    N - 1}),
    [](testing::TestParamInfo<redial_case> const& info) { return info.param.name; });

} // namespace

namespace {

// A peer btfetch has talked to, second by second: '-' no connection, 'T' or
// 'U' a connection over TCP or uTP that has brought nothing, 'D' or 'V' one
// that has brought data, 'p' none and the torrent not fetching (paused,
// checking). The dials, one character a second: '.' none, 't' over TCP,
// 'u' over uTP.
struct peer_redial_case {
    std::string name;
    std::string seconds;
    bool utp_allowed;
    std::string dials;
};

std::string dials_for(std::string const& seconds, bool utp_allowed)
{
    redial_plan plan;
    std::string dials;
    for (char const c : seconds) {
        std::optional<peer_connection_look> connection;
        if (c != '-' && c != 'p')
            connection = peer_connection_look{
                c == 'U' || c == 'V' ? transport::utp : transport::tcp, c == 'D' || c == 'V'};
        std::optional<transport> const over =
            take_peer_redial_second(plan, connection, c != 'p', utp_allowed);
        dials += !over ? '.' : *over == transport::tcp ? 't' : 'u';
    }
    return dials;
}

class PeerRedial : public testing::TestWithParam<peer_redial_case> { };

TEST_P(PeerRedial, DialsAgainWithAGrowingWaitAlternatingUntilOneWayWorks)
{
    EXPECT_EQ(dials_for(GetParam().seconds, GetParam().utp_allowed), GetParam().dials);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerRedial,
    testing::Values(peer_redial_case{"connected_is_left_alone", "TTUUDDVV", true, "........"},
                    peer_redial_case{"two_seconds_after_the_end_over_TCP", "DD---", true, "....t"},
                    // Each dial that brings no connection counts as one that ended.
                    peer_redial_case{"refused_then_the_other_way_with_twice_the_wait",
                                     "DD-----------------",
                                     true,
                                     "....t....u........t"},
                    peer_redial_case{"over_TCP_alone_until_uTP_is_allowed",
                                     "DD-----------------",
                                     false,
                                     "....t....t........t"},
                    // A stalled uTP peer: dropped, dialled over TCP.
                    peer_redial_case{"delivered_over_uTP_then_TCP_first", "VV---", true, "....t"},
                    // A dial-in over uTP closed before any data: TCP next.
                    peer_redial_case{"brought_nothing_over_uTP_then_TCP", "UU---", true, "....t"},
                    // Turned away over TCP (a duplicate of a connection the peer
                    // still holds): uTP next.
                    peer_redial_case{"brought_nothing_over_TCP_then_uTP", "TT---", true, "....u"},
                    peer_redial_case{"a_connection_that_delivers_resets_the_wait",
                                     "DD---DDD---",
                                     true,
                                     "....t.....t"},
                    peer_redial_case{"not_fetching_holds_the_count", "DDpppp--", true, ".......t"}),
    [](testing::TestParamInfo<peer_redial_case> const& info) { return info.param.name; });

TEST(PeerRedial, WaitsDoubleUpToAMinute)
{
    redial_plan plan;
    take_peer_redial_second(plan, peer_connection_look{transport::tcp, true}, true, true);
    std::vector<int> waits;
    int ended_at = 1;
    for (int second = 1; second < 400; ++second)
        if (take_peer_redial_second(plan, std::nullopt, true, true)) {
            waits.push_back(second - ended_at);
            // The dial's look a second later finds no connection.
            ended_at = second + 1;
        }
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 8),
              (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60}));
}

// A peer that went away for good: dialled with the growing wait for ten
// minutes of fetching, then given up; seconds not fetching do not count,
// and a connection that answers starts the count again.
struct give_up_case {
    std::string name;
    // The seconds after the peer's last connection: '-' gone, 'p' not
    // fetching, 'a' a dial that is answered, 'w' one still unanswered.
    std::string pattern;
    int repeat;
    bool given_up;
};

class GiveUp : public testing::TestWithParam<give_up_case> { };

TEST_P(GiveUp, AfterTenMinutesWithoutAnAnswer)
{
    redial_plan plan;
    take_peer_redial_second(plan, peer_connection_look{transport::tcp, true, true}, true, true);
    for (int n = 0; n < GetParam().repeat; ++n)
        for (char const c : GetParam().pattern) {
            std::optional<peer_connection_look> connection;
            if (c == 'a' || c == 'w')
                connection = peer_connection_look{transport::tcp, false, c == 'a'};
            take_peer_redial_second(plan, connection, c != 'p', true);
        }
    EXPECT_EQ(given_up(plan), GetParam().given_up);
    // Once given up, never dialled again.
    if (given_up(plan)) {
        for (int second = 0; second < 200; ++second)
            EXPECT_FALSE(take_peer_redial_second(plan, std::nullopt, true, true));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GiveUp,
    testing::Values(give_up_case{"gone_for_ten_minutes", "-", give_up_seconds, true},
                    give_up_case{"a_second_short", "-", give_up_seconds - 1, false},
                    // Unanswered dials count as no answer.
                    give_up_case{"dials_never_answered", "www-", give_up_seconds / 4, true},
                    give_up_case{"answered_now_and_then", std::string(500, '-') + "a", 5, false},
                    give_up_case{"paused_most_of_the_time", "-ppp", give_up_seconds - 1, false}),
    [](testing::TestParamInfo<give_up_case> const& info) { return info.param.name; });

TEST(GiveUp, AConnectionThatDeliveredWaitsAgainFromTwoSeconds)
{
    // The wait starts again from its first step after a connection that
    // brought data of its own, and not after one that brought none.
    EXPECT_EQ(dials_for("DD---T------D---", true), "....t.....u....t");
}

struct peer_id_case {
    std::string peer_id;
    bool transmission_before_4;
};

class PeerId : public testing::TestWithParam<peer_id_case> { };

TEST_P(PeerId, TellsTransmissionBefore4)
{
    EXPECT_EQ(is_transmission_before_4(GetParam().peer_id), GetParam().transmission_before_4);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerId,
                         testing::Values(peer_id_case{"-TR3000-k8hj0wgej6ch", true},
                                         peer_id_case{"-TR2940-k8hj0wgej6ch", true},
                                         peer_id_case{"-TR1330-k8hj0wgej6ch", true},
                                         peer_id_case{"-TR300Z-k8hj0wgej6ch", true},
                                         peer_id_case{"-TR4000-k8hj0wgej6ch", false},
                                         peer_id_case{"-TR4050-k8hj0wgej6ch", false},
                                         peer_id_case{"-TR410Z-k8hj0wgej6ch", false},
                                         peer_id_case{"-qB4520-k8hj0wgej6ch", false},
                                         peer_id_case{"-lt20B0-k8hj0wgej6ch", false},
                                         peer_id_case{"-TR30", false},
                                         peer_id_case{"M7-29-3-k8hj0wgej6ch", false}));

TEST(BoundedBook, ForgetsTheOldestToMakeRoom)
{
    bounded_book<int, std::string> book(3);
    book.remember(1, "one");
    book.remember(2, "two");
    book.remember(3, "three");
    // Already there: kept as it was, and as old as it was.
    EXPECT_EQ(book.remember(1, "uno"), "one");
    book.remember(4, "four");
    EXPECT_EQ(book.size(), 3U);
    EXPECT_EQ(book.find(1), nullptr);
    ASSERT_NE(book.find(4), nullptr);
    EXPECT_EQ(*book.find(4), "four");
    book.forget(3);
    book.remember(5, "five");
    std::vector<int> keys;
    book.for_each([&](int key, std::string&) { keys.push_back(key); });
    EXPECT_EQ(keys, (std::vector<int>{2, 4, 5}));
}

TEST(BoundedBook, StaysBoundedOverAPublicSwarmsHours)
{
    bounded_book<int, int> book(1000);
    for (int peer = 0; peer < 100000; ++peer)
        book.remember(peer, peer);
    EXPECT_EQ(book.size(), 1000U);
    EXPECT_NE(book.find(99999), nullptr);
    EXPECT_EQ(book.find(98999), nullptr);
}

// Plaintext dials, second by second: 'r' a peer turned an encrypted dial
// away, 'a' a peer dialled in plaintext answered, '.' neither. The result:
// '+' plaintext allowed, '-' not.
std::string plaintext_seconds(std::string const& seconds)
{
    plaintext_window window;
    std::string allowed;
    for (char const c : seconds)
        allowed += take_plaintext_second(window, c == 'r' ? 1 : 0, c == 'a') ? '+' : '-';
    return allowed;
}

TEST(PlaintextDials, OpenForAFewSecondsAfterARefusalOrUntilAnswered)
{
    EXPECT_EQ(plaintext_seconds("......"), "------");
    EXPECT_EQ(plaintext_seconds("r........"), "+++++----");
    EXPECT_EQ(plaintext_seconds("r.a...."), "++-----");
    // A second refusal starts the few seconds again.
    EXPECT_EQ(plaintext_seconds("r...r......"), "+++++++++--");
}

} // namespace
