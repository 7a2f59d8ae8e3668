#pragma once

#include <string>

#include <libtorrent/add_torrent_params.hpp>

// A source is a magnet URI exactly when its first seven bytes are "magnet:";
// anything else, shorter strings included, is the path of a torrent file.
bool is_magnet_uri(std::string const& source);

// The engine's parse of a magnet URI; throws lt::system_error when the URI
// is malformed or names no info-hash the engine can decode.
libtorrent::add_torrent_params params_from_magnet(std::string const& uri);

// The parse of the source: a magnet URI, or the torrent file at that path.
// Throws what the engine's loaders throw.
libtorrent::add_torrent_params params_from_source(std::string const& source);

// What btfetch decides from the parsed source alone, before a session
// exists: link entries left undownloaded, and the trackers to announce to.
void apply_source_rules(libtorrent::add_torrent_params& params);
