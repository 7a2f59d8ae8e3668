#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "outcome.hpp"

namespace {

// The man page as a reader sees it, every run of white space made one space.
std::string rendered_man_page()
{
    std::string const command =
        std::string("groff -man -Tutf8 -ww -P-cbou ") + BTFETCH_MAN_PAGE + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string raw;
    std::array<char, 4096> buffer;
    for (size_t n; pipe && (n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;)
        raw.append(buffer.data(), n);
    std::istringstream words(raw);
    std::string text, word;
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
    ASSERT_NE(text.find("EXIT STATUS"), std::string::npos);
    std::string const statuses = text.substr(text.find("EXIT STATUS"));
    for (outcome const& o : all_outcomes()) {
        std::string entry = std::to_string(exit_status(o)) + " ";
        if (o.message != nullptr)
            entry += std::string(o.message) + ":";
        EXPECT_NE(statuses.find(entry), std::string::npos) << entry;
    }
}

} // namespace
