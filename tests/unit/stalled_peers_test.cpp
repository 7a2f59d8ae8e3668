#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stalled_peers.hpp"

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

std::vector<second> operator+(std::vector<second> a, std::vector<second> const& b)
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
                   still(15, 5000) + still(1 + unanswered_requests_seconds, 5001),
                   15 + unanswered_requests_seconds},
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

struct download_second {
    std::int64_t payload_received;
    std::vector<peer_second> peers;
};

// The second (from 0) of the first redial and the index of the peer it
// names; -1 and -1 if none comes.
std::pair<int, int> first_download_redial(std::vector<download_second> const& seconds)
{
    stall_watch watch;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        if (auto const peer =
                take_stall_second(watch, seconds[i].payload_received, seconds[i].peers))
            return {static_cast<int>(i), static_cast<int>(*peer)};
    }
    return {-1, -1};
}

peer_second const silent_utp_seed{"10.0.0.2 6990 utp", 5000, true, true, 8};
peer_second const silent_tcp_seed{"10.0.0.3 6881 tcp", 7000, false, true, 8};

std::vector<download_second> repeat(int n, download_second const& s)
{
    return std::vector<download_second>(n, s);
}

TEST(DownloadStall, RedialsTheSilentUtpPeerWhenNothingArrives)
{
    auto seconds =
        repeat(1 + unanswered_requests_seconds, {12000, {silent_tcp_seed, silent_utp_seed}});
    EXPECT_EQ(first_download_redial(seconds), std::make_pair(unanswered_requests_seconds, 1));
}

TEST(DownloadStall, LeavesTheSilentUtpPeerWhileOthersDeliver)
{
    std::vector<download_second> seconds;
    for (int i = 0; i < 100; ++i) {
        peer_second delivering{"10.0.0.4 6881 tcp", 1000 * i, false, true, 8};
        seconds.push_back({1000 * i, {silent_utp_seed, delivering}});
    }
    EXPECT_EQ(first_download_redial(seconds), std::make_pair(-1, -1));
}

TEST(DownloadStall, LeavesSilentTcpPeersToTheEngine)
{
    EXPECT_EQ(first_download_redial(repeat(100, {7000, {silent_tcp_seed}})),
              std::make_pair(-1, -1));
}

TEST(DownloadStall, AConnectionMadeAgainStartsAfresh)
{
    // The uTP peer goes away for a second half-way; its new connection has
    // its own count.
    auto seconds = repeat(10, {5000, {silent_utp_seed}});
    seconds.push_back({5000, {}});
    auto after = repeat(1 + unanswered_requests_seconds, {5000, {silent_utp_seed}});
    seconds.insert(seconds.end(), after.begin(), after.end());
    EXPECT_EQ(first_download_redial(seconds), std::make_pair(11 + unanswered_requests_seconds, 0));
}

TEST(DownloadStall, WatchesAfreshAfterARedial)
{
    stall_watch watch;
    std::vector<peer_second> const peers{silent_utp_seed};
    int redials = 0;
    for (int i = 0; i < 1 + 2 * unanswered_requests_seconds; ++i)
        redials += take_stall_second(watch, 5000, peers).has_value();
    // One at the limit; the next needs as long again, and the first look
    // after a redial only learns the counts.
    EXPECT_EQ(redials, 1);
    EXPECT_TRUE(take_stall_second(watch, 5000, peers).has_value());
}

} // namespace
