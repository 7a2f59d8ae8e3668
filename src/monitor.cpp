#include "monitor.hpp"

#include <algorithm>

namespace {

// The explanation of the error that ends the run, the first to: later errors
// are mostly its consequences.
void keep_explanation(monitor_state& state, alert_facts const& facts)
{
    if (!state.error_seen)
        state.error_explanation = facts.explanation;
}

} // namespace

monitor_state start_monitoring(std::int64_t now)
{
    monitor_state state;
    state.timeout_from = now;
    return state;
}

engine_request take_alert(monitor_state& state, int alert_type, alert_facts const& facts)
{
    switch (alert_type) {
    case alert_torrent_finished:
        switch (take_finish(state.recovery)) {
        case finish_verdict::counts:
            state.finish_seen = true;
            return engine_request::none;
        case finish_verdict::recheck:
            return engine_request::recheck;
        case finish_verdict::wait_for_check:
            return engine_request::none;
        }
        return engine_request::none;
    case alert_torrent_checked:
        // The check's own end, which a cycle that reads the torrent as
        // checking may never see: a process stopped through the last of a
        // long check (a laptop suspended) would otherwise wake to the
        // minute gone.
        state.timeout_from = std::max(state.timeout_from, facts.now);
        if (std::optional<bool> const finished =
                take_check_end(state.recovery, facts.finished, facts.errored))
            (*finished ? state.finish_seen : state.error_seen) = true;
        return engine_request::none;
    case alert_torrent_error:
        keep_explanation(state, facts);
        if (facts.hash_error_maybe_false
            && take_hash_error(state.recovery, facts.percent, facts.now))
            return engine_request::clear_error_and_resume;
        state.error_seen = true;
        return engine_request::none;
    // A failed write only raises a file error, after which the engine stops
    // downloading for good; waiting on it would never end.
    case alert_file_error:
        keep_explanation(state, facts);
        state.error_seen = true;
        return engine_request::none;
    default:
        return engine_request::none;
    }
}

bool has_started(double percent)
{
    return percent > 0.0001;
}

bool download_started(monitor_state const& state, double percent)
{
    return state.payload_received && has_started(percent);
}

void take_progress(monitor_state& state, progress_reading const& reading)
{
    double const percent = reading.percent;
    std::int64_t const now = reading.now;
    // The engine's counter starts again when the torrent is resumed; what
    // has arrived once stays arrived.
    if (reading.payload_received > state.payload_counter)
        state.payload_moved_at = now;
    state.payload_counter = reading.payload_received;
    if (reading.payload_received > 0)
        state.payload_received = true;
    else if (!state.payload_received)
        state.pieces_before_payload = reading.pieces_verified;
    // No peer can send anything while the engine checks, and a long check
    // that finds nothing valid drops the percentage back to zero: the minute
    // for peers to deliver starts once the check is over.
    if (reading.checking) {
        state.timeout_from = now;
        return;
    }
    bool const verified = reading.pieces_verified > state.pieces_before_payload;
    bool const arriving = now - state.payload_moved_at <= start_timeout_seconds;
    if ((!download_started(state, percent) || !(verified || arriving))
        && now - state.timeout_from > start_timeout_seconds)
        state.timed_out = true;
    if (recovery_stalled(state.recovery, percent, now))
        state.error_seen = true;
}

bool take_dht_search(monitor_state& state, bool dht_running, bool started, std::int64_t now)
{
    if (!dht_running)
        return false;
    if (state.dht_searched_at
        && (started || now - *state.dht_searched_at < dht_search_interval_seconds))
        return false;
    state.dht_searched_at = now;
    return true;
}

void take_last_look(monitor_state& state, bool finished)
{
    if (state.timed_out && finished)
        state.finish_seen = true;
}

std::optional<run_end> decided_end(monitor_state const& state)
{
    if (state.finish_seen)
        return run_end::finished;
    if (state.timed_out)
        return run_end::start_timeout;
    if (state.error_seen)
        return run_end::torrent_error;
    return std::nullopt;
}

run_end end_after_exception(monitor_state const& state)
{
    return decided_end(state).value_or(run_end::internal_failure);
}
