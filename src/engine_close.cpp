#include "engine_close.hpp"

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_handle.hpp>

#ifdef BTFETCH_TRACE_CLOSE
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#endif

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

// Pauses every torrent, which sends "stopped" to the trackers it announced
// to, and waits for those announces while the session's sockets are open.
void leave_trackers(lt::session& ses)
{
    using clock = std::chrono::steady_clock;
    auto const start = clock::now();
    std::vector<lt::torrent_handle> const torrents = ses.get_torrents();
    for (lt::torrent_handle const& handle : torrents)
        handle.pause();
    bool seen = false;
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

#ifdef BTFETCH_TRACE_CLOSE
// Diagnostic builds only (cmake -DBTFETCH_TRACE_CLOSE=ON): every alert the
// engine posts from the start of the close until the session is gone, with
// its time from the start, written to $BTFETCH_CLOSE_TRACE.PID.
// The engine's own log (session, tracker, port mapping, peer) shows what
// the close waits for.
class close_trace {
public:
    explicit close_trace(lt::session& ses)
        : m_file(open_file())
    {
        if (!m_file)
            return;
        lt::settings_pack everything;
        everything.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
        ses.apply_settings(everything);
        lt::session_handle handle = ses;
        m_thread = std::thread([this, handle]() mutable { follow(handle); });
    }
    ~close_trace()
    {
        if (!m_file)
            return;
        note("session gone");
        m_over = true;
        m_thread.join();
        std::fclose(m_file);
    }
    void note(char const* what)
    {
        if (m_file)
            std::fprintf(m_file, "%8.1f ms btfetch: %s\n", elapsed_ms(), what);
    }

private:
    static FILE* open_file()
    {
        char const* prefix = std::getenv("BTFETCH_CLOSE_TRACE");
        if (!prefix)
            return nullptr;
        return std::fopen((prefix + ("." + std::to_string(getpid()))).c_str(), "w");
    }
    double elapsed_ms() const
    {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start)
            .count();
    }
    void follow(lt::session_handle handle)
    {
        std::vector<lt::alert*> alerts;
        while (!m_over) {
            try {
                handle.wait_for_alert(std::chrono::milliseconds(20));
                handle.pop_alerts(&alerts);
            } catch (std::exception const&) {
                return; // the session is gone
            }
            for (lt::alert const* a : alerts) {
                if (auto const* stats = lt::alert_cast<lt::session_stats_alert>(a))
                    write_stats(*stats);
                else
                    std::fprintf(
                        m_file, "%8.1f ms %s: %s\n", elapsed_ms(), a->what(), a->message().c_str());
            }
            try {
                handle.post_session_stats();
            } catch (std::exception const&) {
                return;
            }
            std::fflush(m_file);
        }
    }

    // The sockets and requests whose end the engine's shutdown waits for.
    void write_stats(lt::session_stats_alert const& stats)
    {
        static char const* const names[] = {"utp.num_utp_idle",
                                            "utp.num_utp_syn_sent",
                                            "utp.num_utp_connected",
                                            "utp.num_utp_fin_sent",
                                            "utp.num_utp_close_wait",
                                            "peer.num_peers_connected",
                                            "peer.num_peers_half_open"};
        std::string line;
        for (char const* name : names) {
            int const index = lt::find_metric_idx(name);
            if (index >= 0)
                line += std::string(" ") + name + "=" + std::to_string(stats.counters()[index]);
        }
        std::fprintf(m_file, "%8.1f ms stats:%s\n", elapsed_ms(), line.c_str());
    }

    FILE* m_file;
    std::chrono::steady_clock::time_point const m_start = std::chrono::steady_clock::now();
    std::atomic<bool> m_over{false};
    std::thread m_thread;
};
#endif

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
#ifdef BTFETCH_TRACE_CLOSE
            close_trace trace(*owned);
#endif
            try {
                leave_trackers(*owned);
            } catch (std::exception const&) {
                // A torrent gone or a session in trouble: close all the same.
            }
#ifdef BTFETCH_TRACE_CLOSE
            trace.note("farewell over, abort");
#endif
            // With a proxy alive, destroying the session only starts the
            // shutdown; the proxy's destructor waits for the engine's threads.
            {
                lt::session_proxy proxy = owned->abort();
                owned.reset();
            }
        },
        engine_close_bound);
}
