/*
 * Writes a per-process log of engine alerts, timed from one shared clock. trace_settings must run
 * before the session is built from its settings, since it widens the alert mask there. The
 * download loop then passes its alerts to trace_alert, and close_follower collects them on a
 * thread of its own during the close. When trace_file gives null, nothing is written.
 */
#include "engine_trace.hpp"

#ifdef BTFETCH_TRACE_ENGINE

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session_stats.hpp>

namespace lt = libtorrent;

namespace {

FILE* trace_file()
{
    // Opened once, on the first call, and kept open: a prefix of "/tmp/trace" in process 412 gives
    // "/tmp/trace.412".
    static FILE* const file = []() -> FILE* {
        char const* prefix = std::getenv("BTFETCH_ENGINE_TRACE");
        if (!prefix)
            return nullptr;
        return std::fopen((prefix + ("." + std::to_string(getpid()))).c_str(), "w");
    }();
    return file;
}

double elapsed_ms()
{
    static auto const start = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The sockets and connections whose end the engine's shutdown waits for.
void write_stats(FILE* file, lt::session_stats_alert const& stats)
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
    std::fprintf(file, "%9.1f ms stats:%s\n", elapsed_ms(), line.c_str());
}

} // namespace

void trace_settings(lt::settings_pack& settings)
{
    // Called only to start the clock: the first call fixes the zero of every later time.
    elapsed_ms();
    if (trace_file())
        settings.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
}

void trace_alert(lt::alert const& a)
{
    FILE* const file = trace_file();
    if (!file)
        return;
    if (auto const* stats = lt::alert_cast<lt::session_stats_alert>(&a))
        write_stats(file, *stats);
    else
        std::fprintf(file, "%9.1f ms %s: %s\n", elapsed_ms(), a.what(), a.message().c_str());
}

void trace_note(char const* what)
{
    if (FILE* const file = trace_file()) {
        std::fprintf(file, "%9.1f ms btfetch: %s\n", elapsed_ms(), what);
        // Flushed at once because a close that overruns ends in std::_Exit, which need not write
        // out stdio buffers.
        std::fflush(file);
    }
}

struct close_follower::state {
    std::atomic<bool> over{false};
    std::thread thread;
};

close_follower::close_follower(lt::session& ses)
    : m_state(new state)
{
    if (!trace_file())
        return;
    trace_note("close begins");
    // The handle does not keep the session alive; calls on it throw once the session has gone,
    // which ends the thread.
    lt::session_handle handle = ses;
    m_state->thread = std::thread([s = m_state, handle]() mutable {
        std::vector<lt::alert*> alerts;
        while (!s->over) {
            try {
                handle.wait_for_alert(std::chrono::milliseconds(20));
                handle.pop_alerts(&alerts);
                for (lt::alert const* a : alerts)
                    trace_alert(*a);
                // The counters come back as an alert in a later round, where trace_alert hands
                // them to write_stats.
                handle.post_session_stats();
            } catch (std::exception const&) {
                return; // the session is gone
            }
            std::fflush(trace_file());
        }
    });
}

void close_follower::stop()
{
    // Not joinable when tracing is off or after an earlier stop, so the destructor can call this
    // again.
    if (m_state->thread.joinable()) {
        m_state->over = true;
        m_state->thread.join();
    }
}

close_follower::~close_follower()
{
    stop();
    // Holds because close_engine declares the follower before the block that destroys the session,
    // so this destructor runs last.
    trace_note("session gone");
    delete m_state;
}

#endif
