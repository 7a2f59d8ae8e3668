/*
 * Checks how a run ends, or goes on, when the engine raises a false hash error and the download is
 * resumed after it. Each case is a script of steps that take_steps plays in order. The test then
 * compares the request made at each step with the one the step carries, and the end decided from
 * the final state with the case's own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hash_recovery.hpp"
#include "monitor.hpp"
#include "monitor_steps.hpp"

namespace {

// A script and its outcome. The end is optional because many scripts stop while the run is still
// undecided, which the cases write as goes_on.
struct recovery_case {
    std::string name;
    std::vector<recovery_step> steps;
    std::optional<run_end> end;
};

// Builds recoveries that each show more progress than the one before, so that lack of progress
// cannot end the run and only their number matters. For a count of 3 they stand at progress 5, 10
// and 15, at seconds 1, 2 and 3.
std::vector<recovery_step> recoveries(int count)
{
    std::vector<recovery_step> steps;
    for (int i = 1; i <= count; ++i)
        steps.push_back(recovered_at(5.0 * i, i));
    return steps;
}

// Joins two scripts, the second played after the first. The left one is taken by value, so
// appending to it leaves the caller's vector as it was.
std::vector<recovery_step> operator+(std::vector<recovery_step> a,
                                     std::vector<recovery_step> const& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class HashErrorRecovery : public testing::TestWithParam<recovery_case> { };

TEST_P(HashErrorRecovery, ResumesAfterTheFalseErrorWithinBoundsAndChecksTheResult)
{
    recovery_case const& c = GetParam();
    // All steps are played before anything is compared, so a wrong request early on does not keep
    // the later steps from running.
    steps_taken const taken = take_steps(c.steps);
    // Requests and steps share an index, and a mismatch names its step. EXPECT rather than ASSERT
    // lets one run show each step that differs.
    for (std::size_t i = 0; i < c.steps.size(); ++i)
        EXPECT_EQ(taken.requests[i], c.steps[i].request) << "step " << i;
    // The end is read once, from the state after the last step, so a case shows what its whole
    // script leads to and not at which step that was decided.
    EXPECT_EQ(decided_end(taken.state), c.end);
}

// The helpers take the progress first and the time in seconds second. The stall cases pin the
// bound from both sides: after a recovery at second 10 with progress 60, a reading of 60 at second
// 29 goes on and one at second 30 ends the run. Progress to 65 at second 25 moves the start of the
// count, so second 44 still goes on and second 45 ends it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashErrorRecovery,
    testing::Values(
        recovery_case{"no_recovery_a_finish_ends_the_run", {finish}, run_end::finished},
        recovery_case{
            "recovered_then_a_clean_check",
            {recovered_at(60, 10), progress(70, 11), finish_checked_again, check_over(true)},
            run_end::finished},
        recovery_case{"recovered_then_a_check_that_finds_pieces_missing",
                      {recovered_at(60, 10), finish_checked_again, check_over(false)},
                      run_end::torrent_error},
        recovery_case{"a_check_that_leaves_the_torrent_in_error",
                      {recovered_at(60, 10), finish_checked_again, check_over(true, true)},
                      run_end::torrent_error},
        recovery_case{"the_check_raises_the_error_again",
                      {recovered_at(60, 10), finish_checked_again, error_stands_at(100, 12)},
                      run_end::torrent_error},
        // While the check runs, only its end decides.
        recovery_case{"a_finish_during_the_check",
                      {recovered_at(60, 10), finish_checked_again, finish},
                      goes_on},
        // Readings that find the check not begun yet, or over before its
        // alert, show no progress; that is no stall.
        recovery_case{
            "no_progress_while_the_check_is_under_way",
            {recovered_at(60, 10), progress(100, 11), finish_checked_again, progress(100, 40)},
            goes_on},
        recovery_case{"a_check_nobody_asked_for", {check_over(true)}, goes_on},
        // The false error can come before any piece counts as had.
        recovery_case{"the_first_error_before_any_progress", {recovered_at(0, 10)}, goes_on},
        recovery_case{"no_progress_since_the_last_recovery",
                      {recovered_at(60, 10), error_stands_at(60, 12)},
                      run_end::torrent_error},
        recovery_case{"progress_then_another_recovery",
                      {recovered_at(60, 10), recovered_at(70, 15)},
                      goes_on},
        recovery_case{"recoveries_up_to_the_cap", recoveries(max_hash_error_recoveries), goes_on},
        recovery_case{"one_past_the_cap",
                      recoveries(max_hash_error_recoveries) + std::vector{error_stands_at(99, 50)},
                      run_end::torrent_error},
        // A recovery after which nothing arrives for recovery_stall_seconds:
        // the error stands, as it would have without the recovery.
        recovery_case{"no_progress_for_just_under_the_bound",
                      {recovered_at(60, 10), progress(60, 29)},
                      goes_on},
        recovery_case{"no_progress_for_the_bound",
                      {recovered_at(60, 10), progress(60, 29), progress(60, 30)},
                      run_end::torrent_error},
        recovery_case{"progress_restarts_the_bound",
                      {recovered_at(60, 10), progress(65, 25), progress(65, 44)},
                      goes_on},
        recovery_case{"no_progress_after_progress_for_the_bound",
                      {recovered_at(60, 10), progress(65, 25), progress(65, 45)},
                      run_end::torrent_error},
        recovery_case{
            "no_bound_without_a_recovery", {progress(50, 10), progress(50, 500)}, goes_on},
        // Any other torrent error, this one on a newer engine or for a
        // torrent of one kind of hash, and a file error end the run.
        recovery_case{"another_error",
                      {{alert_torrent_error, {}, engine_request::none}},
                      run_end::torrent_error},
        recovery_case{"a_file_error",
                      {{alert_file_error, recovered_at(60, 10).facts, engine_request::none}},
                      run_end::torrent_error}),
    [](testing::TestParamInfo<recovery_case> const& info) { return info.param.name; });

} // namespace
