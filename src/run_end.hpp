#pragma once

#include <vector>

// How a run ended. Each value has one exit status and one message.
enum class run_end {
    finished,          // 0: the torrent finished
    start_timeout,     // 249: nothing arrived within the first minute
    torrent_error,     // 250: a torrent or file error
    invalid_source,    // 251: the source does not parse as a magnet URI or torrent
    internal_failure,  // 252: an exception ended the driver, or main itself
    bad_save_dir,      // 253: the save directory cannot be created or is none
    missing_source,    // 254: not a magnet URI and no regular file of that name
    too_few_arguments, // 255
};

// What the process tells its caller: the exit status, and the message
// printed after "Error: ", or nullptr on success.
struct exit_report {
    int status;
    char const* message;
};

exit_report report_for(run_end end);

// Every way a run can end, in exit-status order.
std::vector<run_end> const& all_run_ends();
