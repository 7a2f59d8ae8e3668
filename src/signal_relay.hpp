#pragma once

#include <csignal>
#include <string_view>

#include <sys/types.h>

// btfetch is two processes (supervisor.hpp), but whoever started it, a
// user, a shell, timeout(1), a service manager, knows the first one's id
// alone. What is sent to that id reaches the download too, and what stops
// the download stops btfetch:
// - a signal that asks a program to end (SIGHUP, SIGINT, SIGQUIT, SIGTERM)
//   is passed on to the download, which ends by it; btfetch then ends by it
//   too, once the download is gone, by its default action. Any other signal
//   that ends btfetch ends the download by SIGKILL;
// - a stop of btfetch is followed by the download, which watches btfetch's
//   state; a continue of btfetch continues it;
// - a stop of the download alone (SIGTTOU under `stty tostop`, a stop sent
//   to its own id) is mirrored by btfetch, so that a shell sees the job
//   stopped; a continue of either continues both.
// No signal is ignored, and none does to btfetch as a whole other than its
// default action.

// The state letter of a /proc/PID/stat text ('R', 'S', 'T', ...), or 0
// where there is none. The command name before it, in parentheses, may
// hold anything, parentheses and spaces too.
char state_in_stat(std::string_view stat);

// What the download does on a look at btfetch's state.
enum class parent_state_answer {
    none,
    follow_its_stop, // stop with it
    end_its_mirror,  // btfetch mirrors a stop of the download, which goes on
                     // again: continue btfetch
};
parent_state_answer answer_parent_state(char parent_state, bool parent_mirrors);

// What btfetch does when the download has stopped.
enum class child_stop_answer {
    continue_child, // it stopped to follow a stop of btfetch, which is over
    mirror_stop,    // stop by the same signal, and continue it afterwards
};
child_stop_answer answer_child_stop(bool child_follows);

// Ends this process by `signal`'s default action, whatever handler it had;
// a signal whose default action does not end a process ends it as the
// shell would say it had.
[[noreturn]] void end_by_default(int signal);

// The state both processes share; made once, before the first download.
struct relay_state;
relay_state* make_relay_state();

// In btfetch, before each fork: a new download starts with neither process
// stopped for the other's sake, whatever the last one left behind when it
// crashed.
void reset_relay_state(relay_state* state);

// In btfetch, around the start of each download: the relayed signals are
// held while there is a child that the handlers do not know of yet. Gives
// the signal mask to go back to.
sigset_t hold_relayed_ends();
void release_relayed_ends(sigset_t const& previous);

// In btfetch: the relayed signals go to `child` from now on; 0 once it has
// ended, when they end btfetch at once.
void relay_ends_to(pid_t child);

// In the download, first thing: every relayed signal at its default action.
void take_default_ends();

// In the download: starts watching btfetch, `parent`, for its stops.
void follow_parent_stops(pid_t parent, relay_state* state);

// In btfetch, when the download has stopped by `signal`.
void answer_stop(pid_t child, int signal, relay_state* state);
