#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "run_end.hpp"

namespace {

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

std::string file_text(std::string const& path)
{
    std::ifstream in(std::string(BTFETCH_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The statuses and messages a copy of the table holds: each line that
// starts with `before` and a status from 249 up, then `between`, the
// message, and `after`.
std::set<std::pair<int, std::string>> table_in(std::string const& text, std::string const& before,
                                               std::string const& between, std::string const& after)
{
    std::set<std::pair<int, std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, before.size(), before) != 0)
            continue;
        std::string const rest = line.substr(before.size());
        std::size_t const status_end = rest.find(between);
        std::size_t const message_end = rest.find(after, status_end + between.size());
        if (status_end != 3 || message_end == std::string::npos
            || rest.find_first_not_of("0123456789") != 3 || rest.compare(0, 3, "249") < 0)
            continue;
        std::size_t const message_start = status_end + between.size();
        rows.insert({std::stoi(rest.substr(0, 3)),
                     rest.substr(message_start, message_end - message_start)});
    }
    return rows;
}

std::set<std::pair<int, std::string>> failing_ends()
{
    std::set<std::pair<int, std::string>> rows;
    for (run_end const end : all_run_ends()) {
        exit_report const report = report_for(end);
        if (report.message != nullptr)
            rows.insert({report.status, report.message});
    }
    return rows;
}

// The copies of the exit table outside the man page (which its own test
// checks): the README's, the one the end-to-end tests read output by, and
// the installed package's first autopkgtest's status and line for 255.
TEST(RunEnd, EveryCopyOfTheTableIsTheCodes)
{
    EXPECT_EQ(table_in(file_text("README.md"), "| ", " | ", " |"), failing_ends());
    EXPECT_EQ(table_in(file_text("tools/peers/btfetch_output.py"), "    ", ": \"", "\","),
              failing_ends());
    exit_report const too_few = report_for(run_end::too_few_arguments);
    std::string const installed_test = file_text("debian/tests/installed");
    EXPECT_NE(installed_test.find("expected='Error: " + std::string(too_few.message) + "'"),
              std::string::npos);
    EXPECT_NE(installed_test.find("-eq " + std::to_string(too_few.status) + " ]"),
              std::string::npos);
}

} // namespace
