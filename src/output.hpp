#pragma once

#include <exception>
#include <ostream>
#include <string>
#include <string_view>

// Every line goes out whole and at once, so a reader on a pipe sees it as
// soon as it is written.
void write_line(std::ostream& out, std::string_view text);

// "Error: " followed by the message.
std::string error_line(std::string_view message);

// What an exception says went wrong. For the engine's errors that is the
// message of their error code alone: newer Boost versions follow it in
// what() with the code's category and number ("... [libtorrent:24]").
std::string explanation(std::exception const& e);

// The engine's explanation of a torrent or file error: the file it names, if
// any, then what went wrong, as in "/srv/data/a.bin: Permission denied".
std::string engine_error_explanation(std::string_view message, std::string_view file);
