#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "supervisor.hpp"

namespace {

struct end_case {
    std::string name;
    child_end end;
    int restarts;
    supervisor_action action;
};

class ChildEnd : public testing::TestWithParam<end_case> { };

TEST_P(ChildEnd, IsPassedOnOrMetByARestart)
{
    end_case const& c = GetParam();
    EXPECT_EQ(answer_child_end(c.end, c.restarts), c.action);
}

// The flag keeps the two kinds of end apart: exit status 11 must not be taken for signal 11, a
// segmentation fault on Linux.
child_end exited(int status)
{
    return {false, status};
}

child_end killed_by(int signal)
{
    return {true, signal};
}

// The number is of restarts already made, so max_restarts - 1 still leaves one and max_restarts
// leaves none. SIGQUIT is passed on although its default action dumps core as a crash does.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildEnd,
    testing::Values(
        // Every exit status passes through, also after restarts.
        end_case{"finished", exited(0), 0, supervisor_action::exit_with},
        end_case{"start_timeout", exited(249), 0, supervisor_action::exit_with},
        end_case{"internal_failure", exited(252), 0, supervisor_action::exit_with},
        end_case{"finished_after_restarts", exited(0), max_restarts, supervisor_action::exit_with},
        // Signals sent to the download end btfetch the same way.
        end_case{"interrupt", killed_by(SIGINT), 0, supervisor_action::raise_signal},
        end_case{"terminate", killed_by(SIGTERM), 0, supervisor_action::raise_signal},
        end_case{"hang_up", killed_by(SIGHUP), 0, supervisor_action::raise_signal},
        end_case{"closed_pipe", killed_by(SIGPIPE), 0, supervisor_action::raise_signal},
        end_case{"kill", killed_by(SIGKILL), 0, supervisor_action::raise_signal},
        end_case{"quit", killed_by(SIGQUIT), 1, supervisor_action::raise_signal},
        // Crashes start the download again, up to the bound.
        end_case{"segfault", killed_by(SIGSEGV), 0, supervisor_action::restart},
        end_case{"bus_error", killed_by(SIGBUS), 0, supervisor_action::restart},
        end_case{"abort", killed_by(SIGABRT), 0, supervisor_action::restart},
        end_case{"illegal_instruction", killed_by(SIGILL), 0, supervisor_action::restart},
        end_case{"arithmetic", killed_by(SIGFPE), 0, supervisor_action::restart},
        end_case{
            "segfault_again", killed_by(SIGSEGV), max_restarts - 1, supervisor_action::restart},
        end_case{"segfault_past_the_bound",
                 killed_by(SIGSEGV),
                 max_restarts,
                 supervisor_action::give_up}),
    [](testing::TestParamInfo<end_case> const& info) { return info.param.name; });

TEST(CrashExplanation, NamesTheSignal)
{
    EXPECT_EQ(crash_explanation(SIGSEGV),
              "download process killed by SIGSEGV (Segmentation fault)");
    // The "2" is max_restarts spelled out; changing that bound changes this text and the stderr
    // patterns below.
    EXPECT_EQ(restart_explanation(SIGBUS, 1),
              "download process killed by SIGBUS (Bus error); starting it again (1 of 2)");
}

// The real fork and wait, each in a process of its own that the test
// framework watches.
int report_failure()
{
    // This line on stderr shows that the callback ran; tests expecting "^$" also prove that it did
    // not.
    std::fputs("Error: reported\n", stderr);
    return 252;
}

// A download that crashes the first `crashes` times it runs, counted in a
// file, since each run is a process of its own.
int crashing_download(std::string const& count_file, int crashes)
{
    // Stays 0 when the file does not exist yet, which makes the first run number 0.
    int runs = 0;
    std::ifstream(count_file) >> runs;
    // Written and closed before the crash below, which would otherwise lose the count. With one
    // crash asked for, run 0 leaves 1 and dies, run 1 leaves 2 and returns 0.
    std::ofstream(count_file) << runs + 1;
    if (runs < crashes)
        std::raise(SIGSEGV);
    return 0;
}

std::string fresh_count_file(std::string const& name)
{
    std::string const path = testing::TempDir() + name;
    // A count left by an earlier test run would make the download skip its crashes.
    std::remove(path.c_str());
    return path;
}

