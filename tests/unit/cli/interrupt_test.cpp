// The interrupt watcher: a signal taken during a run removes the temporary directory and ends
// the process with the signal's status, unless the run is already ending by itself.
#include "cli/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "cli/workdirs.hpp"
#include "support/process.hpp"
#include "util/console.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::writeFile;

TEST(InterruptWatcher, CleansUpAndEndsWithTheSignalStatus) {
    struct Case {
        int signo;
        bool detached;  // the run is already ending by itself: the signal is taken and ignored
        int status;
        bool tempRemoved;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {SIGINT, false, 130, true, "Cleaning up tempdir .*/tmp[0-9]+\n<end>"},
        {SIGTERM, false, 143, true, "Cleaning up tempdir .*/tmp[0-9]+\n<end>"},
        {SIGTERM, true, 0, false, "^<end>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.signo << " detached " << c.detached);
        ScratchDir scratch;
        TempDirs made = getTempDir((scratch / "out").string(), "tmp", TempDirPlace::InOutputDir);
        ASSERT_FALSE(made.error) << made.error->message();
        CleanupPlan plan;
        plan.dirs = made.dirs;
        plan.level.verbose = true;
        writeFile(fs::path(plan.dirs.tempDir) / "partial.rpm", "half");
        EXPECT_EXIT(
            {
                dup2(2, 1);
                StdConsole console;
                startInterruptWatcher(plan, console);
                if (c.detached) stopInterruptWatcher();
                kill(getpid(), c.signo);
                if (c.detached) {
                    // Once the watcher has taken the signal the run goes on to its own end.
                    sigset_t pending;
                    do sigpending(&pending);
                    while (sigismember(&pending, c.signo));
                    _exit(0);
                }
                // Both signals are blocked here; only the watcher can end the process.
                for (;;) pause();
            },
            testing::ExitedWithCode(c.status),
            std::regex_replace(c.printed, std::regex("<end>"), "$"));
        EXPECT_EQ(!fs::exists(plan.dirs.tempDir), c.tempRemoved);
        EXPECT_EQ(!fs::exists(plan.dirs.outDir), c.tempRemoved);
    }
}

// A signal ignored when the run starts (`trap '' INT`, a background job of a script) stays
// ignored: the watcher leaves it alone and still takes the other one.
TEST(InterruptWatcher, LeavesASignalIgnoredAtStartIgnored) {
    const struct {
        int ignored;
        int sent;
        int status;
    } cases[] = {{SIGINT, SIGINT, 0}, {SIGTERM, SIGTERM, 0}, {SIGINT, SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ignored " << c.ignored << " sent " << c.sent);
        ScratchDir scratch;
        TempDirs made = getTempDir((scratch / "out").string(), "tmp", TempDirPlace::InOutputDir);
        ASSERT_FALSE(made.error) << made.error->message();
        CleanupPlan plan;
        plan.dirs = made.dirs;
        EXPECT_EXIT(
            {
                signal(c.ignored, SIG_IGN);
                BufferConsole console;
                startInterruptWatcher(plan, console);
                kill(getpid(), c.sent);
                // An ignored signal is gone; a watched one ends the process within this wait.
                usleep(300 * 1000);
                _exit(0);
            },
            testing::ExitedWithCode(c.status), "");
    }
}
