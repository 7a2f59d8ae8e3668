#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "confinement.hpp"
#include "download.hpp"
#include "output.hpp"
#include "run_end.hpp"
#include "source.hpp"
#include "supervisor.hpp"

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

// The front end's checks, in their order; nothing when they pass.
std::optional<run_end> refusal(int argc, char* argv[])
{
    if (argc < 3)
        return run_end::too_few_arguments;
    std::string const source = argv[1];
    if (!is_magnet_uri(source) && !names_regular_file(source))
        return run_end::missing_source;
    if (!ensure_directory(argv[2]))
        return run_end::bad_save_dir;
    return std::nullopt;
}

// Runs `work`, and turns anything it throws into `on_failure`. The driver
// handles the engine's own exceptions; this is for anything else (running
// out of memory, say), so that every run ends with a status and a message
// rather than an abort.
template <typename Result> Result guarded(std::function<Result()> const& work, Result on_failure)
{
    try {
        return work();
    } catch (std::exception const& e) {
        write_line(std::cerr, error_line(explanation(e)));
    } catch (...) {
        write_line(std::cerr, error_line("unknown exception"));
    }
    return on_failure;
}

// Prints the message of how the run ended, if any, and gives its exit
// status.
int report(download_result const& result)
{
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

} // namespace

int main(int argc, char* argv[])
{
    std::optional<run_end> const refused = guarded<std::optional<run_end>>(
        [&] { return refusal(argc, argv); }, run_end::internal_failure);
    if (refused)
        return report({*refused, true});
    std::string const source = argv[1];
    std::string const save_dir = argv[2];
    auto const download = [&] { return btdownload(source, save_dir); };
    auto const run = [&] {
        return report(guarded<download_result>(download, {run_end::internal_failure, true}));
    };
    auto const give_up = [] { return report({run_end::internal_failure, true}); };
    auto const confine = [&] { confine_download_process(save_dir); };
    return supervise(run, give_up, confine);
}
