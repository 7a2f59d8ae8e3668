#pragma once

// Runs of the monitor, step by step, as its tests and the hash-error
// recovery's tests take them.

#include <cstdint>
#include <optional>
#include <vector>

#include "monitor.hpp"

constexpr std::int64_t start = 1'700'000'000;
constexpr std::nullopt_t goes_on = std::nullopt;
constexpr std::int64_t some = 16384;

// A run with Debian 12's false inconsistent-hashes error: alerts, each with
// what the loop read of the engine for it and the request it must lead to,
// and progress readings of the cycles between them.
struct recovery_step {
    int alert; // none: a progress reading, facts.percent at facts.now
    alert_facts facts;
    engine_request request;
};

constexpr int no_alert = 0;

inline recovery_step hash_error(double percent, std::int64_t second, engine_request request)
{
    alert_facts facts;
    facts.hash_error_maybe_false = true;
    facts.percent = percent;
    facts.now = start + second;
    return {alert_torrent_error, facts, request};
}

inline recovery_step recovered_at(double percent, std::int64_t second)
{
    return hash_error(percent, second, engine_request::clear_error_and_resume);
}

inline recovery_step error_stands_at(double percent, std::int64_t second)
{
    return hash_error(percent, second, engine_request::none);
}

inline recovery_step progress(double percent, std::int64_t second)
{
    alert_facts facts;
    facts.percent = percent;
    facts.now = start + second;
    return {no_alert, facts, engine_request::none};
}

inline recovery_step check_over(bool finished, bool errored = false)
{
    alert_facts facts;
    facts.finished = finished;
    facts.errored = errored;
    return {alert_torrent_checked, facts, engine_request::none};
}

recovery_step const finish{alert_torrent_finished, {}, engine_request::none};
recovery_step const finish_checked_again{alert_torrent_finished, {}, engine_request::recheck};

// The steps as the loop takes them, from the start of a run; with the
// request each step led to (none for a progress reading).
struct steps_taken {
    monitor_state state;
    std::vector<engine_request> requests;
};

inline steps_taken take_steps(std::vector<recovery_step> const& steps)
{
    steps_taken taken{start_monitoring(start), {}};
    for (recovery_step const& step : steps) {
        if (step.alert == no_alert) {
            // A whole percent stands for a verified piece.
            take_progress(taken.state,
                          {step.facts.percent,
                           false,
                           some,
                           step.facts.now,
                           static_cast<int>(step.facts.percent)});
            taken.requests.push_back(engine_request::none);
        } else {
            taken.requests.push_back(take_alert(taken.state, step.alert, step.facts));
        }
    }
    return taken;
}
