/*
 * Checks which connections dials_to_close picks for one fixed address. Each case pairs a list of
 * connections with the indices expected back, and the single test body compares the two as
 * vectors, so the order of the indices counts as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connections.hpp"

namespace {

struct dial_in_case {
    std::string name;
    std::vector<connection_view> connections;
    std::vector<std::size_t> closed;
};

class DialIn : public testing::TestWithParam<dial_in_case> { };

TEST_P(DialIn, ClosesOnlyOurUnansweredDialsToThatAddress)
{
    EXPECT_EQ(dials_to_close("198.51.100.7", GetParam().connections), GetParam().closed);
}

// The first flag marks a connection we dialled, the second one still unanswered. Only both
// together, at the address asked for, get a connection closed: "among_others" holds this dial at
// indices 1 and 3 and expects {1, 3}.
connection_view const our_unanswered_dial{"198.51.100.7", true, true};

INSTANTIATE_TEST_SUITE_P(
    Cases, DialIn,
    testing::Values(dial_in_case{"our_dial_still_connecting", {our_unanswered_dial}, {0}},
                    // Established both ways: the engine's port rule, which the peer
                    // applies too, picks one.
                    dial_in_case{"our_dial_established", {{"198.51.100.7", true, false}}, {}},
                    dial_in_case{"an_earlier_dial_in", {{"198.51.100.7", false, false}}, {}},
                    dial_in_case{"dials_to_other_addresses",
                                 {{"198.51.100.8", true, true}, {"203.0.113.7", true, true}},
                                 {}},
                    dial_in_case{"among_others",
                                 {{"203.0.113.7", true, true},
                                  our_unanswered_dial,
                                  {"203.0.113.9", false, false},
                                  our_unanswered_dial},
                                 {1, 3}}),
    [](testing::TestParamInfo<dial_in_case> const& info) { return info.param.name; });

} // namespace
