#pragma once

#include <cstdint>

#include "failure_code.hpp"

// What the monitoring loop has decided so far. Each cycle starts with
// keep_running set; an alert or the start timeout may clear it, and the loop
// ends after the cycle that did.
struct monitor_state {
    bool finished = false;
    bool keep_running = true;
    int failure_code = failure_exception;
    // Monotonic second from which the start timeout counts: the submission,
    // or the latest cycle that found the engine checking data on disk.
    std::int64_t timeout_from = 0;
};

// Alert type numbers the loop acts on.
constexpr int alert_torrent_finished = 26;
constexpr int alert_file_error = 43;
constexpr int alert_torrent_error = 64;

// Seconds after submission, or after a check of existing data, during which a
// torrent may stay at no progress.
constexpr std::int64_t start_timeout_seconds = 60;

void begin_cycle(monitor_state& state);

// Acts on one alert taken from the engine, by its type number.
void take_alert(monitor_state& state, int alert_type);

// A percentage of at most one millionth of the content counts as nothing
// downloaded yet.
bool has_started(double percent);

// Acts on the torrent's percentage read in this cycle at monotonic second
// `now`. `checking` says the engine is verifying data already on disk; the
// percentage is then the share verified, not the share downloaded.
void take_progress(monitor_state& state, double percent, bool checking, std::int64_t now);
