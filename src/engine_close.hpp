#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <libtorrent/session.hpp>

// How long the engine may take to close once a run's outcome is decided:
// the torrents leave their trackers, then the engine ends its threads; it
// normally takes well under a second. A longer wait means the engine's
// network thread is held by an operation that may never complete: a name
// lookup that the system's resolver has not answered yet, or a connection
// the engine lost track of.
constexpr std::chrono::seconds engine_close_bound{5};

// The engine's abort closes its UDP socket at once, before a UDP tracker's
// "stopped" announce can go out. So the torrents are paused first, which
// sends that announce, and the close waits until no announce is under way,
// or for at most tracker_farewell_bound. Before the pause it waits as long
// again for the announces already under way: the engine sends no "stopped"
// to a tracker whose announce is still out, and a run that ends at its
// finish closes while the "completed" announce is.
constexpr std::chrono::milliseconds tracker_farewell_bound{1000};
// How long a pause may take to start its announces: a wait that has seen
// none under way by then has none to wait for.
constexpr std::chrono::milliseconds tracker_farewell_start{100};

// Whether to stop waiting for the trackers' farewell, looking at `elapsed`
// time since the pause: whether an announce is under way now, and whether
// one was seen under way before.
bool farewell_over(bool announcing, bool seen_announcing, std::chrono::milliseconds elapsed);

// Runs work on a thread of its own and waits at most bound for it. Returns
// true when it finished in time; otherwise the thread is left running,
// detached, and false is returned.
bool finishes_within(std::function<void()> work, std::chrono::milliseconds bound);

// Lets the torrents leave their trackers, starts the session's shutdown and
// waits at most engine_close_bound in all for the engine's threads to end.
// Leaves ses empty. Returns false when it gave up waiting and the engine's
// threads still run; an empty ses counts as closed.
bool close_engine(std::optional<libtorrent::session>& ses);
