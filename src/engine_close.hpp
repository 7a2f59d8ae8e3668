#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <libtorrent/session.hpp>

// How long the engine may take to close once a run's outcome is decided.
// Closing sends "stopped" to the trackers (one second each at most, by the
// engine's default) and ends its threads; it normally takes well under a
// second. A longer wait means the engine's network thread is held by an
// operation that may never complete: a name lookup that the system's
// resolver has not answered yet, or a connection the engine lost track of.
constexpr std::chrono::seconds engine_close_bound{5};

// Runs work on a thread of its own and waits at most bound for it. Returns
// true when it finished in time; otherwise the thread is left running,
// detached, and false is returned.
bool finishes_within(std::function<void()> work, std::chrono::milliseconds bound);

// Starts the session's shutdown and waits at most engine_close_bound for the
// engine's threads to end. Leaves ses empty. Returns false when it gave up
// waiting and the engine's threads still run; an empty ses counts as closed.
bool close_engine(std::optional<libtorrent::session>& ses);
