#pragma once

// Why the download driver returned without the torrent finishing. Each value
// leads to the outcome of the same name (outcome.cpp), given here with its
// exit status.
enum failure_code_value : int {
    failure_exception = 1,      // outcome_exception, 252: an exception ended the driver
    failure_invalid_source = 2, // outcome_invalid_source, 251: the source is no torrent
    failure_torrent_error = 3,  // outcome_torrent_error, 250: a torrent or file error
    failure_start_timeout = 4,  // outcome_start_timeout, 249: nothing within the first minute
};
