#include "source.hpp"

bool is_magnet_uri(std::string const& source)
{
    return source.compare(0, 7, "magnet:") == 0;
}
