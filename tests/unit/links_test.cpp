/*
 * Builds small file lists with links at chosen places and checks the priorities that
 * priorities_without_links gives for them.
 */
#include <gtest/gtest.h>

#include <vector>

#include <libtorrent/file_storage.hpp>

#include "links.hpp"

namespace {

using lt::default_priority;
using lt::dont_download;

// One entry per flag, in order: {false, true} gives the file t/f0 and the link t/f1, which points
// at t/f0.
lt::file_storage files_with(std::vector<bool> const& links)
{
    lt::file_storage files;
    int n = 0;
    for (bool link : links) {
        std::string const path = "t/f" + std::to_string(n++);
        if (link)
            files.add_file(path, 0, lt::file_storage::flag_symlink, 0, "t/f0");
        else
            files.add_file(path, 1000);
    }
    return files;
}

TEST(PrioritiesWithoutLinks, LeavesTorrentsWithoutLinksAlone)
{
    // Without links the result is empty, not a list of default priorities.
    EXPECT_TRUE(priorities_without_links(files_with({false})).empty());
    EXPECT_TRUE(priorities_without_links(files_with({false, false, false})).empty());
}

TEST(PrioritiesWithoutLinks, SkipsEveryLinkAndKeepsTheRest)
{
    EXPECT_EQ(priorities_without_links(files_with({false, true, false, true})),
              (std::vector<lt::download_priority_t>{
                  default_priority, dont_download, default_priority, dont_download}));
    // The only entry is a link, here to its own path, and is still skipped.
    EXPECT_EQ(priorities_without_links(files_with({true})),
              (std::vector<lt::download_priority_t>{dont_download}));
}

} // namespace
