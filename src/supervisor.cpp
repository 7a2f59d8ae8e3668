#include "supervisor.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output.hpp"
#include "signal_relay.hpp"

bool is_crash(int signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGABRT || signal == SIGILL
        || signal == SIGFPE;
}

supervisor_action answer_child_end(child_end end, int restarts)
{
    if (!end.signalled)
        return supervisor_action::exit_with;
    if (!is_crash(end.code))
        return supervisor_action::raise_signal;
    return restarts < max_restarts ? supervisor_action::restart : supervisor_action::give_up;
}

std::string crash_explanation(int signal)
{
    char const* abbrev = sigabbrev_np(signal);
    std::string text = "download process killed by SIG";
    text += abbrev != nullptr ? abbrev : std::to_string(signal);
    text += " (";
    text += strsignal(signal);
    text += ")";
    return text;
}

std::string restart_explanation(int signal, int restart)
{
    return crash_explanation(signal) + "; starting it again (" + std::to_string(restart) + " of "
        + std::to_string(max_restarts) + ")";
}

namespace {

// Ends this process by `signal` as the child was ended: with the signal's
// default action.
[[noreturn]] void die_by(int signal)
{
    std::cout.flush();
    std::cerr.flush();
    end_by_default(signal);
}

// In the child: ends with the parent, whose end the caller is waiting for.
// The parent relays the signals that ask it to end and waits for the child
// to go first; this is for the rest, SIGKILL above all.
void die_with(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the request was made.
    if (getppid() != parent)
        std::_Exit(128 + SIGKILL);
}

// How the child ended, after answering its stops on the way; nothing when
// it can no longer be waited for.
std::optional<child_end> wait_for(pid_t child, relay_state* relay, int& wait_error)
{
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WUNTRACED | WCONTINUED) < 0) {
            if (errno == EINTR)
                continue;
            wait_error = errno;
            return std::nullopt;
        }
        if (WIFSTOPPED(status))
            answer_stop(child, WSTOPSIG(status), relay);
        else if (WIFSIGNALED(status))
            return child_end{true, WTERMSIG(status)};
        else if (WIFEXITED(status))
            return child_end{false, WEXITSTATUS(status)};
    }
}

} // namespace

int supervise(std::function<int()> const& download,
              std::function<int()> const& report_internal_failure,
              std::function<void()> const& confine)
{
    // Ignored, as some programs leave it for those they start, it would have
    // the kernel reap the child and leave no status to wait for.
    std::signal(SIGCHLD, SIG_DFL);
    relay_state* const relay = make_relay_state();
    for (int restarts = 0;; ++restarts) {
        // Nothing buffered may go out twice.
        std::cout.flush();
        std::cerr.flush();
        reset_relay_state(relay);
        pid_t const parent = getpid();
        sigset_t const unheld = hold_relayed_ends();
        pid_t const child = fork();
        if (child < 0) {
            relay_ends_to(0);
            release_relayed_ends(unheld);
            if (confine)
                confine();
            return download();
        }
        if (child == 0) {
            take_default_ends();
            release_relayed_ends(unheld);
            die_with(parent);
            // Before any thread of the child's exists, so that every one is
            // confined.
            if (confine)
                confine();
            follow_parent_stops(parent, relay);
            std::exit(download());
        }
        relay_ends_to(child);
        release_relayed_ends(unheld);
        int wait_error = 0;
        std::optional<child_end> const ended = wait_for(child, relay, wait_error);
        relay_ends_to(0);
        if (!ended) {
            kill(child, SIGKILL);
            write_line(std::cerr,
                       error_line(std::string("waiting for the download process: ")
                                  + std::strerror(wait_error)));
            return report_internal_failure();
        }
        child_end const end = *ended;
        switch (answer_child_end(end, restarts)) {
        case supervisor_action::exit_with:
            return end.code;
        case supervisor_action::raise_signal:
            die_by(end.code);
        case supervisor_action::restart:
            write_line(std::cerr, error_line(restart_explanation(end.code, restarts + 1)));
            break;
        case supervisor_action::give_up:
            write_line(std::cerr, error_line(crash_explanation(end.code)));
            return report_internal_failure();
        }
    }
}
