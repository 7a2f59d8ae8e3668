#pragma once

#include <string>

// Downloads the torrent named by source (a magnet URI or a torrent file path)
// into save_path, printing a status line every second. Returns true when the
// engine reported the torrent finished; otherwise failure_code says why
// (see failure_code.hpp).
bool btdownload(int& failure_code, std::string const& source, std::string const& save_path);
