/*
 * Composes error texts as strings; only write_line touches a stream.
 */
#include "output.hpp"

#include <libtorrent/error_code.hpp>

void write_line(std::ostream& out, std::string_view text)
{
    out << text << '\n' << std::flush;
}

std::string error_line(std::string_view message)
{
    std::string line = "Error: ";
    line += message;
    return line;
}

std::string explanation(std::exception const& e)
{
    // The pointer form of the cast yields null for other exception types instead of throwing, so
    // they fall through to what().
    if (auto const* engine_error = dynamic_cast<lt::system_error const*>(&e))
        return engine_error->code().message();
    return e.what();
}

std::string engine_error_explanation(std::string_view message, std::string_view file)
{
    std::string text;
    // With no file the separator goes too, leaving the bare message.
    if (!file.empty()) {
        text += file;
        text += ": ";
    }
    text += message;
    return text;
}
