#pragma once

#include <string>

#include "run_end.hpp"

struct download_result {
    run_end end;
    // False when the engine's threads outlived the bound on its close: the
    // process must then end without running the destructors of static
    // objects that they may still use.
    bool engine_closed;
};

// Downloads the torrent named by source (a magnet URI or a torrent file path)
// into save_path, printing a status line every second, and says how the run
// ended. A source that does not parse ends it as invalid_source, with the
// engine's explanation on standard error.
download_result btdownload(std::string const& source, std::string const& save_path);
