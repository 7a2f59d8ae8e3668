#pragma once

#include <vector>

// How a run ends: what main returns (the exit status is its low eight bits)
// and the message printed after "Error: ", or nullptr on success.
struct outcome {
    int result;
    char const* message;
};

extern outcome const outcome_success;
extern outcome const outcome_too_few_arguments;
extern outcome const outcome_bad_source;
extern outcome const outcome_bad_save_dir;

// The outcome of a run that got as far as the download driver.
outcome driver_outcome(bool finished, int failure_code);

// Every outcome the program can end with, in exit-status order.
std::vector<outcome> const& all_outcomes();

int exit_status(outcome const& o);
