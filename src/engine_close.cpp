#include "engine_close.hpp"

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace lt = libtorrent;

bool finishes_within(std::function<void()> work, std::chrono::milliseconds bound)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([work = std::move(work), done]() mutable {
        work();
        // Whatever work owns goes with it, before it counts as finished.
        work = nullptr;
        done->set_value();
    });
    if (finished.wait_for(bound) == std::future_status::ready) {
        worker.join();
        return true;
    }
    worker.detach();
    return false;
}

bool farewell_over(bool announcing, bool seen_announcing, std::chrono::milliseconds elapsed)
{
    if (elapsed >= tracker_farewell_bound)
        return true;
    return !announcing && (seen_announcing || elapsed >= tracker_farewell_start);
}

namespace {

bool any_announce_under_way(std::vector<lt::torrent_handle> const& torrents)
{
    for (lt::torrent_handle const& handle : torrents)
        for (lt::announce_entry const& tracker : handle.trackers())
            for (lt::announce_endpoint const& endpoint : tracker.endpoints)
                for (lt::announce_infohash const& announce : endpoint.info_hashes)
                    if (announce.updating)
                        return true;
    return false;
}

// Waits for the torrents' announces as farewell_over says, `seen` telling
// whether one counts as seen under way from the start.
void wait_for_announces(std::vector<lt::torrent_handle> const& torrents, bool seen)
{
    using clock = std::chrono::steady_clock;
    auto const start = clock::now();
    for (;;) {
        bool const announcing = any_announce_under_way(torrents);
        seen = seen || announcing;
        auto const elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
        if (farewell_over(announcing, seen, elapsed))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Pauses every torrent, which sends "stopped" to the trackers it announced
// to, once their announces under way are over, and waits for those
// announces while the session's sockets are open.
void leave_trackers(lt::session& ses)
{
    std::vector<lt::torrent_handle> const torrents = ses.get_torrents();
    wait_for_announces(torrents, true);
    for (lt::torrent_handle const& handle : torrents)
        handle.pause();
    wait_for_announces(torrents, false);
}

} // namespace

bool close_engine(std::optional<lt::session>& ses)
{
    if (!ses)
        return true;
    // Everything, the farewell included, runs on the bounded thread: a call
    // into a network thread that hangs would hang the caller too.
    auto owned = std::make_shared<lt::session>(std::move(*ses));
    ses.reset();
    return finishes_within(
        [owned = std::move(owned)]() mutable {
            try {
                leave_trackers(*owned);
            } catch (std::exception const&) {
                // A torrent gone or a session in trouble: close all the same.
            }
            // With a proxy alive, destroying the session only starts the
            // shutdown; the proxy's destructor waits for the engine's threads.
            {
                lt::session_proxy proxy = owned->abort();
                owned.reset();
            }
        },
        engine_close_bound);
}
