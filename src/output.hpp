#pragma once

#include <ostream>
#include <string>
#include <string_view>

// Every line goes out whole and at once, so a reader on a pipe sees it as
// soon as it is written.
void write_line(std::ostream& out, std::string_view text);

// "Error: " followed by the message.
std::string error_line(std::string_view message);
