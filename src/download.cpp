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
#include <libtorrent/peer_info.hpp>
#include <libtorrent/pex_flags.hpp>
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
#include "stalled_peers.hpp"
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

std::vector<peer_second> peer_seconds(std::vector<lt::peer_info> const& peers)
{
    std::vector<peer_second> seconds;
    for (lt::peer_info const& p : peers) {
        bool const over_utp = bool(p.flags & lt::peer_info::utp_socket);
        seconds.push_back({p.ip.address().to_string() + " " + std::to_string(p.ip.port())
                               + (over_utp ? " utp" : " tcp"),
                           p.total_download,
                           over_utp,
                           bool(p.flags & lt::peer_info::interesting),
                           p.download_queue_length});
    }
    return seconds;
}

// Clears the torrent's peer list and dials again the peers btfetch had
// dialled, each as before (the engine dials a peer over uTP when its entry
// says it may). Clearing the list is what lets them be dialled at once: the
// engine dials a peer again only a minute after its last connection. Peers
// that had dialled in may do so again, or come back through the trackers
// and the DHT.
void dial_again(lt::torrent_handle handle, std::vector<lt::peer_info> const& peers)
{
    handle.clear_peers();
    for (lt::peer_info const& p : peers)
        if (p.flags & lt::peer_info::outgoing_connection)
            handle.connect_peer(p.ip,
                                p.source,
                                (p.flags & lt::peer_info::utp_socket)
                                    ? lt::pex_encryption | lt::pex_utp
                                    : lt::pex_encryption);
}

// The same for every peer the torrent has heard of, with none connected.
void dial_known_peers(lt::torrent_handle handle, peer_book const& book)
{
    handle.clear_peers();
    for (peer_book::known_peer const& p : book.known_peers())
        handle.connect_peer(p.endpoint, p.source, lt::pex_encryption);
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

// `peers`: the torrent's peers as the latest cycle saw them, before the
// error's pause closed every connection.
void ask_engine(engine_request request, lt::alert const& a, std::vector<lt::peer_info> const& peers)
{
    if (request == engine_request::none)
        return;
    lt::torrent_handle const handle = static_cast<lt::torrent_alert const&>(a).handle;
    if (request == engine_request::clear_error_and_resume) {
        handle.clear_error();
        handle.resume();
        dial_again(handle, peers);
    } else {
        handle.force_recheck();
    }
}

bool is_fetching(lt::torrent_status::state_t state)
{
    return state == lt::torrent_status::downloading_metadata
        || state == lt::torrent_status::downloading;
}

// What the loop keeps from one cycle to the next: `peers`, the torrent's
// peers as the latest downloading cycle saw them.
struct cycle_memory {
    std::vector<lt::alert*> alerts;
    std::vector<lt::peer_info> peers;
    stall_watch stalls;
    redial_watch redials;
    std::shared_ptr<peer_book> book = std::make_shared<peer_book>();
};

void take_alerts(lt::session& ses, monitor_state& state, cycle_memory& memory)
{
    std::vector<lt::alert*>& alerts = memory.alerts;
    ses.pop_alerts(&alerts);
    for (lt::alert const* a : alerts)
        if (a != nullptr)
            ask_engine(take_alert(state, a->type(), facts_for(*a)), *a, memory.peers);
}

lt::torrent_status take_status(lt::torrent_handle const& handle, monitor_state& state)
{
    lt::torrent_status status = handle.status();
    take_progress(state,
                  {progress_percent(status.progress),
                   is_checking(status.state),
                   status.total_payload_download,
                   monotonic_seconds()});
    return status;
}

void print_status(lt::torrent_status const& status)
{
    write_line(std::cout, status_line(progress_percent(status.progress), status.download_rate));
}

// What watches the torrent's peers: each call is a second of theirs.
void watch_peers(lt::session& ses, lt::torrent_handle const& handle, monitor_state& state,
                 cycle_memory& memory, lt::torrent_status const& status)
{
    bool const started = download_started(state, progress_percent(status.progress));
    if (take_dht_search(state, ses.is_dht_running(), started, monotonic_seconds()))
        handle.force_dht_announce();
    redial_step const redial = take_redial_second(
        memory.redials, is_fetching(status.state), started, status.list_peers, status.num_peers);
    if (redial.allow_outgoing_utp)
        ses.apply_settings(allow_outgoing_utp());
    if (redial.dial_known_peers)
        dial_known_peers(handle, *memory.book);
    if (status.state == lt::torrent_status::downloading) {
        std::vector<lt::peer_info>& peers = memory.peers;
        handle.get_peer_info(peers);
        for (std::size_t const i : take_stall_second(memory.stalls, peer_seconds(peers)))
            memory.book->redial_over_tcp(peers[i].ip);
    }
}

// The second's cycle: the alerts, the torrent's progress, its peers, the
// status line.
void run_cycle(lt::session& ses, lt::torrent_handle const& handle, monitor_state& state,
               cycle_memory& memory)
{
    take_alerts(ses, state, memory);
    lt::torrent_status const status = take_status(handle, state);
    if (!decided_end(state))
        watch_peers(ses, handle, state, memory, status);
    print_status(status);
}

// Waits on the engine's alerts until `next`, the second's end, and takes
// them as they come, so that a finish or an error ends the run at once
// rather than at the next cycle; the cycle that decides prints its status
// line then. Returns whether the run was decided. The peers' watches still
// count whole seconds, in run_cycle alone.
bool wait_out_second(lt::session& ses, lt::torrent_handle const& handle, monitor_state& state,
                     cycle_memory& memory, std::chrono::steady_clock::time_point next)
{
    for (;;) {
        auto const left = next - std::chrono::steady_clock::now();
        if (left <= left.zero())
            return false;
        if (ses.wait_for_alert(std::chrono::duration_cast<lt::time_duration>(left)) == nullptr)
            return false;
        take_alerts(ses, state, memory);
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

        // session_params comes with the default extensions: metadata exchange,
        // peer exchange and smart ban.
        lt::session_params session_params{engine_settings()};
        session_params.extensions.push_back(make_link_blocker());
        ses.emplace(std::move(session_params));

        params.save_path = save_path;
        for (auto const& node : G_BOOTSTRAP_NODES)
            ses->add_dht_node(node);
        // Sources come paused, for the engine's queue to start them at its
        // next pass; until then it turns away every peer that dials in, and
        // some never try again. With one torrent there is nothing to queue.
        params.flags &= ~lt::torrent_flags::paused;

        cycle_memory memory;
        // The engine adds a source's own peers (a magnet's x.pe) before it
        // attaches the extension.
        for (lt::tcp::endpoint const& peer : params.peers)
            memory.book->heard_of(peer, lt::peer_info::resume_data);
        params.extensions.push_back(connection_extension(memory.book));
        lt::torrent_handle const handle = ses->add_torrent(std::move(params));
        state = start_monitoring(monotonic_seconds());
        for (;;) {
            auto const cycle_start = std::chrono::steady_clock::now();
            run_cycle(*ses, handle, state, memory);
            if (decided_end(state)
                || wait_out_second(
                    *ses, handle, state, memory, cycle_start + std::chrono::seconds(1)))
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
