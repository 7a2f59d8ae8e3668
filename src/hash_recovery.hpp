#pragma once

#include <cstdint>
#include <optional>

// Debian 12's engine (libtorrent 2.0.8) can stop a sound hybrid torrent
// fetched from a magnet with the error "v1 and v2 hashes do not describe the
// same data": a piece whose v1 hash has passed but whose blocks are still
// being written does not count as had yet, and when the v2 hashes of its
// file arrive from a peer the engine takes the piece for one that failed.
// (2.0.11 counts such a piece as had; from 2.0.9 on the error also resets
// the download, which makes clearing it unsafe there.) One disk thread
// (network_policy.cpp) keeps a piece's check behind its writes, which closes
// that window; should the error come all the same, on engines before 2.0.9
// alone, for a torrent with both kinds of hash, it is cleared and the
// download resumed, under bounds that let a torrent whose hashes truly
// disagree still end with the error:
// - only after progress since the previous recovery, and at most
//   max_hash_error_recoveries times;
// - a recovery followed by recovery_stall_seconds without progress ends
//   the run with the error, as it would have ended without the recovery (a
//   piece that truly disagrees stays unverified, and the rest then waits);
// - a torrent that finishes after a recovery is checked again, whole,
//   against both kinds of hash, and counts as finished only if the check
//   finds it complete and raises no error.
constexpr int max_hash_error_recoveries = 10;
constexpr std::int64_t recovery_stall_seconds = 20;

// What the recovery has done so far: the errors it cleared, the percentage
// at the latest, the best percentage since with the second it came, and
// whether the check it asked for, once the torrent finished, is under way.
struct hash_recovery {
    int recoveries = 0;
    double percent_at_recovery = 0;
    double best_percent = 0;
    std::int64_t best_percent_at = 0;
    bool rechecking = false;
};

// What a finish of the torrent means for the run.
enum class finish_verdict {
    // The run has finished: no recovery came before.
    counts,
    // After a recovery: the torrent is to be checked again, whole.
    recheck,
    // During that check: its end decides.
    wait_for_check,
};

finish_verdict take_finish(hash_recovery& recovery);

// The end of a check of the torrent: nothing if it was not the recovery's
// check; otherwise whether the torrent counts as finished (complete, and in
// no error state) or its error stands.
std::optional<bool> take_check_end(hash_recovery& recovery, bool finished, bool errored);

// An inconsistent-hashes error that may be false, at `percent` and monotonic
// second `now`: whether to clear it and resume the download.
bool take_hash_error(hash_recovery& recovery, double percent, std::int64_t now);

// A progress reading outside a check of data on disk: whether the download
// has stood still since a recovery for recovery_stall_seconds, so that the
// error stands.
bool recovery_stalled(hash_recovery& recovery, double percent, std::int64_t now);
