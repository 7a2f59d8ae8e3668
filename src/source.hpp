#pragma once

#include <string>

// A source is a magnet URI exactly when its first seven bytes are "magnet:";
// anything else, shorter strings included, is the path of a torrent file.
bool is_magnet_uri(std::string const& source);
