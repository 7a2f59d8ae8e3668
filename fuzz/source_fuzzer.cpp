// Feeds one source to everything btfetch does with it before a session
// exists, through the driver's own params_from_source: an input that starts
// with "magnet:" is the source itself, any other the content of the torrent
// file the source names; then btfetch's rules for link entries and
// trackers, and the error line a failure would print.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include <unistd.h>

#include "output.hpp"
#include "source.hpp"

namespace {

// One file for the whole run, rewritten for each input.
std::string const& torrent_file_path()
{
    static std::string const path = [] {
        char const* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/source_fuzzer.XXXXXX";
        int const fd = mkstemp(name.data());
        if (fd < 0) {
            std::perror("source_fuzzer: mkstemp");
            std::abort();
        }
        close(fd);
        std::atexit([] { std::remove(torrent_file_path().c_str()); });
        return name;
    }();
    return path;
}

std::string source_for(std::string const& input)
{
    if (input.compare(0, 7, "magnet:") == 0)
        return input;
    std::FILE* const file = std::fopen(torrent_file_path().c_str(), "wb");
    if (file == nullptr || std::fwrite(input.data(), 1, input.size(), file) != input.size()
        || std::fclose(file) != 0) {
        std::perror("source_fuzzer: writing the torrent file");
        std::abort();
    }
    return torrent_file_path();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const input(reinterpret_cast<char const*>(data), size);
    try {
        libtorrent::add_torrent_params params = params_from_source(source_for(input));
        apply_source_rules(params);
    } catch (std::exception const& e) {
        std::ostringstream err;
        write_line(err, error_line(explanation(e)));
    }
    return 0;
}
