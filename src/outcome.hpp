#pragma once

#include <vector>

// How a run ends: what main returns (the exit status is its low eight bits)
// and the message printed after "Error: ", or nullptr on success.
struct outcome {
    int result;
    char const* message;
};

extern outcome const outcome_success;           // 0
extern outcome const outcome_too_few_arguments; // 255
// Not a magnet URI and no regular file of that name.
extern outcome const outcome_missing_source;    // 254
extern outcome const outcome_bad_save_dir;      // 253

// The outcome of a run that got as far as the download driver.
outcome driver_outcome(bool finished, int failure_code);

// Every outcome the program can end with, in exit-status order.
std::vector<outcome> const& all_outcomes();

int exit_status(outcome const& o);
