#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "monitor.hpp"
#include "monitor_steps.hpp"

namespace {

constexpr int some_other_alert = 45; // metadata received

struct cycle_case {
    std::string name;
    std::vector<int> alerts;
    double percent;
    // Payload bytes the engine counts as received from peers in this run.
    std::int64_t received;
    bool checking;
    std::int64_t seconds_since_start;
    // How the run ends after this cycle; nothing if it goes on.
    std::optional<run_end> end;
};

// One monitoring cycle as the loop runs it: alerts first, then the progress.
monitor_state run_cycle(cycle_case const& c)
{
    monitor_state state = start_monitoring(start);
    for (int type : c.alerts)
        take_alert(state, type);
    take_progress(state, {c.percent, c.checking, c.received, start + c.seconds_since_start});
    return state;
}

class MonitorCycle : public testing::TestWithParam<cycle_case> { };

TEST_P(MonitorCycle, Decides)
{
    cycle_case const& c = GetParam();
    monitor_state const state = run_cycle(c);
    EXPECT_EQ(decided_end(state), c.end);
    // An exception in the same cycle ends the run the same way, or as an
    // internal failure if nothing had decided it.
    EXPECT_EQ(end_after_exception(state), c.end.value_or(run_end::internal_failure));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorCycle,
    testing::Values(
        cycle_case{"nothing_yet", {}, 0.0, 0, false, 5, goes_on},
        cycle_case{
            "other_alerts_ignored", {some_other_alert, 0, 1000}, 50.0, some, false, 500, goes_on},
        cycle_case{"finish", {alert_torrent_finished}, 100.0, some, false, 3, run_end::finished},
        cycle_case{
            "torrent_error", {alert_torrent_error}, 40.0, some, false, 3, run_end::torrent_error},
        cycle_case{"file_error", {alert_file_error}, 12.5, some, false, 3, run_end::torrent_error},
        cycle_case{"finish_then_error",
                   {alert_torrent_finished, alert_torrent_error},
                   100.0,
                   some,
                   false,
                   3,
                   run_end::finished},
        cycle_case{"error_then_finish",
                   {alert_torrent_error, alert_torrent_finished},
                   100.0,
                   some,
                   false,
                   3,
                   run_end::finished},
        // A finish decides the run whatever else the cycle saw; then the
        // timeout, before an error.
        cycle_case{
            "error_and_timeout", {alert_torrent_error}, 0.0, 0, false, 61, run_end::start_timeout},
        cycle_case{
            "finish_and_timeout", {alert_torrent_finished}, 0.0, 0, false, 61, run_end::finished},
        // Whole seconds: exactly 60 is not yet more than a minute.
        cycle_case{"at_sixty_seconds", {}, 0.0, 0, false, 60, goes_on},
        cycle_case{"past_sixty_seconds", {}, 0.0, 0, false, 61, run_end::start_timeout},
        // One millionth of the content still counts as not started, however
        // much arrived that failed its check or was not kept.
        cycle_case{"one_millionth", {}, 0.0001, some, false, 61, run_end::start_timeout},
        cycle_case{"received_but_nothing_kept", {}, 0.0, some, false, 61, run_end::start_timeout},
        cycle_case{"two_millionths", {}, 0.0002, some, false, 61, goes_on},
        cycle_case{"one_byte_received", {}, 0.0002, 1, false, 61, goes_on},
        cycle_case{"progress_late", {}, 37.5, some, false, 3600, goes_on},
        // Data found on disk is no download: a rerun whose peers have gone
        // ends like a run with nothing on disk.
        cycle_case{"found_on_disk_within_the_minute", {}, 40.0, 0, false, 60, goes_on},
        cycle_case{
            "found_on_disk_nothing_received", {}, 40.0, 0, false, 61, run_end::start_timeout},
        cycle_case{"found_on_disk_and_received", {}, 40.0, some, false, 61, goes_on},
        // Any time past the minute ends a run that has made no progress.
        cycle_case{"a_day_later", {}, 0.0, 0, false, 86400, run_end::start_timeout},
        // A second before the start never ends it.
        cycle_case{"before_the_start", {}, 0.0, 0, false, -86400, goes_on},
        // While the engine checks data on disk, the minute does not run.
        cycle_case{"checking_at_zero", {}, 0.0, 0, true, 3600, goes_on},
        cycle_case{"checking_verified_share", {}, 40.0, 0, true, 3600, goes_on},
        // An error still ends the run during a check.
        cycle_case{"checking_and_error",
                   {alert_torrent_error},
                   0.0,
                   0,
                   true,
                   3600,
                   run_end::torrent_error}),
    [](testing::TestParamInfo<cycle_case> const& info) { return info.param.name; });

// A run that a cycle has decided, then the look at the torrent once more
// after that cycle's sleep.
struct last_look_case {
    std::string name;
    std::vector<int> alerts;
    std::int64_t seconds_since_start;
    bool finished_by_then;
    run_end end;
};

class LastLook : public testing::TestWithParam<last_look_case> { };

TEST_P(LastLook, LetsAFinishDuringTheLastSecondWinOverTheTimeout)
{
    last_look_case const& c = GetParam();
    monitor_state const state =
        run_cycle({c.name, c.alerts, 0.0, 0, false, c.seconds_since_start, std::nullopt});
    monitor_state after = state;
    take_last_look(after, c.finished_by_then);
    EXPECT_EQ(decided_end(after), c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LastLook,
    testing::Values(
        last_look_case{"timeout_then_finished", {}, 61, true, run_end::finished},
        last_look_case{"timeout_still_nothing", {}, 61, false, run_end::start_timeout},
        // An error and the timeout in one cycle: a finish still wins.
        last_look_case{
            "error_and_timeout_then_finished", {alert_torrent_error}, 61, true, run_end::finished},
        // Only the timeout gives way: an error before the minute stands.
        last_look_case{
            "error_then_finished", {alert_torrent_error}, 30, true, run_end::torrent_error}),
    [](testing::TestParamInfo<last_look_case> const& info) { return info.param.name; });

// A long check: the minute for peers to deliver only starts once it is
// over, whether it found nothing valid (the percentage falls back to zero)
// or some of the content (a rerun of an interrupted download whose swarm
// has gone).
class AfterACheck : public testing::TestWithParam<double> { };

TEST_P(AfterACheck, TheStartTimeoutCountsFromItsEnd)
{
    double const found = GetParam();
    monitor_state state = start_monitoring(start);
    auto cycle = [&state](double percent, bool checking, std::int64_t seconds) {
        take_progress(state, {percent, checking, 0, start + seconds});
        return !decided_end(state);
    };
    EXPECT_TRUE(cycle(0.0, true, 1));
    EXPECT_TRUE(cycle(55.0, true, 45));
    EXPECT_TRUE(cycle(99.0, true, 90));
    EXPECT_TRUE(cycle(found, false, 91));
    EXPECT_TRUE(cycle(found, false, 150));
    EXPECT_FALSE(cycle(found, false, 151));
    EXPECT_EQ(decided_end(state), run_end::start_timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterACheck, testing::Values(0.0, 40.0));

TEST(CheckEnd, StartsTheMinuteWhenItsAlertTellsIt)
{
    // The last cycle that saw the check under way came at second 1; the
    // process was then stopped, and the check ended at second 90, before
    // any cycle could see it running again.
    monitor_state state = start_monitoring(start);
    take_progress(state, {50.0, true, 0, start + 1});
    alert_facts checked;
    checked.percent = 0.0;
    checked.now = start + 90;
    take_alert(state, alert_torrent_checked, checked);
    take_progress(state, {0.0, false, 0, start + 91});
    EXPECT_FALSE(decided_end(state));
    take_progress(state, {0.0, false, 0, start + 151});
    EXPECT_EQ(decided_end(state), run_end::start_timeout);
}

// The engine counts payload since the torrent was last started, and starts
// again from zero when it is resumed: what arrived once still counts.
TEST(Monitor, PayloadThatArrivedOnceStaysArrived)
{
    monitor_state state = start_monitoring(start);
    take_progress(state, {30.0, false, some, start + 10, 3});
    take_progress(state, {30.0, false, 0, start + 100, 3});
    EXPECT_EQ(decided_end(state), goes_on);
    EXPECT_TRUE(download_started(state, 30.0));
}

// What the engine counts of a piece not yet complete raises the percentage
// before anything has been verified: that alone holds the run only while
// payload goes on arriving. Each step: second, percent, payload counter,
// verified pieces.
struct unverified_case {
    std::string name;
    std::vector<std::tuple<std::int64_t, double, std::int64_t, int>> steps;
    // The second of the step that ends the run with the start timeout; -1:
    // it goes on.
    std::int64_t timed_out_at;
};

class UnverifiedData : public testing::TestWithParam<unverified_case> { };

TEST_P(UnverifiedData, HoldsTheRunOnlyWhileMoreArrives)
{
    monitor_state state = start_monitoring(start);
    std::int64_t timed_out_at = -1;
    for (auto const& [second, percent, counter, verified] : GetParam().steps) {
        take_progress(state, {percent, false, counter, start + second, verified});
        if (decided_end(state)) {
            timed_out_at = second;
            EXPECT_EQ(decided_end(state), run_end::start_timeout);
            break;
        }
    }
    EXPECT_EQ(timed_out_at, GetParam().timed_out_at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnverifiedData,
    testing::Values(
        // A lone peer's garbage: a few blocks counted, the piece never
        // passes, the peer banned.
        unverified_case{"garbage_then_nothing",
                        {{2, 0.0, 16384, 0},
                         {3, 0.19, 65536, 0},
                         {61, 0.19, 65536, 0},
                         {63, 0.19, 65536, 0},
                         {64, 0.19, 65536, 0}},
                        64},
        // A slow peer with big pieces: the first piece takes minutes.
        unverified_case{
            "slow_first_piece_still_arriving",
            {{10, 0.1, 1000, 0}, {70, 0.5, 5000, 0}, {130, 0.9, 9000, 0}, {190, 1.2, 12000, 0}},
            -1},
        unverified_case{
            "stopped_for_a_minute_before_its_first_piece",
            {{10, 0.1, 1000, 0}, {70, 0.5, 5000, 0}, {130, 0.5, 5000, 0}, {131, 0.5, 5000, 0}},
            131},
        // Once a piece of its own has passed, there is no time limit.
        unverified_case{
            "a_verified_piece_lifts_the_limit", {{10, 1.0, 1000, 1}, {500, 1.0, 1000, 1}}, -1},
        // Pieces found on disk are not this run's.
        unverified_case{"pieces_found_on_disk_do_not_count",
                        {{1, 40.0, 0, 4}, {10, 40.1, 1000, 4}, {71, 40.1, 1000, 4}},
                        71},
        // The counter starts again after a resume; a fall is no arrival.
        unverified_case{"a_restarted_counter_is_no_arrival",
                        {{10, 0.5, 5000, 0}, {40, 0.5, 0, 0}, {71, 0.5, 0, 0}},
                        71}),
    [](testing::TestParamInfo<unverified_case> const& info) { return info.param.name; });

// The run that ends with an error says which one: the first that stood, not
// one that was recovered from nor the errors that followed it.
struct explanation_case {
    std::string name;
    std::vector<recovery_step> steps;
    std::string explanation;
};

recovery_step with_explanation(recovery_step step, std::string text)
{
    step.facts.explanation = std::move(text);
    return step;
}

class ErrorExplanation : public testing::TestWithParam<explanation_case> { };

TEST_P(ErrorExplanation, IsTheOneThatEndedTheRun)
{
    explanation_case const& c = GetParam();
    monitor_state const state = take_steps(c.steps).state;
    ASSERT_EQ(decided_end(state), run_end::torrent_error);
    EXPECT_EQ(state.error_explanation, c.explanation);
}

recovery_step const file_error{alert_file_error, {}, engine_request::none};
recovery_step const torrent_error{alert_torrent_error, {}, engine_request::none};

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorExplanation,
    testing::Values(
        explanation_case{"a_file_error", {with_explanation(file_error, "a: denied")}, "a: denied"},
        explanation_case{"a_torrent_error", {with_explanation(torrent_error, "gone")}, "gone"},
        explanation_case{"the_first_of_two",
                         {with_explanation(file_error, "a: full"),
                          with_explanation(torrent_error, "a: full, again")},
                         "a: full"},
        explanation_case{"a_recovery_then_another_error",
                         {with_explanation(recovered_at(60, 10), "hashes"),
                          with_explanation(file_error, "b: denied")},
                         "b: denied"},
        explanation_case{"a_recovery_that_stalls",
                         {with_explanation(recovered_at(60, 10), "hashes"), progress(60, 30)},
                         "hashes"}),
    [](testing::TestParamInfo<explanation_case> const& info) { return info.param.name; });

TEST(Monitor, StartedMeansAboveOneMillionth)
{
    EXPECT_FALSE(has_started(0.0));
    EXPECT_FALSE(has_started(0.0001));
    EXPECT_FALSE(has_started(static_cast<double>(0.000001f) * 100.0));
    EXPECT_TRUE(has_started(static_cast<double>(0.000002f) * 100.0));
    EXPECT_TRUE(has_started(100.0));
}

// The DHT searches a run asks for, one cycle a second: the DHT's state and
// whether anything has arrived in each cycle, and the cycles that search.
struct dht_case {
    std::string name;
    std::vector<bool> dht_running;
    std::vector<bool> started;
    std::vector<int> searches;
};

class DhtSearch : public testing::TestWithParam<dht_case> { };

TEST_P(DhtSearch, SearchesOnceTheDhtRunsAndAgainWhileNothingArrives)
{
    dht_case const& c = GetParam();
    monitor_state state;
    std::vector<int> searches;
    for (std::size_t second = 0; second < c.dht_running.size(); ++second) {
        if (take_dht_search(state,
                            c.dht_running[second],
                            c.started[second],
                            start + static_cast<std::int64_t>(second)))
            searches.push_back(static_cast<int>(second));
    }
    EXPECT_EQ(searches, c.searches);
}

std::vector<bool> seconds_of(bool value, std::size_t count)
{
    return std::vector<bool>(count, value);
}

std::vector<bool> from_second(std::size_t first, std::size_t count)
{
    std::vector<bool> v(count, false);
    for (std::size_t i = first; i < count; ++i)
        v[i] = true;
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DhtSearch,
    testing::Values(
        dht_case{"never_while_the_dht_is_down", seconds_of(false, 20), seconds_of(false, 20), {}},
        dht_case{"at_once_when_it_runs_then_every_interval",
                 from_second(3, 20),
                 seconds_of(false, 20),
                 {3, 8, 13, 18}},
        dht_case{
            "no_more_once_something_arrived", seconds_of(true, 20), from_second(7, 20), {0, 5}},
        // Something already there (data on disk) still gets the first search.
        dht_case{"the_first_even_if_started", seconds_of(true, 20), seconds_of(true, 20), {0}},
        // A DHT that stops for a while: the interval counts on.
        dht_case{"dht_down_for_a_while",
                 {true, false, false, false, false, false, false, true, true, true},
                 seconds_of(false, 10),
                 {0, 7}}),
    [](testing::TestParamInfo<dht_case> const& info) { return info.param.name; });

} // namespace
