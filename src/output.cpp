#include "output.hpp"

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
