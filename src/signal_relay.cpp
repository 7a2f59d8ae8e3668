#include "signal_relay.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

struct relay_state {
    // Set by the download while it stops to follow a stop of btfetch.
    std::atomic<bool> child_follows{false};
    // Set by btfetch while it stops to mirror a stop of the download.
    std::atomic<bool> parent_mirrors{false};
};

namespace {

constexpr int relayed_ends[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

sigset_t relayed_set()
{
    sigset_t relayed;
    sigemptyset(&relayed);
    for (int const signal : relayed_ends)
        sigaddset(&relayed, signal);
    return relayed;
}

// How often the download looks at btfetch's state: a stop is followed
// within this, and a status line may still come in it.
constexpr auto look_interval = std::chrono::milliseconds(50);

std::atomic<pid_t> relay_target{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// How long an ending download may take before SIGKILL, two seconds: it
// ends at once by the default action, unless every one of its threads had
// blocked the signal, which btfetch's code never does.
constexpr int ending_checks = 100;
constexpr timespec ending_check_interval{0, 20'000'000};

void take_default(int signal)
{
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
}

bool reaped(pid_t child)
{
    int status = 0;
    pid_t const result = waitpid(child, &status, WNOHANG);
    return result == child || (result < 0 && errno != EINTR);
}

// Async-signal-safe throughout.
void relay_end(int signal)
{
    pid_t const child = relay_target.load();
    if (child > 0) {
        kill(child, signal);
        // A stopped download takes the signal only once it goes on.
        kill(child, SIGCONT);
        int checks = 0;
        while (!reaped(child)) {
            if (++checks == ending_checks) {
                kill(child, SIGKILL);
                while (!reaped(child))
                    nanosleep(&ending_check_interval, nullptr);
                break;
            }
            nanosleep(&ending_check_interval, nullptr);
        }
    }
    end_by_default(signal);
}

bool handled_by_relay(int signal)
{
    struct sigaction current = {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == relay_end;
}

// A signal that whoever started btfetch left ignored stays ignored, in both
// processes; only those at their default action are relayed.
void install_relay()
{
    for (int const signal : relayed_ends) {
        struct sigaction current = {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL
            || (current.sa_flags & SA_SIGINFO))
            continue;
        struct sigaction relay = {};
        relay.sa_handler = relay_end;
        relay.sa_mask = relayed_set();
        sigaction(signal, &relay, nullptr);
    }
}

char state_of(pid_t pid)
{
    std::string const path = "/proc/" + std::to_string(pid) + "/stat";
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[512];
    ssize_t const n = read(fd, text, sizeof text);
    close(fd);
    return n > 0 ? state_in_stat({text, static_cast<std::size_t>(n)}) : 0;
}

} // namespace

char state_in_stat(std::string_view stat)
{
    std::size_t const name_end = stat.rfind(')');
    if (name_end == std::string_view::npos || name_end + 2 >= stat.size()
        || stat[name_end + 1] != ' ')
        return 0;
    char const state = stat[name_end + 2];
    return state == ' ' || state == '\n' ? 0 : state;
}

parent_state_answer answer_parent_state(char parent_state, bool parent_mirrors)
{
    // 't' is a debugger's stop, which is the debugger's business.
    if (parent_state != 'T')
        return parent_state_answer::none;
    return parent_mirrors ? parent_state_answer::end_its_mirror
                          : parent_state_answer::follow_its_stop;
}

child_stop_answer answer_child_stop(bool child_follows)
{
    return child_follows ? child_stop_answer::continue_child : child_stop_answer::mirror_stop;
}

void end_by_default(int signal)
{
    take_default(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

relay_state* make_relay_state()
{
    void* const shared = mmap(
        nullptr, sizeof(relay_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        return nullptr;
    return new (shared) relay_state;
}

void reset_relay_state(relay_state* state)
{
    if (state == nullptr)
        return;
    state->child_follows.store(false);
    state->parent_mirrors.store(false);
}

sigset_t hold_relayed_ends()
{
    sigset_t const relayed = relayed_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &relayed, &previous);
    return previous;
}

void release_relayed_ends(sigset_t const& previous)
{
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void relay_ends_to(pid_t child)
{
    relay_target.store(child);
    if (child > 0)
        install_relay();
}

void take_default_ends()
{
    relay_target.store(0);
    for (int const signal : relayed_ends) {
        if (handled_by_relay(signal))
            take_default(signal);
    }
}

void follow_parent_stops(pid_t parent, relay_state* state)
{
    if (state == nullptr)
        return;
    std::thread([parent, state] {
        for (;;) {
            std::this_thread::sleep_for(look_interval);
            // The state first: btfetch sets its flag before it stops, so a
            // stop read here is one the flag read next already tells of.
            // A look that a stop of this process cuts in two would
            // otherwise pair a flag from before the stop with a state from
            // after it.
            char const parent_state = state_of(parent);
            bool const parent_mirrors = state->parent_mirrors.load();
            switch (answer_parent_state(parent_state, parent_mirrors)) {
            case parent_state_answer::none:
                break;
            case parent_state_answer::follow_its_stop:
                state->child_follows.store(true);
                // To this thread, which then stops the process before it
                // runs on: sent to the process, the stop could be taken by
                // another thread while this one clears the flag.
                raise(SIGSTOP);
                state->child_follows.store(false);
                break;
            case parent_state_answer::end_its_mirror:
                kill(parent, SIGCONT);
                break;
            }
        }
    }).detach();
}

void answer_stop(pid_t child, int signal, relay_state* state)
{
    bool const follows = state != nullptr && state->child_follows.load();
    if (answer_child_stop(follows) == child_stop_answer::mirror_stop) {
        // A continue of the whole job may have reached the download already.
        if (state_of(child) != 'T')
            return;
        if (state != nullptr)
            state->parent_mirrors.store(true);
        raise(signal);
        if (state != nullptr)
            state->parent_mirrors.store(false);
    }
    kill(child, SIGCONT);
}
