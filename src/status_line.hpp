#pragma once

#include <string>

// The engine's progress fraction (0 to 1) as a percentage.
double progress_percent(float progress);

// "Progress: <percent>% Speed: <KiB/s> KB/s", the percentage in the stream's
// default floating-point format and the speed in whole KiB per second.
std::string status_line(double percent, int download_rate);
