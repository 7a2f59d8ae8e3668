/*
 * Pins the exit status and message of each way a run can end. driver_outcome turns the driver's
 * finished flag and failure code into an outcome, while the front end's outcomes are ready-made
 * constants. The last test walks all_outcomes() to check the two groups together, so a new outcome
 * has to be added there as well.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "failure_code.hpp"
#include "outcome.hpp"

namespace {

struct driver_case {
    bool finished;
    int failure_code;
    int exit_status;
    // Null means the run ends without a message.
    char const* message;
};

class DriverOutcome : public testing::TestWithParam<driver_case> {};

TEST_P(DriverOutcome, MapsFailureCodeToStatusAndMessage)
{
    driver_case const& c = GetParam();
    outcome const o = driver_outcome(c.finished, c.failure_code);
    EXPECT_EQ(exit_status(o), c.exit_status);
    if (c.message == nullptr)
        EXPECT_EQ(o.message, nullptr);
    else
        EXPECT_STREQ(o.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverOutcome,
    testing::Values(driver_case{true, failure_exception, 0, nullptr},
                    // A finished torrent wins over whatever code was left.
                    driver_case{true, failure_torrent_error, 0, nullptr},
                    driver_case{true, failure_start_timeout, 0, nullptr},
                    driver_case{false, failure_exception, 252, "系统异常"},
                    driver_case{false, failure_invalid_source, 251, "磁力链错误或种子文件不存在"},
                    driver_case{false, failure_torrent_error, 250, "下载出现错误"},
                    driver_case{false, failure_start_timeout, 249, "超时未开始下载"},
                    // A code the driver never writes still fails the run.
                    driver_case{false, 0, 252, "系统异常"},
                    driver_case{false, 99, 252, "系统异常"}));

// These come from no failure code; their statuses 253 to 255 sit directly above the driver's 249
// to 252, so a caller can tell the groups apart.
TEST(FrontEndOutcomes, StatusesAndMessages)
{
    EXPECT_EQ(exit_status(outcome_too_few_arguments), 255);
    EXPECT_STREQ(outcome_too_few_arguments.message, "参数错误: 磁力链或种子文件 下载到的路径");
    EXPECT_EQ(exit_status(outcome_missing_source), 254);
    EXPECT_STREQ(outcome_missing_source.message, "不是磁力链或种子文件不存在");
    EXPECT_EQ(exit_status(outcome_bad_save_dir), 253);
    EXPECT_STREQ(outcome_bad_save_dir.message, "下载到的路径无法创建");
    EXPECT_EQ(exit_status(outcome_success), 0);
    EXPECT_EQ(outcome_success.message, nullptr);
}

TEST(AllOutcomes, EachStatusOnceWithItsOwnMessage)
{
    std::set<int> statuses;
    std::set<std::string> messages;
    for (outcome const& o : all_outcomes()) {
        statuses.insert(exit_status(o));
        // A std::string must not be built from a null pointer, so success adds a status but no
        // message.
        if (o.message != nullptr)
            messages.insert(o.message);
    }
    EXPECT_EQ(statuses, (std::set<int>{0, 249, 250, 251, 252, 253, 254, 255}));
    // Eight statuses less the silent success leave seven texts; two outcomes sharing one would
    // collapse in the set and give 6.
    EXPECT_EQ(messages.size(), 7u);
}

} // namespace
