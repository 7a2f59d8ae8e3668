#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "download.hpp"
#include "output.hpp"
#include "run_end.hpp"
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

download_result run(int argc, char* argv[])
{
    if (argc < 3)
        return {run_end::too_few_arguments, true};
    std::string const source = argv[1];
    std::string const save_dir = argv[2];
    if (!is_magnet_uri(source) && !names_regular_file(source))
        return {run_end::missing_source, true};
    if (!ensure_directory(save_dir))
        return {run_end::bad_save_dir, true};
    return btdownload(source, save_dir);
}

} // namespace

int main(int argc, char* argv[])
{
    download_result result{run_end::internal_failure, true};
    // The driver handles the engine's own exceptions; this is for anything
    // else (running out of memory, say), so that every run ends with a status
    // and a message rather than an abort.
    try {
        result = run(argc, argv);
    } catch (std::exception const& e) {
        write_line(std::cerr, error_line(explanation(e)));
    } catch (...) {
        write_line(std::cerr, error_line("unknown exception"));
    }
    exit_report const report = report_for(result.end);
    if (report.message != nullptr)
        write_line(std::cout, error_line(report.message));
    if (!result.engine_closed) {
        // The engine's threads outlived the bound; the outcome stands, and
        // its data was on disk before the close began.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(report.status);
    }
    return report.status;
}
