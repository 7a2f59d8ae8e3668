/*
 * Checks the decisions behind passing stops between btfetch and its download, with no real process
 * involved: texts, letters and flags go in, an answer comes out. One table feeds stat texts to
 * state_in_stat and expects a state letter, or 0 where none can be read. A second hands such
 * letters to answer_parent_state, along with whether the parent's stop mirrors the download's. The
 * last test covers a stop of the child.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "signal_relay.hpp"

namespace {

struct stat_case {
    std::string name;
    std::string stat;
    char state;
};

class StateInStat : public testing::TestWithParam<stat_case> { };

// A name may itself hold parentheses and spaces, so only the last closing parenthesis ends it: in
// "17 (x) R y) S 1" the first one would give R, the last gives S.
TEST_P(StateInStat, ReadsTheLetterAfterTheCommandName)
{
    EXPECT_EQ(state_in_stat(GetParam().stat), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StateInStat,
    testing::Values(
        stat_case{"sleeping", "4242 (btfetch) S 4241 4242 4000 34816 4242 4194560 120", 'S'},
        stat_case{"stopped", "4242 (btfetch) T 4241 4242 4000 34816", 'T'},
        stat_case{"traced", "4242 (btfetch) t 4241", 't'},
        // A command name is whatever the program was called, up to 15 bytes.
        stat_case{"name_with_a_parenthesis_and_a_space", "17 (a) b) T 1 17", 'T'},
        stat_case{"name_in_parentheses", "17 ((sd-pam)) S 1 17", 'S'},
        stat_case{"name_with_a_letter_after_a_parenthesis", "17 (x) R y) S 1", 'S'},
        stat_case{"empty", "", 0}, stat_case{"no_name", "17 S 1", 0},
        stat_case{"cut_after_the_name", "17 (btfetch)", 0},
        stat_case{"cut_after_the_space", "17 (btfetch) ", 0}),
    [](testing::TestParamInfo<stat_case> const& info) { return info.param.name; });

struct parent_case {
    std::string name;
    char parent_state;
    bool parent_mirrors;
    parent_state_answer answer;
};

class ParentState : public testing::TestWithParam<parent_case> { };

// The state letter alone does not settle a 'T': without the mirror flag the stop is followed, with
// it the stop is ended. An unreadable state, 0, must lead to no action.
TEST_P(ParentState, IsFollowedByTheDownload)
{
    parent_case const& c = GetParam();
    EXPECT_EQ(answer_parent_state(c.parent_state, c.parent_mirrors), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    States, ParentState,
    testing::Values(parent_case{"running", 'R', false, parent_state_answer::none},
                    parent_case{"waiting", 'S', false, parent_state_answer::none},
                    parent_case{"stopped", 'T', false, parent_state_answer::follow_its_stop},
                    // btfetch stopped as the download did; the download runs again, so
                    // someone continued it alone.
                    parent_case{"mirroring_a_stop_that_is_over",
                                'T',
                                true,
                                parent_state_answer::end_its_mirror},
                    parent_case{"held_by_a_debugger", 't', false, parent_state_answer::none},
                    parent_case{"unreadable", 0, false, parent_state_answer::none},
                    parent_case{"ending", 'Z', false, parent_state_answer::none}),
    [](testing::TestParamInfo<parent_case> const& info) { return info.param.name; });

TEST(ChildStop, IsMirroredUnlessItFollowedBtfetch)
{
    EXPECT_EQ(answer_child_stop(false), child_stop_answer::mirror_stop);
    EXPECT_EQ(answer_child_stop(true), child_stop_answer::continue_child);
}

} // namespace
