#include <gtest/gtest.h>

#include <string>

#include "status_line.hpp"

namespace {

struct status_case {
    float progress;
    int download_rate;
    std::string expected;
};

class StatusLine : public testing::TestWithParam<status_case> { };

TEST_P(StatusLine, FormatsPercentageAndSpeed)
{
    status_case const& c = GetParam();
    EXPECT_EQ(status_line(progress_percent(c.progress), c.download_rate), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLine,
    testing::Values(status_case{0.0f, 0, "Progress: 0% Speed: 0 KB/s"},
                    status_case{1.0f, 0, "Progress: 100% Speed: 0 KB/s"},
                    // Six significant digits of a value in whole millionths.
                    status_case{0.123457f, 0, "Progress: 12.3457% Speed: 0 KB/s"},
                    status_case{0.5f, 2048, "Progress: 50% Speed: 2 KB/s"},
                    // One millionth: the engine reports whole millionths in
                    // every state, so this is the smallest value above 0.
                    status_case{0.000001f, 0, "Progress: 0.0001% Speed: 0 KB/s"},
                    // The stream's rule for less, which the engine never
                    // reports: exponent form.
                    status_case{0.0000005f, 0, "Progress: 5e-05% Speed: 0 KB/s"},
                    // Speed is whole KiB per second, the fraction dropped.
                    status_case{0.0f, 1023, "Progress: 0% Speed: 0 KB/s"},
                    status_case{0.0f, 1024, "Progress: 0% Speed: 1 KB/s"},
                    status_case{0.0f, 2047, "Progress: 0% Speed: 1 KB/s"},
                    status_case{0.999999f, 104857600, "Progress: 99.9999% Speed: 102400 KB/s"}));

TEST(ProgressPercent, WidensBeforeScaling)
{
    // The float is widened first, so the percentage carries the float's own
    // rounding rather than a fresh one at double precision.
    EXPECT_EQ(progress_percent(0.1f), static_cast<double>(0.1f) * 100.0);
    EXPECT_NE(progress_percent(0.1f), 10.0);
}

} // namespace
