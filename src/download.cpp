#include "download.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions/ut_metadata.hpp>
#include <libtorrent/extensions/ut_pex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/version.hpp>

#include "connections.hpp"
#include "engine_close.hpp"
#include "links.hpp"
#include "monitor.hpp"
#include "network_policy.hpp"
#include "output.hpp"
#include "source.hpp"
#include "status_line.hpp"

namespace lt = libtorrent;

static_assert(lt::torrent_finished_alert::alert_type == alert_torrent_finished);
static_assert(lt::torrent_checked_alert::alert_type == alert_torrent_checked);
static_assert(lt::file_error_alert::alert_type == alert_file_error);
static_assert(lt::torrent_error_alert::alert_type == alert_torrent_error);

namespace {

// The start timeout counts on the monotonic clock: a step of the wall clock
// (a time daemon's correction, a virtual machine resumed after a pause) must
// neither end a healthy run nor stretch the minute.
std::int64_t monotonic_seconds()
{
    auto const since_boot = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_boot).count();
}

bool is_checking(lt::torrent_status::state_t state)
{
    return state == lt::torrent_status::checking_files
        || state == lt::torrent_status::checking_resume_data;
}

// Whether a torrent error is the inconsistent-hashes error that Debian 12's
// engine can raise for a sound hybrid torrent (hash_recovery.hpp).
bool hash_error_maybe_false(lt::error_code const& error, lt::torrent_handle const& handle)
{
#if LIBTORRENT_VERSION_NUM < 20009
    std::shared_ptr<lt::torrent_info const> const info = handle.torrent_file();
    return error == lt::errors::torrent_inconsistent_hashes && info && info->info_hashes().has_v1()
        && info->info_hashes().has_v2();
#else
    (void)error;
    (void)handle;
    return false;
#endif
}

// What the loop reads of the torrent for an error alert or the end of a
// check; other alerts need nothing.
alert_facts facts_for(lt::alert const& a)
{
    alert_facts facts;
    if (auto const* error = lt::alert_cast<lt::file_error_alert>(&a)) {
        facts.explanation = engine_error_explanation(error->error.message(), error->filename());
        return facts;
    }
    if (a.type() != alert_torrent_error && a.type() != alert_torrent_checked)
        return facts;
    lt::torrent_handle const handle = static_cast<lt::torrent_alert const&>(a).handle;
    lt::torrent_status const status = handle.status();
    facts.percent = progress_percent(status.progress);
    facts.now = monotonic_seconds();
    facts.finished = status.is_finished;
    facts.errored = bool(status.errc);
    if (auto const* error = lt::alert_cast<lt::torrent_error_alert>(&a)) {
        facts.hash_error_maybe_false = hash_error_maybe_false(error->error, handle);
        facts.explanation = engine_error_explanation(error->error.message(), error->filename());
    }
    return facts;
}

// The pause closed every connection; the connection extension dials the
// peers again once the torrent is resumed.
void ask_engine(engine_request request, lt::alert const& a)
{
    if (request == engine_request::none)
        return;
    lt::torrent_handle const handle = static_cast<lt::torrent_alert const&>(a).handle;
    if (request == engine_request::clear_error_and_resume) {
        handle.clear_error();
        handle.resume();
    } else {
        handle.force_recheck();
    }
}

void take_alerts(lt::session& ses, monitor_state& state, std::vector<lt::alert*>& alerts)
{
    ses.pop_alerts(&alerts);
    for (lt::alert const* a : alerts)
        if (a != nullptr)
            ask_engine(take_alert(state, a->type(), facts_for(*a)), *a);
}

lt::torrent_status take_status(lt::torrent_handle const& handle, monitor_state& state)
{
    lt::torrent_status status = handle.status();
    take_progress(state,
                  {progress_percent(status.progress),
                   is_checking(status.state),
                   status.total_payload_download,
                   monotonic_seconds(),
                   status.num_pieces});
    return status;
}

void print_status(lt::torrent_status const& status)
{
    write_line(std::cout, status_line(progress_percent(status.progress), status.download_rate));
}

