// The interrupt watcher thread.
#include "cli/interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/workdirs.hpp"

namespace {

// The run the watcher cleans up. Signal delivery is process-wide, so the link between the
// watcher thread and the run that owns it is too.
struct WatcherLink {
    std::mutex mutex;
    const CleanupPlan* plan = nullptr;
    Console* console = nullptr;
};

WatcherLink& watcherLink() {
    static WatcherLink link;
    return link;
}

// Returns SIGINT and SIGTERM, but not one that the process was started with ignored: a shell
// starts background jobs so, and expects them to stay immune.
sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        if (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signo);
    }
    return set;
}

// Runs the clean-up until the temporary directory is gone. The main flow goes on while the
// watcher works and may create a file in the directory between the listing and the removal,
// which then fails; once the directory itself is gone nothing can be created in it any more.
void cleanupUntilGone(const CleanupPlan& plan, Console& console) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Only the last attempt tells of a directory that stays.
        cleanup(plan, console,
                attempt + 1 < kAttempts ? RemovalReport::Silent : RemovalReport::OnStderr);
        if (plan.dirs.tempDir.empty() || plan.level.debug || plan.keepTempDir) return;
        struct stat st {};
        if (::lstat(plan.dirs.tempDir.c_str(), &st) != 0) return;
    }
}

[[noreturn]] void watch(sigset_t set) {
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        std::lock_guard<std::mutex> lock(watcherLink().mutex);
        // Detached: the run is already ending by itself and cleans up on its own way out.
        if (watcherLink().plan == nullptr) continue;
        cleanupUntilGone(*watcherLink().plan, *watcherLink().console);
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(128 + signo);
    }
}

}  // namespace

void startInterruptWatcher(const CleanupPlan& plan, Console& console) {
    sigset_t set = watchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    {
        std::lock_guard<std::mutex> lock(watcherLink().mutex);
        watcherLink().plan = &plan;
        watcherLink().console = &console;
    }
    std::thread(watch, set).detach();
}

void stopInterruptWatcher() {
    std::lock_guard<std::mutex> lock(watcherLink().mutex);
    watcherLink().plan = nullptr;
    watcherLink().console = nullptr;
}
