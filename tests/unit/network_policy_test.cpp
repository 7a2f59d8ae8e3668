/*
 * Checks which trackers a torrent is announced to and which engine settings are set, and to what.
 * No session is opened: the tests read the lists and settings packs that the policy functions
 * return and compare them with literals or with the engine's own defaults. The names a pack sets
 * matter as much as their values, since applying a pack leaves every setting it does not name as
 * it was.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/version.hpp>

#include "network_policy.hpp"

namespace lt = libtorrent;

namespace {

std::vector<std::string> const own = {"https://tracker.example.org/8f1c2e/announce",
                                      "udp://backup.example.org:6969/announce"};

TEST(TrackersToAnnounceTo, PublicTorrentsGetTheBuiltInListInPlaceOfTheirOwn)
{
    EXPECT_EQ(trackers_to_announce_to(false, own), G_TRACKERS);
    // An empty list gives the same result, so the built-in trackers do not depend on the torrent
    // bringing any.
    EXPECT_EQ(trackers_to_announce_to(false, {}), G_TRACKERS);
}

TEST(TrackersToAnnounceTo, PrivateTorrentsKeepTheirOwnAndGetNoneOfTheBuiltInOnes)
{
    EXPECT_EQ(trackers_to_announce_to(true, own), own);
    // No fallback here: a private torrent without trackers ends up with an empty list.
    EXPECT_TRUE(trackers_to_announce_to(true, {}).empty());
}

// The names of the settings a pack sets.
std::set<std::string> names_set(lt::settings_pack const& pack)
{
    std::set<std::string> names;
    // The engine numbers the settings of each type consecutively from that type's base, so base +
    // i reaches each one; has_val picks out those the pack holds.
    auto add = [&](int base, int count) {
        for (int i = 0; i < count; ++i)
            if (pack.has_val(base + i))
                names.insert(lt::name_for_setting(base + i));
    };
    add(lt::settings_pack::string_type_base, lt::settings_pack::num_string_settings);
    add(lt::settings_pack::int_type_base, lt::settings_pack::num_int_settings);
    add(lt::settings_pack::bool_type_base, lt::settings_pack::num_bool_settings);
    return names;
}

// What the engine does about everything else (port mapping, local peer
// discovery, uTP accepted from peers that dial in) is its own default.
TEST(EngineSettings, LeaveEverythingElseAtTheEngineDefault)
{
    std::set<std::string> expected = {"alert_mask",
                                      "enable_dht",
                                      "listen_interfaces",
                                      "max_retry_port_bind",
                                      "listen_system_port_fallback",
                                      "enable_outgoing_utp",
                                      "close_file_interval",
                                      "min_reconnect_time",
                                      "out_enc_policy"};
    // The version number is major * 10000 + minor * 100 + tiny, so 20012 is 2.0.12.
    if (LIBTORRENT_VERSION_NUM < 20012)
        expected.insert({"aio_threads", "hashing_threads"});
    EXPECT_EQ(names_set(engine_settings()), expected);
    // With one name in it, this pack can be applied to a running session without resetting the
    // rest.
    EXPECT_EQ(names_set(allow_outgoing_utp(true)), std::set<std::string>{"enable_outgoing_utp"});
}

TEST(EngineSettings, DialsAreEncryptedUntilPlaintextIsAllowed)
{
    EXPECT_EQ(engine_settings().get_int(lt::settings_pack::out_enc_policy),
              lt::settings_pack::pe_forced);
    // The encrypted handshake offers plaintext inside it, as by default.
    EXPECT_EQ(lt::default_settings().get_int(lt::settings_pack::allowed_enc_level),
              lt::settings_pack::pe_both);
    EXPECT_EQ(allow_plaintext_dials(true).get_int(lt::settings_pack::out_enc_policy),
              lt::default_settings().get_int(lt::settings_pack::out_enc_policy));
    // Disallowing plaintext gives the starting value again, so the switch works both ways.
    EXPECT_EQ(allow_plaintext_dials(false).get_int(lt::settings_pack::out_enc_policy),
              lt::settings_pack::pe_forced);
}

TEST(EngineSettings, OutgoingUtpComesBackAsTheEngineDefault)
{
    EXPECT_TRUE(allow_outgoing_utp(true).get_bool(lt::settings_pack::enable_outgoing_utp));
    EXPECT_FALSE(allow_outgoing_utp(false).get_bool(lt::settings_pack::enable_outgoing_utp));
    EXPECT_TRUE(lt::default_settings().get_bool(lt::settings_pack::enable_outgoing_utp));
}

// Every engine that Debian ships is one where a piece's check can overtake
// its writes.
TEST(EngineSettings, OneDiskThreadBefore2_0_12)
{
    if (LIBTORRENT_VERSION_NUM >= 20012)
        GTEST_SKIP() << "an engine whose checks keep behind their writes";
    lt::settings_pack const pack = engine_settings();
    EXPECT_EQ(pack.get_int(lt::settings_pack::aio_threads), 1);
    // With no hashing threads, checks share the one disk thread with the writes, so the two cannot
    // run side by side.
    EXPECT_EQ(pack.get_int(lt::settings_pack::hashing_threads), 0);
}

} // namespace
