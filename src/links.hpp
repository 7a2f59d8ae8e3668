#pragma once

#include <memory>
#include <vector>

#include <libtorrent/download_priority.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/file_storage.hpp>

// The engine creates a torrent's symbolic-link entries as real links, and
// follows links that already exist under the save path when it writes. A
// torrent could thus plant a link that sends a later torrent's files outside
// the save path. btfetch never creates such links: it leaves every link entry
// undownloaded, which makes the engine skip it. Links carry no data, so the
// torrent still finishes.

// File priorities that leave every link entry undownloaded and every other
// file at the default; empty when the torrent has no link entries.
std::vector<lt::download_priority_t> priorities_without_links(lt::file_storage const& files);

// A session extension doing the same for a torrent whose file list arrives
// later (a magnet URI): it acts as the metadata arrives, on the engine's own
// thread, before the engine sets up the torrent's storage.
std::shared_ptr<lt::plugin> make_link_blocker();
