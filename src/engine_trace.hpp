#pragma once

#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

// Diagnostic builds only (cmake -DBTFETCH_TRACE_ENGINE=ON): the engine's own
// log of a run, every alert of every category with its time since the
// session began, written to $BTFETCH_ENGINE_TRACE.PID, with the session's uTP
// counts during the close until its abort. In every other build these do
// nothing.

#ifdef BTFETCH_TRACE_ENGINE
// Turns every alert category on, when the environment asks for a trace.
void trace_settings(libtorrent::settings_pack& settings);
// One alert the loop took from the engine.
void trace_alert(libtorrent::alert const& a);
// A line of btfetch's own.
void trace_note(char const* what);
// While the engine closes, no loop takes its alerts: this follows them, on a
// thread of its own, until stop(), which must come before the session's
// abort: an alert taken is valid only until the session goes.
class close_follower {
public:
    explicit close_follower(libtorrent::session& ses);
    void stop();
    // Notes when the session is gone.
    ~close_follower();
    close_follower(close_follower const&) = delete;
    close_follower& operator=(close_follower const&) = delete;

private:
    struct state;
    state* m_state;
};
#else
inline void trace_settings(libtorrent::settings_pack&) { }
inline void trace_alert(libtorrent::alert const&) { }
inline void trace_note(char const*) { }
class close_follower {
public:
    explicit close_follower(libtorrent::session&) { }
    void stop() { }
};
#endif