// The second's cycle: the alerts, the torrent's progress, a DHT search if
// one is due, the status line. The torrent's connections are the
// connection extension's, on the engine's thread.
void run_cycle(lt::session& ses, lt::torrent_handle const& handle, monitor_state& state,
               std::vector<lt::alert*>& alerts)
{
    take_alerts(ses, state, alerts);
    lt::torrent_status const status = take_status(handle, state);
    if (!decided_end(state)) {
        bool const started = download_started(state, progress_percent(status.progress));
        if (take_dht_search(state, ses.is_dht_running(), started, monotonic_seconds()))
            handle.force_dht_announce();
    }
    print_status(status);
}

// Waits on the engine's alerts until `next`, the second's end, and takes
// them as they come, so that a finish or an error ends the run at once
// rather than at the next cycle; the cycle that decides prints its status
// line then. Returns whether the run was decided.
bool wait_out_second(lt::session& ses, lt::torrent_handle const& handle, monitor_state& state,
                     std::vector<lt::alert*>& alerts, std::chrono::steady_clock::time_point next)
{
    for (;;) {
        auto const left = next - std::chrono::steady_clock::now();
        if (left <= left.zero())
            return false;
        if (ses.wait_for_alert(std::chrono::duration_cast<lt::time_duration>(left)) == nullptr)
            return false;
        take_alerts(ses, state, alerts);
        if (decided_end(state)) {
            print_status(take_status(handle, state));
            return true;
        }
    }
}

// The look at the torrent that a run about to end with the start timeout
// takes once more; prints the status line of a torrent found finished, so
// that a finished run still ends on its 100 % line.
void last_look(lt::torrent_handle const& handle, monitor_state& state)
{
    lt::torrent_status const status = handle.status();
    bool const finished = status.is_finished;
    take_last_look(state, finished);
    if (finished)
        write_line(std::cout, status_line(progress_percent(status.progress), status.download_rate));
}

} // namespace

download_result btdownload(std::string const& source, std::string const& save_path)
{
    lt::add_torrent_params params;
    try {
        params = params_from_source(source);
    } catch (std::exception const& e) {
        write_line(std::cerr, error_line(explanation(e)));
        return {run_end::invalid_source, true};
    }

    monitor_state state;
    // Outside the handler, so that both ways out close it within a bound.
    std::optional<lt::session> ses;
    run_end end = run_end::internal_failure;
    try {
        apply_source_rules(params);

        // Metadata exchange and peer exchange, of the engine's default
        // extensions. Not smart ban: it remembers who sent a block by the
        // engine's peer entry, and the liar policy (liar_policy.hpp) drops
        // an entry and makes it anew to let a peer back in; smart ban then
        // banned the honest seeder beside a liar in every run of a test.
        lt::session_params session_params{engine_settings(), {}};
        session_params.extensions.push_back(make_link_blocker());
        connection_extensions connections = make_connection_extensions(params.peers);
        session_params.extensions.push_back(connections.session);
        ses.emplace(std::move(session_params));
        ses->add_extension(&lt::create_ut_metadata_plugin);
        ses->add_extension(&lt::create_ut_pex_plugin);

        params.save_path = save_path;
        for (auto const& node : G_BOOTSTRAP_NODES)
            ses->add_dht_node(node);
        // Sources come paused, for the engine's queue to start them at its
        // next pass; until then it turns away every peer that dials in, and
        // some never try again. With one torrent there is nothing to queue.
        params.flags &= ~lt::torrent_flags::paused;

        std::vector<lt::alert*> alerts;
        params.extensions.push_back(connections.torrent);
        lt::torrent_handle const handle = ses->add_torrent(std::move(params));
        state = start_monitoring(monotonic_seconds());
        for (;;) {
            auto const cycle_start = std::chrono::steady_clock::now();
            run_cycle(*ses, handle, state, alerts);
            if (decided_end(state)
                || wait_out_second(
                    *ses, handle, state, alerts, cycle_start + std::chrono::seconds(1)))
                break;
        }
        // sleep_for resumes after a signal for the time that remains.
        if (decided_end(state) == run_end::start_timeout) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            last_look(handle, state);
        }
        end = *decided_end(state);
        if (end == run_end::torrent_error)
            write_line(std::cerr, error_line(state.error_explanation));
    } catch (std::exception const& e) {
        end = end_after_exception(state);
        bool const closed = close_engine(ses);
        write_line(std::cerr, error_line(explanation(e)));
        return {end, closed};
    }
    return {end, close_engine(ses)};
}
