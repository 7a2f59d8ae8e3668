#pragma once

// Why the download driver returned without the torrent finishing.
enum failure_code_value : int {
    failure_exception = 1,     // an exception ended the driver
    failure_bad_source = 2,    // the source could not be turned into a torrent
    failure_torrent_error = 3, // the engine reported a torrent or file error
    failure_start_timeout = 4, // nothing arrived within the first minute
};
