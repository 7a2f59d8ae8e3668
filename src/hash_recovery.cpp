/*
 * Decides from the caller's hash_recovery record whether a hash error is cleared, a finish
 * believed or a stall fatal. An accepted take_hash_error opens a recovery; the other functions act
 * only after one.
 */
#include "hash_recovery.hpp"

finish_verdict take_finish(hash_recovery& recovery)
{
    if (recovery.rechecking)
        return finish_verdict::wait_for_check;
    if (recovery.recoveries == 0)
        return finish_verdict::counts;
    // Nothing here resets this, so later finishes wait and later hash errors are refused.
    recovery.rechecking = true;
    return finish_verdict::recheck;
}

std::optional<bool> take_check_end(hash_recovery& recovery, bool finished, bool errored)
{
    if (!recovery.rechecking)
        return std::nullopt;
    return finished && !errored;
}

bool take_hash_error(hash_recovery& recovery, double percent, std::int64_t now)
{
    // An error raised by the check itself stands.
    if (recovery.rechecking || recovery.recoveries >= max_hash_error_recoveries)
        return false;
    // After a recovery at 40 percent, another error at 40 is refused, one at 41 accepted.
    if (recovery.recoveries > 0 && percent <= recovery.percent_at_recovery)
        return false;
    ++recovery.recoveries;
    recovery.percent_at_recovery = percent;
    // Restarts the stall clock at this recovery.
    recovery.best_percent = percent;
    recovery.best_percent_at = now;
    return true;
}

bool recovery_stalled(hash_recovery& recovery, double percent, std::int64_t now)
{
    if (recovery.recoveries == 0 || recovery.rechecking)
        return false;
    if (percent > recovery.best_percent) {
        recovery.best_percent = percent;
        recovery.best_percent_at = now;
        return false;
    }
    return now - recovery.best_percent_at >= recovery_stall_seconds;
}
