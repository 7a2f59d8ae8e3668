#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "download.hpp"
#include "engine_close.hpp"
#include "failure_code.hpp"
#include "outcome.hpp"
#include "output.hpp"
#include "source.hpp"

namespace fs = std::filesystem;

namespace {

// Follows symbolic links; a query that fails counts as "no".
bool names_regular_file(std::string const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Creates the directory with its parents when nothing is there yet, then
// confirms a directory is there. An existing path is left as it is.
bool ensure_directory(std::string const& path)
{
    std::error_code ec;
    if (fs::status(path, ec).type() == fs::file_type::not_found)
        fs::create_directories(path, ec);
    return fs::is_directory(path, ec);
}

outcome run(int argc, char* argv[])
{
    if (argc < 3)
        return outcome_too_few_arguments;
    std::string const source = argv[1];
    std::string const save_dir = argv[2];
    if (!is_magnet_uri(source) && !names_regular_file(source))
        return outcome_missing_source;
    if (!ensure_directory(save_dir))
        return outcome_bad_save_dir;
    int failure_code = 0;
    bool const finished = btdownload(failure_code, source, save_dir);
    return driver_outcome(finished, failure_code);
}

} // namespace

int main(int argc, char* argv[])
{
    outcome result = outcome_success;
    // The driver handles the engine's own exceptions; this is for anything
    // else (running out of memory, say), so that every run ends with a status
    // and a message rather than an abort.
    try {
        result = run(argc, argv);
    } catch (...) {
        result = driver_outcome(false, failure_exception);
    }
    if (result.message != nullptr)
        write_line(std::cout, error_line(result.message));
    if (engine_still_closing()) {
        // The engine's threads outlived the bound; the outcome stands, and
        // its data was on disk before the close began.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(exit_status(result));
    }
    return result.result;
}
