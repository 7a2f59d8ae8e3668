#include "source.hpp"

#include <libtorrent/error_code.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include "links.hpp"
#include "network_policy.hpp"

namespace lt = libtorrent;

bool is_magnet_uri(std::string const& source)
{
    return source.compare(0, 7, "magnet:") == 0;
}

lt::add_torrent_params params_from_magnet(std::string const& uri)
{
    lt::add_torrent_params params = lt::parse_magnet_uri(uri);
    // The parser passes over an info-hash it cannot decode, leaving none.
    if (!params.info_hashes.has_v1() && !params.info_hashes.has_v2())
        throw lt::system_error(lt::errors::make_error_code(lt::errors::missing_info_hash_in_uri));
    return params;
}

lt::load_torrent_limits torrent_file_limits()
{
    lt::load_torrent_limits limits;
    // The engine's own cap on the pieces of a torrent, the same as its
    // max_piece_count for metadata from peers: 2^21.
    limits.max_pieces = 0x200000;
    // A hybrid torrent at that cap: 20 bytes of SHA-1 and 32 of SHA-256 a
    // piece make 104 MiB, and the rest of it fits in what is left.
    limits.max_buffer_size = 128 * 1024 * 1024;
    // About a million files, at some ten tokens each.
    limits.max_decode_tokens = 10'000'000;
    return limits;
}

lt::add_torrent_params params_from_source(std::string const& source)
{
    if (!is_magnet_uri(source))
        return lt::load_torrent_file(source, torrent_file_limits());
    return params_from_magnet(source);
}

void apply_source_rules(lt::add_torrent_params& params)
{
    // Known for a .torrent file only: a magnet's info dictionary, and with it
    // the file list and the private flag, arrives later.
    bool const is_private = params.ti && params.ti->priv();
    if (params.ti)
        params.file_priorities = priorities_without_links(params.ti->files());
    params.trackers = trackers_to_announce_to(is_private, std::move(params.trackers));
}
