/*
 * Converts the engine's raw progress and rate into the status text.
 */
#include "status_line.hpp"

#include <sstream>

double progress_percent(float progress)
{
    return static_cast<double>(progress) * 100.0;
}

std::string status_line(double percent, int download_rate)
{
    std::ostringstream line;
    // Integer division drops the remainder: 2047 bytes per second shows as 1.
    line << "Progress: " << percent << "% Speed: " << download_rate / 1024 << " KB/s";
    return line.str();
}