TEST(SuperviseDeathTest, PassesTheExitStatusOn)
{
    EXPECT_EXIT(std::exit(supervise([] { return 249; }, report_failure)),
                testing::ExitedWithCode(249),
                "^$");
}

TEST(SuperviseDeathTest, EndsByTheSignalThatEndedTheDownload)
{
    // No std::exit around the call: supervise has to end the process by the signal itself, and a
    // plain return would fail the test.
    EXPECT_EXIT(supervise(
                    [] {
                        std::raise(SIGTERM);
                        return 0;
                    },
                    report_failure),
                testing::KilledBySignal(SIGTERM),
                "^$");
}

TEST(SuperviseDeathTest, StartsACrashedDownloadAgain)
{
    std::string const count = fresh_count_file("one-crash");
    EXPECT_EXIT(std::exit(supervise([&] { return crashing_download(count, 1); }, report_failure)),
                testing::ExitedWithCode(0),
                "^Error: download process killed by SIGSEGV \\(Segmentation fault\\); starting it "
                "again \\(1 of 2\\)\n$");
}

TEST(SuperviseDeathTest, GivesUpAfterTheRestarts)
{
    std::string const count = fresh_count_file("crashes");
    // 100 crashes are more than the restarts allow, so no run succeeds and the status is the 252
    // from report_failure.
    EXPECT_EXIT(std::exit(supervise([&] { return crashing_download(count, 100); }, report_failure)),
                testing::ExitedWithCode(252),
                "again \\(1 of 2\\)\n.*again \\(2 of 2\\)\nError: download process killed by "
                "SIGSEGV \\(Segmentation fault\\)\nError: reported\n$");
    int runs = 0;
    std::ifstream(count) >> runs;
    EXPECT_EQ(runs, 1 + max_restarts);
}

// While SIGCHLD is ignored, a wait finds no status to collect, so getting 251 back shows that the
// ignored setting did not reach the wait.
TEST(SuperviseDeathTest, WaitsForTheDownloadWithChildSignalsIgnored)
{
    // As some programs leave it for those they start: the kernel would reap
    // the child itself.
    EXPECT_EXIT(
        {
            std::signal(SIGCHLD, SIG_IGN);
            std::exit(supervise([] { return 251; }, report_failure));
        },
        testing::ExitedWithCode(251),
        "^$");
}

// Global because a signal handler receives nothing but the signal number.
std::string end_record;

// The download's record of the signal that ended it, which only a handler
// of its own can write: SIGKILL leaves none.
void record_and_end(int signal)
{
    std::ofstream(end_record) << signal;
    // Makes the download's end an ordinary exit, 143 for SIGTERM. The test still expects death by
    // SIGTERM, so supervise must end by the signal it relayed and not hand on this status.
    std::_Exit(128 + signal);
}

TEST(SuperviseDeathTest, PassesAnEndingSignalOnAndEndsByItOnceTheDownloadIsGone)
{
    end_record = fresh_count_file("relayed");
    EXPECT_EXIT(supervise(
                    [] {
                        // Installed before the parent is signalled, so the relayed signal cannot
                        // arrive ahead of the handler.
                        std::signal(SIGTERM, record_and_end);
                        kill(getppid(), SIGTERM);
                        // Ends only through the handler, so without the relay the test would hang.
                        for (;;)
                            pause();
                        return 0;
                    },
                    report_failure),
                testing::KilledBySignal(SIGTERM),
                "^$");
    // Stays 0, and fails the check, if the handler never wrote its record.
    int signal = 0;
    std::ifstream(end_record) >> signal;
    EXPECT_EQ(signal, SIGTERM);
}

TEST(SuperviseDeathTest, LeavesASignalIgnoredAsItWasGiven)
{
    EXPECT_EXIT(
        {
            std::signal(SIGHUP, SIG_IGN);
            std::exit(supervise(
                [] {
                    kill(getppid(), SIGHUP);
                    // Gives the supervisor time to react while the download still runs; status 7
                    // then shows that the hang-up ended neither of them.
                    usleep(200'000);
                    return 7;
                },
                report_failure));
        },
        testing::ExitedWithCode(7),
        "^$");
}

} // namespace
