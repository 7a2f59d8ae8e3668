#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hash_recovery.hpp"
#include "run_end.hpp"

// What the monitoring loop has seen so far. The loop ends with the first
// cycle in which decided_end() has an answer.
struct monitor_state {
    bool finish_seen = false;
    bool error_seen = false;
    bool timed_out = false;
    // Monotonic second from which the start timeout counts: the submission
    // (start_monitoring), or the latest cycle that found the engine checking
    // data on disk.
    std::int64_t timeout_from = 0;
    // Payload has arrived from a peer in this run. Data found on disk by the
    // engine's check raises the percentage but does not count: a rerun of an
    // interrupted download whose swarm has gone must still end.
    bool payload_received = false;
    // Verified pieces the torrent had before any payload arrived: those
    // found on disk.
    int pieces_before_payload = 0;
    // The engine's payload counter at the latest reading, and the monotonic
    // second at which it last moved.
    std::int64_t payload_counter = 0;
    std::int64_t payload_moved_at = 0;
    // The engine's explanation of the torrent or file error that ends the
    // run (the first one after any recoveries).
    std::string error_explanation;
    // Monotonic second of the latest DHT search asked for; none yet if unset.
    std::optional<std::int64_t> dht_searched_at;
    // Debian 12's recovery from its engine's false hash errors.
    hash_recovery recovery;
};

// The state of a run whose torrent was submitted at monotonic second `now`.
monitor_state start_monitoring(std::int64_t now);

// Alert type numbers the loop acts on.
constexpr int alert_torrent_finished = 26;
constexpr int alert_torrent_checked = 41;
constexpr int alert_file_error = 43;
constexpr int alert_torrent_error = 64;

// Seconds after submission, or after a check of existing data, during which a
// torrent may stay with nothing received.
constexpr std::int64_t start_timeout_seconds = 60;

// What the loop reads of the engine for an alert that needs it.
struct alert_facts {
    // The error is the inconsistent-hashes error, on the engine version and
    // for a torrent (both kinds of hash) where it can be false.
    bool hash_error_maybe_false = false;
    // The torrent's percentage, at the monotonic second `now`.
    double percent = 0;
    std::int64_t now = 0;
    // Every wanted piece is in, and the torrent is in no error state.
    bool finished = false;
    bool errored = false;
    // For a torrent or file error: what went wrong, and where.
    std::string explanation;
};

// What the loop must then ask of the engine.
enum class engine_request { none, clear_error_and_resume, recheck };

// Acts on one alert taken from the engine, by its type number, with what the
// loop read of the engine for it.
engine_request take_alert(monitor_state& state, int alert_type, alert_facts const& facts = {});

// A percentage of at most one millionth of the content counts as nothing
// downloaded yet.
bool has_started(double percent);

// What the loop reads of the torrent each cycle.
struct progress_reading {
    double percent = 0;
    // The engine is verifying data already on disk; the percentage is then
    // the share verified, not the share downloaded.
    bool checking = false;
    // Payload bytes received from peers since the torrent was last started.
    std::int64_t payload_received = 0;
    // Monotonic second of the reading.
    std::int64_t now = 0;
    // Pieces that have passed their check, found on disk or downloaded.
    int pieces_verified = 0;
};

// Acts on the torrent's progress read in this cycle. The start timeout ends a
// run that, more than a minute after submission or after a check, has
// received nothing from any peer or stands at no progress; or has had no
// piece of what it received pass its check and nothing more for a minute:
// the engine counts the blocks of a piece not yet complete, so a lone
// peer's garbage, or a few blocks from a peer that left, would otherwise
// hold the run for ever. After a recovery from a hash error, it also
// watches for progress.
void take_progress(monitor_state& state, progress_reading const& reading);

// Whether the download counts as started: something has arrived from a peer
// in this run, and the percentage is above one millionth.
bool download_started(monitor_state const& state, double percent);

// Seconds between DHT searches while nothing has arrived.
constexpr std::int64_t dht_search_interval_seconds = 5;

// Whether to have the engine search the DHT for the torrent in this cycle,
// at monotonic second `now`; records the search if so. The engine announces
// a torrent to its DHT on a 15-minute round, and a torrent added before the
// DHT ran waits for that round: a magnet whose peers only the DHT knows
// would time out. So: a search as soon as the DHT runs, and while nothing
// has arrived another every dht_search_interval_seconds, as a fresh DHT's
// routing table fills and an early search may come back empty.
bool take_dht_search(monitor_state& state, bool dht_running, bool started, std::int64_t now);

// A run about to end with the start timeout looks at the torrent once more
// a second after the deciding cycle: data that arrived during that second
// may have finished the torrent, and a finished torrent is what the run
// reports. A finished or failed run ends at once. `finished` says whether
// the torrent had finished by then.
void take_last_look(monitor_state& state, bool finished);

// How the run ends, once something has decided it; nothing while it goes on.
// Precedence, for what one cycle can see together: a finish decides the run
// whatever else came with it, since its data is complete on disk; then the
// start timeout, which the cycle checks after its alerts; then an error.
std::optional<run_end> decided_end(monitor_state const& state);

// How a run ends that an exception cut short: as decided, if the cycle it
// arose in had decided it, and otherwise as an internal failure.
run_end end_after_exception(monitor_state const& state);
