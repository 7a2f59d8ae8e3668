#pragma once

#include <functional>
#include <string>

// btfetch downloads in a child process and waits for it, so that a crash in
// the engine never ends btfetch by a signal: the engine's own faults (a
// segmentation fault in libtorrent 2.0.11 on hybrid torrents, for one) are
// met by starting the download again, and the engine's check of what is on
// disk keeps what was verified.

// How the child ended: its exit status, or the signal that killed it.
struct child_end {
    bool signalled;
    int code;
};

// What the parent does about it.
enum class supervisor_action {
    exit_with,    // end with the child's exit status
    raise_signal, // end by the same signal, by its default action
    restart,      // run the download again, after a line on standard error
    give_up,      // end as an internal failure, the signal named
};

// Runs after a crash, and the number of crashes that end the run.
constexpr int max_restarts = 2;

// A crash of the download's own process, as opposed to a signal sent to it.
bool is_crash(int signal);

// The answer to the child's end, after `restarts` restarts so far.
supervisor_action answer_child_end(child_end end, int restarts);

// What standard error says of a crash: "download process killed by SIGSEGV
// (Segmentation fault)", then for a restart "; starting it again (1 of 2)".
std::string crash_explanation(int signal);
std::string restart_explanation(int signal, int restart);

// Runs `download`, which returns the exit status, in a child process that
// dies with this one, and answers its end as above; `confine`, if given,
// runs first in the child, before it has a thread of its own. A crash that the
// restarts could not get past ends with what `report_internal_failure`
// returns, after the line that names the signal; so does a child that can
// no longer be waited for. Where no child can be had, runs `confine` and
// `download` in this process. Signals and stops travel between the two as
// signal_relay.hpp says.
int supervise(std::function<int()> const& download,
              std::function<int()> const& report_internal_failure,
              std::function<void()> const& confine = {});
