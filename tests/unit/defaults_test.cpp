/*
 * Checks that the private flag alone decides between a torrent's own trackers and the built-in
 * list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "defaults.hpp"

namespace {

// Shares no URL with G_TRACKERS, so a mix-up of the lists shows.
std::vector<std::string> const own = {"https://tracker.example.org/8f1c2e/announce",
                                      "udp://backup.example.org:6969/announce"};

TEST(TrackersToAnnounceTo, PublicTorrentsGetTheBuiltInListInPlaceOfTheirOwn)
{
    EXPECT_EQ(trackers_to_announce_to(false, own), G_TRACKERS);
    EXPECT_EQ(trackers_to_announce_to(false, {}), G_TRACKERS);
}

TEST(TrackersToAnnounceTo, PrivateTorrentsKeepTheirOwnAndGetNoneOfTheBuiltInOnes)
{
    EXPECT_EQ(trackers_to_announce_to(true, own), own);
    // No fallback to the built-in list, even with nothing to announce to.
    EXPECT_TRUE(trackers_to_announce_to(true, {}).empty());
}

} // namespace
