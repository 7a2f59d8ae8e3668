#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/version.hpp>

#include "network_policy.hpp"

namespace lt = libtorrent;

namespace {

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
    EXPECT_TRUE(trackers_to_announce_to(true, {}).empty());
}

// Whatever else the engine defaults to stays; these are what btfetch sets.
TEST(EngineSettings, ListenOnIpv4Port6881ThenUpTo6889ThenAnyWithDhtOnAndDialOverTcp)
{
    lt::settings_pack const pack = engine_settings();
    EXPECT_EQ(pack.get_str(lt::settings_pack::listen_interfaces), "0.0.0.0:6881");
    EXPECT_EQ(pack.get_int(lt::settings_pack::max_retry_port_bind), 8);
    EXPECT_TRUE(pack.get_bool(lt::settings_pack::listen_system_port_fallback));
    EXPECT_TRUE(pack.get_bool(lt::settings_pack::enable_dht));
    EXPECT_EQ(pack.get_int(lt::settings_pack::alert_mask),
              static_cast<int>(lt::alert_category::error | lt::alert_category::status));
    EXPECT_FALSE(pack.has_val(lt::settings_pack::enable_upnp));
    EXPECT_FALSE(pack.has_val(lt::settings_pack::enable_natpmp));
    EXPECT_FALSE(pack.has_val(lt::settings_pack::enable_lsd));
    EXPECT_FALSE(pack.get_bool(lt::settings_pack::enable_outgoing_utp));
    EXPECT_FALSE(pack.has_val(lt::settings_pack::enable_incoming_utp));
    EXPECT_FALSE(pack.has_val(lt::settings_pack::enable_outgoing_tcp));
}

TEST(EngineSettings, OutgoingUtpComesBackAsTheEngineDefault)
{
    lt::settings_pack const pack = allow_outgoing_utp();
    EXPECT_TRUE(pack.get_bool(lt::settings_pack::enable_outgoing_utp));
    EXPECT_TRUE(lt::default_settings().get_bool(lt::settings_pack::enable_outgoing_utp));
}

// Every engine that Debian ships is one where a piece's check can overtake
// its writes.
TEST(EngineSettings, OneDiskThreadBefore2_0_12)
{
    lt::settings_pack const pack = engine_settings();
    bool const before_the_mend = LIBTORRENT_VERSION_NUM < 20012;
    EXPECT_EQ(pack.has_val(lt::settings_pack::aio_threads), before_the_mend);
    if (before_the_mend) {
        EXPECT_EQ(pack.get_int(lt::settings_pack::aio_threads), 1);
        EXPECT_EQ(pack.get_int(lt::settings_pack::hashing_threads), 0);
    }
}

} // namespace
