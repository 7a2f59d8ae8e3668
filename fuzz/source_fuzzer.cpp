// Feeds one source to everything btfetch does with it before a session
// exists: an input that starts with "magnet:" is parsed as a magnet URI,
// any other as the bytes of a torrent file (the engine reads the file into
// memory and parses the buffer the same way, within the same limits), then btfetch's rules for link
// entries and trackers, and the error line a failure would print.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include <libtorrent/span.hpp>

#include "output.hpp"
#include "source.hpp"

namespace lt = libtorrent;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    try {
        lt::add_torrent_params params = is_magnet_uri(text)
            ? params_from_magnet(text)
            : params_from_torrent_bytes(lt::span<char const>(text.data(), long(text.size())));
        apply_source_rules(params);
    } catch (std::exception const& e) {
        std::ostringstream err;
        write_line(err, error_line(explanation(e)));
    }
    return 0;
}
