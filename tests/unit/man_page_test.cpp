/*
 * Keeps the man page in step with the code: it renders the page with groff and searches the text
 * for the exit statuses, their messages and the sizes of the built-in network lists. The tests
 * share rendered_man_page, which runs groff afresh on each call.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "network_policy.hpp"
#include "run_end.hpp"

namespace {

// The man page as a reader sees it, every run of white space made one space.
std::string rendered_man_page()
{
    // Standard error joins the output so that groff's warnings, all switched on by -ww, land in
    // the searched text. The -P options keep overstriking for bold and underline out of it, which
    // would split words.
    std::string const command =
        std::string("groff -man -Tutf8 -ww -P-cbou ") + BTFETCH_MAN_PAGE + " 2>&1";
    // The pipe is closed with pclose on every way out; the deleter does not run for a null
    // pointer.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string raw;
    std::array<char, 4096> buffer;
    for (size_t n; pipe && (n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;)
        raw.append(buffer.data(), n);
    std::istringstream words(raw);
    std::string text, word;
    // A phrase that groff wrapped over two lines can now be found as one string.
    while (words >> word)
        text += word + " ";
    return text;
}

TEST(ManPage, RendersWithoutWarnings)
{
    EXPECT_EQ(rendered_man_page().find("warning"), std::string::npos);
}

TEST(ManPage, ListsEveryExitStatusWithItsMessage)
{
    std::string const text = rendered_man_page();
    // Must stop the test here: substr below throws when given npos.
    ASSERT_NE(text.find("EXIT STATUS"), std::string::npos);
    std::string const statuses = text.substr(text.find("EXIT STATUS"));
    for (run_end const end : all_run_ends()) {
        exit_report const report = report_for(end);
        // With a message the entry reads like "250 下载出现错误:", and for success it is just "0 ".
        std::string entry = std::to_string(report.status) + " ";
        if (report.message != nullptr)
            entry += std::string(report.message) + ":";
        EXPECT_NE(statuses.find(entry), std::string::npos) << entry;
    }
}

std::string number_word(std::size_t n)
{
    char const* const words[] = {"no",
                                 "one",
                                 "two",
                                 "three",
                                 "four",
                                 "five",
                                 "six",
                                 "seven",
                                 "eight",
                                 "nine",
                                 "ten",
                                 "eleven",
                                 "twelve"};
    // 10 gives "ten"; 13 is past the table and gives "13".
    return n < std::size(words) ? words[n] : std::to_string(n);
}

// The NETWORK section counts the built-in lists in words.
TEST(ManPage, CountsTheBuiltInListsAsTheyAre)
{
    std::string const text = rendered_man_page();
    // Adding or removing a router changes the expected word, so the page must change with the
    // list.
    EXPECT_NE(text.find("with " + number_word(G_BOOTSTRAP_NODES.size()) + " public DHT routers"),
              std::string::npos);
    EXPECT_NE(
        text.find("replaced by " + number_word(G_TRACKERS.size()) + " built-in public trackers"),
        std::string::npos);
}

} // namespace
