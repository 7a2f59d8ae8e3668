#include "supervisor.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output.hpp"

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
// default action, no handler being installed.
[[noreturn]] void die_by(int signal)
{
    std::cout.flush();
    std::cerr.flush();
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // A signal whose default action is not to end the process cannot have
    // ended the child; should one have, say so by the shell's convention.
    std::_Exit(128 + signal);
}

// In the child: ends with the parent, whose end the caller is waiting for.
void die_with(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the request was made.
    if (getppid() != parent)
        std::_Exit(128 + SIGKILL);
}

child_end wait_for(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return {false, EXIT_FAILURE};
    }
    if (WIFSIGNALED(status))
        return {true, WTERMSIG(status)};
    return {false, WEXITSTATUS(status)};
}

} // namespace

int supervise(std::function<int()> const& download,
              std::function<int()> const& report_internal_failure)
{
    for (int restarts = 0;; ++restarts) {
        // Nothing buffered may go out twice.
        std::cout.flush();
        std::cerr.flush();
        pid_t const parent = getpid();
        pid_t const child = fork();
        if (child < 0)
            return download();
        if (child == 0) {
            die_with(parent);
            std::exit(download());
        }
        child_end const end = wait_for(child);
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
