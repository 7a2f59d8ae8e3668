/*
 * Checks the exit status and message that report_for gives for each run_end value. The table fixes
 * every pair by hand, and the last test walks all_run_ends() to see that no status is missing and
 * no text is shared. A new value therefore needs a row here and a place in both expected totals.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "run_end.hpp"

namespace {

struct end_case {
    run_end end;
    int exit_status;
    char const* message;
};

class RunEnd : public testing::TestWithParam<end_case> { };

TEST_P(RunEnd, HasItsStatusAndMessage)
{
    end_case const& c = GetParam();
    exit_report const report = report_for(c.end);
    EXPECT_EQ(report.status, c.exit_status);
    if (c.message == nullptr)
        EXPECT_EQ(report.message, nullptr);
    else
        EXPECT_STREQ(report.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunEnd,
    testing::Values(
        end_case{run_end::finished, 0, nullptr},
        end_case{run_end::start_timeout, 249, "超时未开始下载"},
        end_case{run_end::torrent_error, 250, "下载出现错误"},
        end_case{run_end::invalid_source, 251, "磁力链错误或种子文件不存在"},
        end_case{run_end::internal_failure, 252, "系统异常"},
        end_case{run_end::bad_save_dir, 253, "下载到的路径无法创建"},
        end_case{run_end::missing_source, 254, "不是磁力链或种子文件不存在"},
        end_case{run_end::too_few_arguments, 255, "参数错误: 磁力链或种子文件 下载到的路径"}));

TEST(AllRunEnds, EachStatusOnceWithItsOwnMessage)
{
    std::set<int> statuses;
    std::set<std::string> messages;
    for (run_end const end : all_run_ends()) {
        exit_report const report = report_for(end);
        statuses.insert(report.status);
        // The finished run has a null message, which cannot become a std::string.
        if (report.message != nullptr)
            messages.insert(report.message);
    }
    EXPECT_EQ(statuses, (std::set<int>{0, 249, 250, 251, 252, 253, 254, 255}));
    // Seven texts for eight statuses, as status 0 has none; a repeated text would lower the count.
    EXPECT_EQ(messages.size(), 7u);
}

} // namespace
