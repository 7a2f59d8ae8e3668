#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "engine_close.hpp"

using namespace std::chrono_literals;

namespace {

TEST(FinishesWithin, WorkThatEndsInTimeCounts)
{
    std::atomic<bool> ran{false};
    EXPECT_TRUE(finishes_within([&ran] { ran = true; }, 5s));
    EXPECT_TRUE(ran);
}

// The engine's threads are joined when the last proxy goes, which the work
// owns: a destruction that outlasts the bound must count as not finished.
TEST(FinishesWithin, WhatTheWorkOwnsMustBeGoneInTime)
{
    struct slow_to_end {
        ~slow_to_end() { std::this_thread::sleep_for(500ms); }
    };
    auto owned = std::make_shared<slow_to_end>();
    EXPECT_FALSE(finishes_within([owned = std::move(owned)] { (void)owned; }, 100ms));
    // Lets the left thread end before the test program does.
    std::this_thread::sleep_for(600ms);
}

TEST(FinishesWithin, WorkThatHangsIsLeftBehindAfterTheBound)
{
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(finishes_within([released] { released.wait(); }, 200ms));
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);
    // Lets the left thread end before the test program does.
    release->set_value();
    std::this_thread::sleep_for(50ms);
}

// The wait for the trackers' "stopped" answers after the pause: whether an
// announce is under way, whether one was seen before, the time since the
// pause, and whether the wait is over.
struct farewell_case {
    char const* name;
    bool announcing;
    bool seen;
    std::chrono::milliseconds elapsed;
    bool over;
};

class FarewellOver : public testing::TestWithParam<farewell_case> { };

TEST_P(FarewellOver, WaitsForAnnouncesUnderWayWithinItsBound)
{
    farewell_case const& c = GetParam();
    EXPECT_EQ(farewell_over(c.announcing, c.seen, c.elapsed), c.over);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FarewellOver,
    testing::Values(farewell_case{"announce_under_way", true, true, 50ms, false},
                    farewell_case{"announces_answered", false, true, 30ms, true},
                    // The pause may not have started its announces yet.
                    farewell_case{"none_yet", false, false, 20ms, false},
                    farewell_case{"none_to_wait_for", false, false, tracker_farewell_start, true},
                    // A tracker that never answers is not waited for past the bound.
                    farewell_case{"no_answer", true, true, tracker_farewell_bound, true}),
    [](testing::TestParamInfo<farewell_case> const& info) { return std::string(info.param.name); });

} // namespace
